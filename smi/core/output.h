// What qz-smi prints itself, and its trace lines in the debug log.
#pragma once

inline constexpr const char *kSmiVersion = "1.0.0";
inline constexpr const char *kSmiBranch = "master";
inline constexpr const char *kSmiBuildDate = "20241118";

// Whether the report output of -f file (stdout for none or "-") is stdout and a write to it
// failed, so that a repeating report ends instead of writing into nothing.
bool stdoutOutputFailed(const char *file);

// What the tool prints itself: stdout, and the same text as trace lines tagged "stdout".
void smiPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Trace line tagged with a level word and the source position.
void smiTraceAt(const char *level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define SMI_TRACE(level, ...) smiTraceAt(level, __FILE__, __LINE__, __VA_ARGS__)

void printUsage();
