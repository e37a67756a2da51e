/* Time helpers: time since 1970, calendar conversion without the system's
 * zone machinery, date texts, and UTC/local seconds. */
#ifndef QZML_TIMELIB_H
#define QZML_TIMELIB_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

uint64_t timelib_usecSince1970(void);
int64_t timelib_secSince1970(void);
double timelib_dsecSince1970(void);
/* UTC broken-down time; -1 (out untouched) when the seconds are out of range. */
int timelib_secs_to_tm(int64_t seconds, struct tm *out);
int timelib_ts_to_date(const struct tm *t, char *buf, unsigned int size);
int timelib_ts_to_readable_time(const struct tm *t, char *buf, unsigned int size);
int timelib_tm_to_ts(struct tm *t, uint32_t *seconds);
uint32_t timelib_gmt_to_local(uint32_t seconds);
uint32_t timelib_local_to_gmt(uint32_t seconds);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
