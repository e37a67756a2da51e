// Settings-file functions used only inside libqz-ml.
#pragma once

#include "config_file.h"

#ifdef __cplusplus
extern "C" {
#endif

// virt_mode, codec_sched_policy, sched_sched_time, in that order
extern configOption_t config_options[3];
qzmlReturn_t configGetVirtMode(int *value);
// 999 for a value out of range, for an existing file that could not be read (it stays as it
// is), or when the file could not be rewritten
qzmlReturn_t configSetVirtMode(int value);
qzmlReturn_t configSetSchedulerMode(int value);
qzmlReturn_t configSetSchedInterval(int value);

#ifdef __cplusplus
}
#endif
