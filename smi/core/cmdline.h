// Shared by every parser of qz-smi: exit routine, option lookup, quit flag and small helpers.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

inline constexpr const char *kSmiVersion = "1.0.0";
inline constexpr const char *kSmiBranch = "master";
inline constexpr const char *kSmiBuildDate = "20241118";

inline constexpr const char *kInvalidCombination =
    "Invalid combination of input arguments. Please run 'qz-smi -h' for help.\n\n";
inline constexpr const char *kLoopZero =
    "Provided [-l(ms) | --loop(-ms)=] value is incorrect. Loop frequency must be greater than 0.\n\n";

extern volatile sig_atomic_t quitFlag;

[[noreturn]] void quit(int exitCode, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The option's value, "" for a flag, or nullptr when argv[*index] is not this option.
const char *getArgValue(int argc, char **argv, int *index, const char *shortName, const char *longName,
                        const char *defaultValue);
int parseArgValue(const char *value, const char *shortName, const char *longName);
int getArgNumber(int argc, char **argv, int *index, const char *shortName, const char *longName,
                 const char *defaultValue);
// Seconds of -l/--loop= as milliseconds; ends the program when they do not fit 32 bits.
int loopSecondsToMs(const char *value, const char *shortName, const char *longName);

void initLibrary();
void onQuitSignal(int signal);
int installControlHandler();

int isIntegerString(const char *text);
int isUnsignedString(const char *text);
int isInt32String(const char *text);
int isUint32String(const char *text);
void uintToString(uint32_t value, char *buffer, size_t size);
const char *currentTimeString();
const char *localTimestampString();
void timeNowUsec(uint64_t *usec);
void sleepMs(int ms);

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
