// Statistics store: per GPU index and metric name one double time series used as a queue between
// the query thread (adds) and the writer thread (takes the oldest out), under one mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mcollect.h"
#include "vector.h"

extern "C" {

struct DeviceStatsSample {
    uint64_t timestamp; // microseconds since 1970
    double value;       // DBL_MAX: no value
    double extra;       // process code of per-process samples; DBL_MAX closes a cycle of them
};

// One element of the metric vector; both texts are owned by the vector.
struct MetricPair {
    char *name;
    char *unit;
};

struct DeviceStats {
    entitymap_t *collection;
    vector_t *metricInstances;
    vector_t *devices; // uint32_t GPU indexes, borrowed
    vector_t *metrics; // MetricPair, borrowed
    pthread_mutex_t lock;
    pthread_cond_t condition;
    uint32_t done;
    int32_t interval;
};

DeviceStats *deviceStatsInit(vector_t *devices, vector_t *metrics, int interval, int mode);
void deviceStatsDestroy(DeviceStats *stats);
int deviceStatsCollect(DeviceStats *stats);
int deviceStatsAddSample(DeviceStats *stats, uint32_t gpu, const char *name, const DeviceStatsSample *sample);
int deviceStatsGetFirstEntry(DeviceStats *stats, uint32_t gpu, const char *name, uint64_t timestamp,
                             DeviceStatsSample *sample);
int deviceStatsDrainEntries(DeviceStats *stats, uint32_t gpu, const char *name, uint64_t timestamp, vector_t *samples);
int deviceStatsGetEntryAt(DeviceStats *stats, uint32_t gpu, const char *name, uint64_t timestamp, int findOp,
                          double *value, double *extra);
int deviceStatsGetEntryByIndex(DeviceStats *stats, uint32_t gpu, const char *name, int position, double *value,
                               double *extra);
void deviceStatsSetDone(DeviceStats *stats);
void deviceStatsWake(DeviceStats *stats);
}
