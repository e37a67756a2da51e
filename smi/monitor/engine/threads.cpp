#include "threads.h"

#include <cmath>
#include <climits>
#include <cstdlib>

#include "monitor_status.h"
#include "output.h"
#include "util.h"

extern "C" {

void threadInit(MonThread *t, const ThreadClass *cls)
{
    t->cls = cls;
    t->stop = 0;
    t->started = 0;
    // Set before the thread exists, so that threadJoin does not take a thread that has yet to run
    // for a finished one.
    t->running = 1;
    t->joinable = false;
}

void *threadEntry(void *arg)
{
    auto *t = static_cast<MonThread *>(arg);
    t->started = 1;
    const intptr_t result = t->cls->run(t);
    // Tells threadJoin that run has returned; clearing it earlier could make the join block for
    // the rest of the run.
    t->running = 0;
    return reinterpret_cast<void *>(result);
}

int threadStart(MonThread *t)
{
    if (!t)
        return kMonFailed;
    const int rc = pthread_create(&t->threadId, nullptr, threadEntry, t);
    if (rc != 0) {
        SMI_TRACE("ERROR", "[func %s] Unable to create thread : Error: %d\n", __func__, rc);
        t->running = 0;
        return kMonFailed;
    }
    t->joinable = true;
    return 0;
}

int threadStop(MonThread *t)
{
    if (!t)
        return kMonFailed;
    t->stop = 1;
    return 0;
}

int threadIsStopRequested(MonThread *t)
{
    return t ? (int)t->stop.load() : -1;
}

// Every created thread is joined exactly once, also when it ended between two polls.
int threadJoin(MonThread *t, int timeoutMs)
{
    if (!t)
        return kMonFailed;
    auto joinNow = [t] {
        if (t->joinable) {
            pthread_join(t->threadId, nullptr);
            t->joinable = false;
        }
        return 0;
    };
    if (t->running == 0)
        return joinNow();
    while (timeoutMs > 0 && t->started == 0) {
        sleepMs(10);
        timeoutMs -= 10;
    }
    while (timeoutMs > 0 && t->running != 0) {
        sleepMs(10);
        timeoutMs -= 10;
    }
    return t->running == 0 ? joinNow() : 1;
}

// The class may free the object, so a started thread has to be joined first.
void threadDestroy(MonThread *t)
{
    if (t && t->cls && t->cls->destroy)
        t->cls->destroy(t);
}

void threadExit(int result)
{
    pthread_exit(reinterpret_cast<void *>((intptr_t)result));
}

} // extern "C"

void threadWaitDelay(MonThread *t, int delaySeconds)
{
    zkosTimer timer;
    zkosResetTimer(&timer);
    while (zkosGetTimer(&timer) < (float)delaySeconds * 1000.0f && !t->stop)
        sleepMs(10);
}

unsigned int clampToUnsigned(double value)
{
    // Converting NaN or an out-of-range double to unsigned is undefined in C++, hence the checks
    // before the cast; 37.9 gives 37, and a DBL_MAX sample gives UINT_MAX.
    if (std::isnan(value) || value <= 0)
        return 0;
    if (value >= (double)UINT_MAX)
        return UINT_MAX;
    return (unsigned int)value;
}

namespace {

// Both workers: a slot call per cycle, a count of cycles (none: endless) and the delay between them.
template <typename Cycle>
void runCycles(MonThread *t, int delay, int count, Cycle cycle)
{
    for (int done = 0;;) {
        cycle();
        // An endless run leaves done at 0, so it cannot overflow. A count of 3 gives three cycles
        // with two delays, as the last cycle returns without waiting.
        if (count > 0 && ++done >= count)
            return;
        threadWaitDelay(t, delay);
        if (t->stop)
            return;
    }
}

int queryThreadRun(MonThread *t)
{
    auto *q = reinterpret_cast<QueryThread *>(t);
    if (q->delay >= 1)
        runCycles(t, q->delay, q->count, [q] { deviceStatsCollect(q->store); });
    // No more samples will come: a reader waiting for a missing one must not hang.
    deviceStatsSetDone(q->store);
    // Comes after the flag is set, so that a woken reader finds it.
    deviceStatsWake(q->store);
    return q->delay < 1 ? -2 : 0;
}

void queryThreadDestroy(MonThread *t)
{
    free(t);
}

const ThreadClass kQueryThreadClass = {queryThreadRun, queryThreadDestroy};

int writerThreadRun(MonThread *t)
{
    auto *w = reinterpret_cast<WriterThread *>(t);
    if (!w->writerClass || !w->writerClass->print || w->delay < 1)
        return kMonMissing;
    runCycles(t, w->delay, w->count, [w] { w->writerClass->print(w); });
    return 0;
}

void writerThreadDestroy(MonThread *t)
{
    auto *w = reinterpret_cast<WriterThread *>(t);
    if (w->writerClass && w->writerClass->destroy)
        w->writerClass->destroy(w);
}

const ThreadClass kWriterThreadClass = {writerThreadRun, writerThreadDestroy};

} // namespace

extern "C" {

// The object keeps the store pointer without owning it; queryThreadDestroy frees only the thread
// object.
QueryThread *queryThreadCreate(DeviceStats *store, int delay, int count)
{
    auto *q = static_cast<QueryThread *>(calloc(1, sizeof(QueryThread)));
    if (!q)
        return nullptr;
    threadInit(&q->base, &kQueryThreadClass);
    q->store = store;
    q->delay = delay;
    q->count = count;
    return q;
}

void writerThreadInit(WriterThread *w, const WriterClass *cls, DeviceStats *store, int delay, int count)
{
    threadInit(&w->base, &kWriterThreadClass);
    w->writerClass = cls;
    w->store = store;
    w->delay = delay;
    w->count = count;
}

int writerThreadGetFirstEntry(WriterThread *w, uint32_t gpu, const char *name, uint64_t timestamp,
                              DeviceStatsSample *sample)
{
    const int rc = deviceStatsGetFirstEntry(w->store, gpu, name, timestamp, sample);
    if (rc != 0)
        SMI_TRACE("DEBUG", "[func %s] No entries found in deviceStatsGetFirstEntry. Return Code: %d\n", __func__, rc);
    return rc;
}

int writerThreadDrainEntries(WriterThread *w, uint32_t gpu, const char *name, uint64_t timestamp, vector_t *samples)
{
    return deviceStatsDrainEntries(w->store, gpu, name, timestamp, samples);
}

int writerThreadGetEntryAt(WriterThread *w, uint32_t gpu, const char *name, uint64_t timestamp, int findOp,
                           double *value, double *extra)
{
    return deviceStatsGetEntryAt(w->store, gpu, name, timestamp, findOp, value, extra);
}

int writerThreadGetEntryByIndex(WriterThread *w, uint32_t gpu, const char *name, int position, double *value,
                                double *extra)
{
    return deviceStatsGetEntryByIndex(w->store, gpu, name, position, value, extra);
}

vector_t *writerThreadGetDevices(WriterThread *w)
{
    return w && w->store ? w->store->devices : nullptr;
}
vector_t *writerThreadGetMetrics(WriterThread *w)
{
    return w && w->store ? w->store->metrics : nullptr;
}
// A null writer gives -2, which cannot be mistaken for a usable delay, since the workers need at
// least 1.
int writerThreadGetDelay(WriterThread *w)
{
    return w ? w->delay : -2;
}
}
