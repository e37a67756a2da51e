#include "handler.h"

#include <cstdlib>

#include "monitor_status.h"
#include "output.h"
#include "quit.h"
#include "threads.h"

namespace {

// The thread counts as endless for 0xFFFFFFFF and every value negative as a signed number.
int threadCount(uint32_t count)
{
    return (int32_t)count;
}

void stopAndJoin(MonThread *t)
{
    // Retries the one-second join until it succeeds, so t must not be null: threadJoin answers
    // null with -1 every time and the loop would not end.
    threadStop(t);
    while (threadJoin(t, 1000) != 0) {
    }
}

MonThread *createWriter(MonitorHandler *h)
{
    const int count = threadCount(h->count);
    if (h->mode == kModeDmon || h->mode == kModePmon) {
        WriterThreadMonitor *m = writerThreadMonitorInit(h->store, (int)h->delay, count, (int)h->showDate,
                                                         (int)h->showTime, h->mode == kModePmon);
        if (!m) {
            SMI_TRACE("ERROR", "[func %s] writerThreadMonitorInit failed\n", "createWriterThreadForMon");
            SMI_TRACE("ERROR", "[func %s] Error in creating writer thread to display monitoring information\n",
                      "createWriterThreadForMon");
            return nullptr;
        }
        if (threadStart(&m->base.base) != 0) {
            SMI_TRACE("ERROR", "[func %s] Error in creating writer thread to display monitoring information\n",
                      "createWriterThreadForMon");
            // The init succeeded, so the object exists without a running thread; it is destroyed
            // here because the caller gets only nullptr.
            threadDestroy(&m->base.base);
            return nullptr;
        }
        return &m->base.base;
    }
    WriterThreadLog *l = writerThreadLogInit(h->store, (int)h->delay, count, h->path, h->join);
    if (!l) {
        SMI_TRACE("ERROR", "[func %s] writerThreadLogInit failed\n", "createWriterThreadForLogging");
        SMI_TRACE("ERROR", "[func %s] Error in creating writer thread for logging\n", "createWriterThreadForLogging");
        return nullptr;
    }
    if (threadStart(&l->base.base) != 0) {
        SMI_TRACE("ERROR", "[func %s] Error in creating writer thread for logging\n", "createWriterThreadForLogging");
        threadDestroy(&l->base.base);
        return nullptr;
    }
    return &l->base.base;
}

void markDone(DeviceStats *store)
{
    deviceStatsSetDone(store);
    deviceStatsWake(store);
}

} // namespace

extern "C" {

MonitorHandler *monitorHandlerInit(SmiOptions *o)
{
    SMI_TRACE("DEBUG", "[func %s] Entering monitorHandlerInit\n", __func__);
    if (!o)
        return nullptr;
    // The aggregate below fills the fields by position, so its order must follow the declaration
    // of MonitorHandler. The path and join pointers are copied without their text, which must
    // therefore outlive the handler.
    auto *h = static_cast<MonitorHandler *>(calloc(1, sizeof(MonitorHandler)));
    if (!h)
        return nullptr;
    *h = MonitorHandler{o->devices,  o->metrics, nullptr, nullptr,  o->delay, o->count,      o->mode,     o->showDate,
                        o->showTime, o->path,    o->join, o->begin, o->end,   o->outputFile, o->terminate};
    if (!(h->threads = vector_init(0, sizeof(MonThread *), nullptr))) {
        SMI_TRACE("ERROR", "[func %s] vector_init failed for storing the threads\n", __func__);
        free(h);
        return nullptr;
    }
    if (!(h->store = deviceStatsInit(h->devices, h->metrics, (int)h->delay, h->mode))) {
        SMI_TRACE("ERROR", "[func %s] deviceStatsInit failed\n", __func__);
        vector_destroy(h->threads);
        free(h);
        return nullptr;
    }
    SMI_TRACE("DEBUG", "[func %s] Returning from monitorHandlerInit : SUCCESS\n", __func__);
    return h;
}

int monitorHandlerRun(MonitorHandler *h)
{
    SMI_TRACE("DEBUG", "[func %s] Entering monitorHandlerRun\n", __func__);
    if (h->mode >= 0 && h->mode <= kModeDaemonAlt) {
        QueryThread *q = queryThreadCreate(h->store, (int)h->delay, threadCount(h->count));
        if (!q || threadStart(&q->base) != 0) {
            SMI_TRACE("ERROR", "[func %s] Error in creating query thread to query device\n", __func__);
            if (q)
                threadDestroy(&q->base);
            return kMonFailed;
        }
        MonThread *query = &q->base;
        MonThread *writer = nullptr;
        if (vector_push_back(h->threads, &query) != 0 || !(writer = createWriter(h)) ||
            vector_push_back(h->threads, &writer) != 0) {
            // Nothing may still run once the caller destroys the store.
            stopAndJoin(query);
            threadDestroy(query);
            if (writer) {
                stopAndJoin(writer);
                threadDestroy(writer);
            }
            h->threads->count = 0;
            return kMonFailed;
        }
        if (quitFlag)
            markDone(h->store);
        for (;;) {
            int pending = 0;
            uint64_t c;
            for (void *e = vector_begin(h->threads, &c); e; e = vector_next(h->threads, &c)) {
                MonThread *t = *static_cast<MonThread **>(e);
                if (quitFlag)
                    threadStop(t);
                pending += threadJoin(t, 1000) != 0 ? 1 : 0;
            }
            if (pending == 0)
                break;
            if (quitFlag)
                markDone(h->store);
        }
    }
    uint64_t c;
    for (void *e = vector_begin(h->threads, &c); e; e = vector_next(h->threads, &c))
        threadDestroy(*static_cast<MonThread **>(e));
    h->threads->count = 0;
    SMI_TRACE("DEBUG", "[func %s] Returning from monitorHandlerRun : SUCCESS\n", __func__);
    return 0;
}

void monitorHandlerDestroy(MonitorHandler *h)
{
    if (!h)
        return;
    deviceStatsDestroy(h->store);
    vector_destroy(h->threads);
    free(h);
}

int monitorHandlerSetCount(MonitorHandler *h, int count)
{
    if (!h || count <= 0)
        return kMonMissing;
    h->count = (uint32_t)count;
    return 0;
}
}
