// Report output and trace lines. The trace buffer is the one piece shared by threads
// (the monitoring engine's query and writer threads), so it has a lock.
#include "report_writer_private.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "logging_private.h"

extern "C" {
FILE *hLog = nullptr;
}

namespace {

constexpr size_t kTraceSize = 1024;
constexpr size_t kForcedEnd = kTraceSize - 2;

// Text written but not yet ended by a newline, shared by every caller.
char traceBuffer[kTraceSize];
std::mutex traceLock;

const char *escapeOf(char c)
{
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

} // namespace

extern "C" {

int createLog(const char *path)
{
    if (!path || strcmp(path, "-") == 0) {
        hLog = stdout;
        return 1;
    }
    hLog = fopen(path, "w+");
    return hLog ? 1 : 0;
}

int cleanup(void)
{
    FILE *out = hLog;
    hLog = nullptr;
    if (!out)
        return 1;
    // A write that failed earlier leaves only the stream's error flag behind.
    const bool failedBefore = ferror(out) != 0;
    if (out == stdout)
        return fflush(stdout) == 0 && !failedBefore ? 1 : 0;
    return fclose(out) == 0 && !failedBefore ? 1 : 0;
}

void traceLogVPrint(const char *tag, const char *format, va_list args)
{
    const std::lock_guard<std::mutex> guard(traceLock);
    const size_t used = strlen(traceBuffer);
    vsnprintf(traceBuffer + used, kTraceSize - used, format, args);
    // Buffered text is emitted at the latest once it reaches the forced end.
    if (strlen(traceBuffer) >= kForcedEnd) {
        traceBuffer[kForcedEnd] = '\n';
        traceBuffer[kForcedEnd + 1] = '\0';
    }
    while (char *end = strchr(traceBuffer, '\n')) {
        *end = '\0';
        qzmlTraceLogPrintf("qz-smi %s: %s\n", tag, traceBuffer);
        memmove(traceBuffer, end + 1, strlen(end + 1) + 1);
    }
}

void traceLogPrint(const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    traceLogVPrint(tag, format, args);
    va_end(args);
}

void writeLogVA(const char *format, va_list args)
{
    if (!hLog)
        return;
    va_list copy;
    va_copy(copy, args);
    vfprintf(hLog, format, args);
    traceLogVPrint("stdout", format, copy);
    va_end(copy);
    if (hLog == stdout)
        fflush(stdout);
}

void writeLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeLogVA(format, args);
    va_end(args);
}

void writeStringLog(int escape, const char *text)
{
    if (!hLog || !text)
        return;
    if (!escape) {
        fputs(text, hLog);
    } else {
        for (const char *p = text; *p; ++p) {
            if (const char *entity = escapeOf(*p))
                fputs(entity, hLog);
            else
                fputc(*p, hLog);
        }
    }
    traceLogPrint("stdout", "%s", text);
}

// Nothing calls this yet.
void TraceLogPrintf1(const char *format, ...)
{
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    printf("[%s] ", stamp);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

} // extern "C"
