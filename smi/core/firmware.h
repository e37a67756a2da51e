// The firmware sub-command: runs the maker's flashing program and waits for it.
#pragma once

// argv[1] is "firmware"; returns 0 once the child ended, exits 1 when it cannot be started.
int runFirmware(int argc, char **argv);
