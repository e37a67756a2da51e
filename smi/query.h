// The CSV query of --query-gpu= (the engine behind it is built separately).
#pragma once

// Returns only when the command line holds neither --query-gpu= nor --help-query-gpu.
void runQuerySwitch(int argc, char **argv, bool noLoop);
