#include "device_stats.h"

#include <cfloat>
#include <cstdlib>

#include "monitor_status.h"
#include "output.h"
#include "metric.h"

namespace {

// Lock held for one scope.
class Locked {
public:
    explicit Locked(DeviceStats *s) : s_(s) { pthread_mutex_lock(&s_->lock); }
    ~Locked() { pthread_mutex_unlock(&s_->lock); }
    void wait() { pthread_cond_wait(&s_->condition, &s_->lock); }

private:
    DeviceStats *s_;
};

void destroyInstanceElement(void *element)
{
    metricDestroy(*static_cast<MetricInstance **>(element));
}

// The double series of (GPU, name); a record of another kind is no series.
timeseries_t *seriesOf(DeviceStats *s, uint32_t gpu, const char *name)
{
    mcollect_value_t *record = entitymap_get_record(s->collection, gpu, name);
    return record && record->kind == MC_TS_DOUBLE ? record->value.ts : nullptr;
}

// -1 (with its trace line) when (GPU, name) has no usable series.
int lookupSeries(DeviceStats *s, uint32_t gpu, const char *name, timeseries_t **series)
{
    *series = seriesOf(s, gpu, name);
    if (!*series) {
        SMI_TRACE("ERROR", "[func %s] Error in getting timeseries from device stats\n", "deviceStats");
        return kMonFailed;
    }
    if (!(*series)->entries) {
        SMI_TRACE("ERROR", "[func %s] Error in getting keyed vector\n", "deviceStats");
        return kMonFailed;
    }
    return 0;
}

DeviceStatsSample sampleOf(const timeseries_entry_t *e)
{
    return DeviceStatsSample{(uint64_t)e->timestamp, e->value.dbl, e->extra.dbl};
}

void removeFirst(timeseries_t *series)
{
    kv_cursor_t c;
    if (timeseries_first(series, &c))
        keyedvector_remove_at(series->entries, &c);
}

// Waits for samples until done and copies out the entry that find gives, without removing it.
template <typename Find>
int findUntilDone(DeviceStats *s, uint32_t gpu, const char *name, double *value, double *extra, Find find)
{
    if (!s || !name || !value || !extra)
        return kMonMissing;
    Locked lock(s);
    timeseries_t *series;
    if (lookupSeries(s, gpu, name, &series) != 0)
        return kMonFailed;
    while (!s->done) {
        lock.wait();
        if (timeseries_entry_t *e = find(series)) {
            *value = e->value.dbl;
            *extra = e->extra.dbl;
            return 0;
        }
    }
    return kMonDone;
}

} // namespace

extern "C" {

void deviceStatsDestroy(DeviceStats *s)
{
    if (!s)
        return;
    pthread_mutex_destroy(&s->lock);
    pthread_cond_destroy(&s->condition);
    entitymap_destroy(s->collection);
    vector_destroy(s->metricInstances);
    free(s);
}

DeviceStats *deviceStatsInit(vector_t *devices, vector_t *metrics, int interval, int mode)
{
    if (!devices || !metrics)
        return nullptr;
    auto *s = static_cast<DeviceStats *>(calloc(1, sizeof(DeviceStats)));
    if (!s)
        return nullptr;
    s->devices = devices;
    s->metrics = metrics;
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        SMI_TRACE("ERROR", "[func %s] Error in mutex init\n", __func__);
        free(s);
        return nullptr;
    }
    if (pthread_cond_init(&s->condition, nullptr) != 0) {
        SMI_TRACE("ERROR", "[func %s] Error in cnd init\n", __func__);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return nullptr;
    }
    auto fail = [s](const char *message) -> DeviceStats * {
        SMI_TRACE("ERROR", "[func %s] %s\n", "deviceStatsInit", message);
        deviceStatsDestroy(s);
        return nullptr;
    };
    if (!(s->collection = entitymap_alloc()))
        return fail("Error in init of device stats collection");
    if (!(s->metricInstances = vector_init(0, sizeof(MetricInstance *), destroyInstanceElement)))
        return fail("Error in init of vector for metric instances");
    for (uint64_t d = 0; d < devices->count; ++d) {
        entitymap_holder_t *holder = deviceStatsCollectValAdd(s->collection, *vectorAt<uint32_t>(devices, d));
        if (!holder || !holder->collection)
            return fail("deviceStatsCollectValAdd failed");
        for (uint64_t m = 0; m < metrics->count; ++m)
            if (!mcollect_add_timeseries_double(holder->collection, vectorAt<MetricPair>(metrics, m)->name))
                return fail("Error in adding timeseries");
    }
    s->interval = interval;
    for (uint64_t m = 0; m < metrics->count; ++m) {
        const char *name = vectorAt<MetricPair>(metrics, m)->name;
        const MetricClass *cls = metricClassFor(name, mode);
        if (!cls) {
            SMI_TRACE("DEBUG", "[func %s] Trying to init unknown metric\n", __func__);
            continue;
        }
        MetricInstance *instance = metricCreate(s, cls, name);
        if (!instance || vector_push_back(s->metricInstances, &instance) != 0) {
            metricDestroy(instance);
            return fail("Error in init of vector for metric instances");
        }
    }
    return s;
}

int deviceStatsCollect(DeviceStats *s)
{
    for (uint64_t d = 0; d < s->devices->count; ++d)
        for (uint64_t i = 0; i < s->metricInstances->count; ++i)
            metricQuery(*vectorAt<MetricInstance *>(s->metricInstances, i), *vectorAt<uint32_t>(s->devices, d));
    return 0;
}

int deviceStatsAddSample(DeviceStats *s, uint32_t gpu, const char *name, const DeviceStatsSample *sample)
{
    if (!s || !name || !sample)
        return kMonFailed;
    Locked lock(s);
    timeseries_t *series = seriesOf(s, gpu, name);
    int rc = kMonNothingStored;
    if (series)
        rc =
            timeseries_add_double(series, (int64_t)sample->timestamp, sample->value, sample->extra) == 0 ? 0 : kMonDone;
    pthread_cond_signal(&s->condition);
    return rc;
}

int deviceStatsGetFirstEntry(DeviceStats *s, uint32_t gpu, const char *name, uint64_t, DeviceStatsSample *sample)
{
    if (!s || !name || !sample)
        return kMonMissing;
    Locked lock(s);
    timeseries_t *series;
    if (lookupSeries(s, gpu, name, &series) != 0)
        return kMonFailed;
    timeseries_entry_t *e;
    while (!(e = timeseries_first(series, nullptr))) {
        if (s->done) {
            SMI_TRACE("DEBUG", "[func %s] Reached end of collected stats\n", __func__);
            return kMonDone;
        }
        lock.wait();
    }
    *sample = sampleOf(e);
    removeFirst(series);
    return 0;
}

int deviceStatsDrainEntries(DeviceStats *s, uint32_t gpu, const char *name, uint64_t, vector_t *samples)
{
    if (!s || !name || !samples)
        return kMonMissing;
    Locked lock(s);
    timeseries_t *series;
    if (lookupSeries(s, gpu, name, &series) != 0)
        return kMonFailed;
    for (;;) {
        timeseries_entry_t *e = timeseries_first(series, nullptr);
        if (!e) {
            // A started cycle honours done too: its closing sample may never come.
            if (s->done)
                return kMonDone;
            lock.wait();
            continue;
        }
        const DeviceStatsSample sample = sampleOf(e);
        removeFirst(series);
        if (sample.extra == DBL_MAX)
            return 0;
        if (vector_push_back(samples, &sample) != 0)
            return kMonFailed;
    }
}

int deviceStatsGetEntryAt(DeviceStats *s, uint32_t gpu, const char *name, uint64_t timestamp, int findOp, double *value,
                          double *extra)
{
    return findUntilDone(s, gpu, name, value, extra, [&](timeseries_t *series) {
        return timeseries_find(series, (int64_t)timestamp, findOp, nullptr);
    });
}

int deviceStatsGetEntryByIndex(DeviceStats *s, uint32_t gpu, const char *name, int position, double *value,
                               double *extra)
{
    return findUntilDone(s, gpu, name, value, extra, [&](timeseries_t *series) {
        return static_cast<timeseries_entry_t *>(keyedvector_find_by_index(series->entries, position, nullptr));
    });
}

void deviceStatsSetDone(DeviceStats *s)
{
    Locked lock(s);
    s->done = 1;
}

void deviceStatsWake(DeviceStats *s)
{
    Locked lock(s);
    pthread_cond_signal(&s->condition);
}
}
