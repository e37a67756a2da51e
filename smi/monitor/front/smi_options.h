// Options object of the monitoring sub-commands and the parse by mode.
#pragma once

#include <cstdint>

#include "option_parser.h"
#include "vector.h"

extern "C" {

enum { kModeDmon = 0, kModePmon = 1, kModeDaemon = 2, kModeDaemonAlt = 3, kModeReplay = 5 };

// Prints the usage and ends the program with the status.
typedef void (*smiUsagePrinter)(SmiOptionParser *parser, int status);
// Prints the long help, then the usage, and ends the program with status 0.
typedef void (*smiHelpPrinter)(SmiOptionParser *parser);

struct SmiOptions {
    smiUsagePrinter usage;
    smiHelpPrinter help;
    vector_t *devices; // uint32_t GPU indexes
    vector_t *metrics; // MetricPair
    SmiOptionParser *parser;
    uint32_t delay;
    uint32_t count;
    uint32_t showDate;
    uint32_t showTime;
    int32_t mode;
    char *path;
    char *join;
    uint32_t begin, end;
    uint32_t outputFile;
    uint32_t terminate;
};

SmiOptions *smiOptionsCreate(int argc, char **argv, const CmdLineOption *table, int rowCount, smiUsagePrinter usage,
                             smiHelpPrinter help);
void smiOptionsDestroy(SmiOptions *options);
int smiOptionGetBounded(SmiOptions *options, uint64_t id, uint32_t defaultValue, uint32_t maximum, uint32_t *value);
int smiOptionsAddDevice(SmiOptions *options, uint32_t gpu);
int smiOptionsAddMetric(SmiOptions *options, const char *name, const char *unit);
int smiParseMetricSelection(SmiOptions *options, const char *letters, int mode);
int smiSelectDevices(SmiOptions *options, uint64_t id, uint32_t limit);
int smiParseTimeRange(SmiOptions *options, const char *text, uint32_t *time);
int smiParseMonitorOptions(SmiOptions *options, uint64_t helpId, int mode);
int isPidAlive(long pid);
int readDaemonPid(long *pid);

// Decides whether the monitor supports a device; this system's test accepts none.
int smiDeviceIsSupported(void *device);

extern const CmdLineOption kDmonOptions[7];
extern const CmdLineOption kPmonOptions[7];
extern const CmdLineOption kDaemonOptions[7];

[[noreturn]] void printDmonUsage(SmiOptionParser *parser, int status);
[[noreturn]] void printPmonUsage(SmiOptionParser *parser, int status);
[[noreturn]] void printDaemonUsage(SmiOptionParser *parser, int status);
[[noreturn]] void printDmonHelp(SmiOptionParser *parser);
[[noreturn]] void printPmonHelp(SmiOptionParser *parser);
[[noreturn]] void printDaemonHelp(SmiOptionParser *parser);

int qzsmiSystemMon(int mode, int argc, char **argv);
int qzsmiDaemon(int argc, char **argv);
}

inline constexpr const char *kDaemonPidFile = "/var/run/qzsmi.pid";
inline constexpr const char *kDefaultLogDirectory = "/var/log/xwstats";
