// The options of the monitoring sub-commands: their tables, the parse by mode, usage and help.
#pragma once

#include <cstdint>

#include "option_parser.h"
#include "options_record.h"
#include "vector.h"

extern "C" {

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
