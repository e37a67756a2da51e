// The vGPU list file as the vgpu sub-command changes it: a line goes only with its own vGPU.
#pragma once

#include "qzml.h"

// Deletes the line whose UUID and bus id are those of the vGPU (any case); 0 when there is none.
qzmlReturn_t deleteVgpuListLine(const char *uuid, const char *busId);
