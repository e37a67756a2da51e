// Debug log of libqz-ml, shared with qz-smi: one log per process, configured
// from the environment when the library starts it.
#pragma once

#include "qzml_export.h"

#include <stdarg.h>
#include <stdint.h>
#include <unistd.h>

#include "qzml.h"
#include "zkos.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QZML_LVL_DISABLED = 0,
    QZML_LVL_CRITICAL = 1,
    QZML_LVL_ERROR = 2,
    QZML_LVL_WARNING = 3,
    QZML_LVL_INFO = 4,
    QZML_LVL_DEBUG = 5
};

// Receives every formatted line when set; nothing in the library sets it.
typedef void (*loggingCallback_t)(const char *line);

QZML_EXPORT extern int loggingDebugLevel;
QZML_EXPORT extern zkosTimer loggingTimer;

QZML_EXPORT int loggingPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

QZML_EXPORT qzmlReturn_t qzmlTraceLogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
QZML_EXPORT qzmlReturn_t qzmlTraceLogVPrintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

#ifdef __cplusplus
}

// Level word of a line's prefix ("DISABLED" for 0).
constexpr const char *loggingLevelWord(int level)
{
    constexpr const char *words[] = {"DISABLED", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};
    return (level >= 0 && level <= QZML_LVL_DEBUG) ? words[level] : "DEBUG";
}

// Source file name without its directories, taken at compile time.
consteval const char *loggingBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

#define QZML_LOG_PREFIX "%s:\t[tid %llu]\t[%.06fs - %s:%s:%d]\t"

// One log line at a given source position; fmt must be a string literal that
// carries its own "\n". The arguments are evaluated only when the level is on.
#define QZML_LOG_AT(level, file, func, line, fmt, ...)                                          \
    do {                                                                                        \
        if (loggingDebugLevel >= (level))                                                       \
            loggingPrintf(QZML_LOG_PREFIX fmt, loggingLevelWord(level),                         \
                          (unsigned long long)gettid(),                                         \
                          (double)(zkosGetTimer(&loggingTimer) * 0.001f), (file), (func),      \
                          (int)(line) __VA_OPT__(, ) __VA_ARGS__);                              \
    } while (0)

#define QZML_LOG(level, fmt, ...) \
    QZML_LOG_AT(level, loggingBaseName(__FILE__), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif // __cplusplus
