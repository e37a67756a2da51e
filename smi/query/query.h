// The CSV query of --query-gpu= and --help-query-gpu.
#pragma once

#include "qzml.h"

// Returns only when the command line holds neither switch; otherwise ends the process.
void runQuerySwitch(int argc, char **argv, bool noLoop);

// One CSV line per handle of the null-terminated array; 0.
int queryGpuFields(qzmlDevice_t *handles);
int querySupportedClocks(qzmlDevice_t *handles);
