// Diagnostic logger of the monitoring engine's components (separate from the library's debug log).
#pragma once

extern "C" {

typedef void (*debugLogSink_t)(const char *line);

extern int debugLogLevel;

int debugLogPrintf(const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int debugLogInit(debugLogSink_t sink);
int debugLogShutdown(void);
}

#define DEBUG_LOG(source, level, ...) debugLogPrintf(source, __LINE__, level, __VA_ARGS__)
