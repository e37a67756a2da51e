// The changes of the main command line: -r/--gpu-reset and -vm/--virt-mode=.
#pragma once

struct ChangeOptions {
    int count = 0;
    bool other = false;
    bool reset = false;
    bool modeGiven = false; // -vm -1 is a mode too, so -1 cannot mean "none"
    int mode = -1;
};

ChangeOptions scanChanges(int argc, char **argv);
// Runs the one change given and ends the program through quit().
[[noreturn]] void runChanges(const ChangeOptions &c);
