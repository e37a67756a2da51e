// The media library logs through syslog only.
#pragma once

#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

void qzfbc_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
