// Monitor handler: the store, the query thread and one writer, joined in one-second steps.
#pragma once

#include <cstdint>

#include "device_stats.h"
#include "options_record.h"
#include "vector.h"

extern "C" {

struct MonitorHandler {
    vector_t *devices;
    vector_t *metrics;
    vector_t *threads; // MonThread pointers
    DeviceStats *store;
    uint32_t delay;
    uint32_t count;
    int32_t mode;
    uint32_t showDate, showTime;
    const char *path;
    const char *join;
    uint32_t begin, end;
    uint32_t outputFile;
    uint32_t terminate;
};

MonitorHandler *monitorHandlerInit(SmiOptions *options);
int monitorHandlerRun(MonitorHandler *handler);
void monitorHandlerDestroy(MonitorHandler *handler);
int monitorHandlerSetCount(MonitorHandler *handler, int count);
}
