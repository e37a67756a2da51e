/* Report output of qz-smi (stdout or the -f file) and the trace lines that copy
 * everything written there into the debug log. */
#ifndef QZML_REPORT_WRITER_H
#define QZML_REPORT_WRITER_H

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* null before createLog and after cleanup */
extern FILE *hLog;

/* null or "-": stdout; else the file, created or truncated. 1 with an output, 0 without. */
int createLog(const char *path);
/* 1, or 0 when closing the file failed */
int cleanup(void);

void writeLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void writeLogVA(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
/* escape != 0: the five XML escapes on the output; the trace copy stays unescaped */
void writeStringLog(int escape, const char *text);

void traceLogVPrint(const char *tag, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void traceLogPrint(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

void TraceLogPrintf1(const char *format, ...) __attribute__((format(printf, 1, 2)));

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
