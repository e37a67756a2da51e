// Report-writer state and functions used only inside libqz-ml.
#pragma once

#include "report_writer.h"

#ifdef __cplusplus
extern "C" {
#endif

// null before createLog and after cleanup
extern FILE *hLog;
void TraceLogPrintf1(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
