// System helpers of libqz-ml: process names, whole-file read and write, and
// a few checks of the running system.
#pragma once

#include "qzml.h"
#include "qzml_tool.h"

#ifdef __cplusplus
extern "C" {
#endif

// Program path of a process (its command line up to the first zero byte).
qzmlReturn_t systemGetProcessName(unsigned int pid, char *buf, unsigned int len);
qzmlReturn_t systemRead(const char *path, char *buf, unsigned int len);
qzmlReturn_t systemWrite(const char *path, const char *buf, unsigned int len);
qzmlReturn_t isLinuxDriverLoaded(void);
qzmlReturn_t osDirExists(const char *path);
int strEndWith(const char *str, const char *suffix);

#ifdef __cplusplus
}
#endif
