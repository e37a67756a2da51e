// Metric instance: the object through which the query thread runs one metric query of one name.
#pragma once

#include <cstdint>

#include "device_stats.h"

extern "C" {

struct MetricInstance;
typedef int (*metric_query_fn)(MetricInstance *instance, uint32_t gpu);
typedef void (*metric_free_fn)(MetricInstance *instance);

struct MetricClass {
    metric_query_fn query;
    metric_free_fn destroy;
};

struct MetricInstance {
    const MetricClass *cls;
    DeviceStats *store;
    char *name;
    int32_t interval;
};

MetricInstance *metricCreate(DeviceStats *store, const MetricClass *cls, const char *name);
int metricInit(MetricInstance *instance, const MetricClass *cls, DeviceStats *store, const char *name);
int metricQuery(MetricInstance *instance, uint32_t gpu);
void metricDestroy(MetricInstance *instance);
int metricAddSample(MetricInstance *instance, uint32_t gpu, const DeviceStatsSample *sample);
int metricGetInterval(const MetricInstance *instance, int *interval);
const char *metricGetName(const MetricInstance *instance);

// The class of a metric name: the per-process table in mode 1, the device table otherwise; none when unknown.
const MetricClass *metricClassFor(const char *name, int mode);
}
