/*
 * Builds one line from the thread id, source name, line number and message, and hands it to a
 * replaceable sink, which is stderr by default. Lines with a level above debugLogLevel are dropped
 * before formatting. debugLogInit swaps the sink without a lock, so call it before other threads
 * log.
 */
#include "debug_log.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLineSize = 4096;

// Usable without debugLogInit: nothing in the tool calls it.
pthread_mutex_t defaultSinkMutex = PTHREAD_MUTEX_INITIALIZER;

void defaultSink(const char *text)
{
    const int st = pthread_mutex_lock(&defaultSinkMutex);
    if (st != 0)
        fprintf(stderr, "Got st %d from pthread_mutex_lock\n", st);
    fputs(text, stderr);
    fflush(stderr);
    // The text is written even if locking failed, but then there is nothing to unlock.
    if (st == 0)
        pthread_mutex_unlock(&defaultSinkMutex);
}

debugLogSink_t currentSink = defaultSink;

const char *baseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

} // namespace

extern "C" {

int debugLogLevel = 1;

int debugLogPrintf(const char *file, int line, int level, const char *format, ...)
{
    // Level 0 passes whatever the threshold.
    if (level != 0 && level > debugLogLevel)
        return 0;
    char text[kLineSize];
    int used =
        snprintf(text, sizeof text, "t%llu %s[%d] ", (unsigned long long)gettid(), baseName(file ? file : ""), line);
    if (used < 0)
        return 0;
    // A prefix that fills the buffer leaves no room for the message; otherwise vsnprintf cuts the
    // line at 4095 characters.
    if ((size_t)used < sizeof text) {
        va_list args;
        va_start(args, format);
        vsnprintf(text + used, sizeof text - (size_t)used, format, args);
        va_end(args);
    }
    currentSink(text);
    return 0;
}

int debugLogInit(debugLogSink_t sink)
{
    currentSink = sink ? sink : defaultSink;
    return 0;
}

int debugLogShutdown(void)
{
    if (currentSink == defaultSink)
        fflush(stderr);
    return 0;
}
}
