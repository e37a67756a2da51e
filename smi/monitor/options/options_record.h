// The options record of the monitoring sub-commands, as the front fills it and the engine reads it.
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
}
