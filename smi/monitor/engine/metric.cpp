#include "metric.h"

#include <cstdlib>
#include <cstring>

#include "monitor_status.h"

extern "C" {

void metricFree(MetricInstance *instance)
{
    free(instance);
}

int metricInit(MetricInstance *instance, const MetricClass *cls, DeviceStats *store, const char *name)
{
    instance->cls = cls;
    instance->store = store;
    instance->interval = store ? store->interval : 0;
    instance->name = name ? strdup(name) : nullptr;
    return instance->name ? 0 : kMonFailed;
}

MetricInstance *metricCreate(DeviceStats *store, const MetricClass *cls, const char *name)
{
    auto *instance = static_cast<MetricInstance *>(calloc(1, sizeof(MetricInstance)));
    if (instance && metricInit(instance, cls, store, name) != 0) {
        free(instance);
        return nullptr;
    }
    return instance;
}

int metricQuery(MetricInstance *instance, uint32_t gpu)
{
    if (!instance || !instance->cls || !instance->cls->query)
        return kMonMissing;
    return instance->cls->query(instance, gpu);
}

void metricDestroy(MetricInstance *instance)
{
    if (!instance)
        return;
    // The name goes first, because the class's destroy may free the instance itself, as metricFree
    // does.
    free(instance->name);
    instance->name = nullptr;
    if (instance->cls && instance->cls->destroy)
        instance->cls->destroy(instance);
}

int metricAddSample(MetricInstance *instance, uint32_t gpu, const DeviceStatsSample *sample)
{
    if (!instance || !sample)
        return kMonMissing;
    return deviceStatsAddSample(instance->store, gpu, instance->name, sample) == 0 ? 0 : kMonFailed;
}

int metricGetInterval(const MetricInstance *instance, int *interval)
{
    if (!instance || !interval)
        return kMonMissing;
    *interval = instance->interval;
    return 0;
}

const char *metricGetName(const MetricInstance *instance)
{
    return instance ? instance->name : nullptr;
}
}
