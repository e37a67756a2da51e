// Read-back of a stats log: into the statistics store, or into the set of GPU indexes it holds.
#pragma once

#include <cstdint>

#include "device_stats.h"
#include "packet_logger.h"
#include "threads.h"

extern "C" {

struct LogQuery {
    MonThread base;
    DeviceStats *store;
    uint32_t begin, end; // seconds since 1970, 0 = open
    packetlogger_t *log;
};

enum { kLogMaxGpus = 32 };

struct LogDeviceScan {
    uint32_t begin, end;
    uint8_t marks[kLogMaxGpus];
};

LogQuery *logQueryCreate(DeviceStats *store, const char *path, uint32_t begin, uint32_t end);
int logQueryCollect(MonThread *query);
void logQueryDestroy(MonThread *query);
int logQueryProcessPacket(const uint8_t *record, void *query);
int logQueryFindUniqueDevices(const uint8_t *record, void *scan);
int logQueryUtilGetDevicesInLog(const char *path, LogDeviceScan *scan);
}
