// What qz-smi prints itself, and its trace lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "report_writer.h"

bool stdoutOutputFailed(const char *file)
{
    // The error flag of stdout stays set, so a failure in an earlier write still counts here.
    return (!file || strcmp(file, "-") == 0) && ferror(stdout);
}

void smiPrintf(const char *format, ...)
{
    va_list args, copy;
    va_start(args, format);
    // vprintf uses up args, so the trace line needs its own copy, taken before the print.
    va_copy(copy, args);
    vprintf(format, args);
    traceLogVPrint("stdout", format, copy);
    va_end(copy);
    va_end(args);
}

void smiTraceAt(const char *level, const char *file, int line, const char *format, ...)
{
    const char *base = strrchr(file, '/');
    char tag[128];
    // A long file name is cut to fit the tag.
    snprintf(tag, sizeof tag, "%s %s:%d", level, base ? base + 1 : file, line);
    va_list args;
    va_start(args, format);
    traceLogVPrint(tag, format, args);
    va_end(args);
}
