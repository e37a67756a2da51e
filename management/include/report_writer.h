// Report output of qz-smi (stdout or the -f file) and the trace lines that copy
// everything written there into the debug log.
#pragma once

#include "qzml_export.h"

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// null or "-": stdout; else the file, created or truncated. 1 with an output, 0 without.
QZML_EXPORT int createLog(const char *path);
// 1, or 0 when the output could not be written or closed
QZML_EXPORT int cleanup(void);

QZML_EXPORT void writeLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
QZML_EXPORT void writeLogVA(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// escape != 0: the five XML escapes on the output; the trace copy stays unescaped
QZML_EXPORT void writeStringLog(int escape, const char *text);

QZML_EXPORT void traceLogVPrint(const char *tag, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
QZML_EXPORT void traceLogPrint(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
