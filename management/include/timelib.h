// Time helpers: time since 1970, calendar conversion without the system's
// zone machinery, date texts, and UTC/local seconds.
#pragma once

#include "qzml_export.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

QZML_EXPORT uint64_t timelib_usecSince1970(void);
QZML_EXPORT int64_t timelib_secSince1970(void);
// UTC broken-down time; -1 (out untouched) when the seconds are out of range.
QZML_EXPORT int timelib_secs_to_tm(int64_t seconds, struct tm *out);
QZML_EXPORT int timelib_ts_to_date(const struct tm *t, char *buf, unsigned int size);
QZML_EXPORT int timelib_ts_to_readable_time(const struct tm *t, char *buf, unsigned int size);
QZML_EXPORT int timelib_tm_to_ts(struct tm *t, uint32_t *seconds);
QZML_EXPORT uint32_t timelib_gmt_to_local(uint32_t seconds);

#ifdef __cplusplus
}
#endif
