// Thread objects of the monitoring engine: a base with two-slot class tables, the query thread
// and the writer base with its display and stats-log writers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "device_stats.h"
#include "zkos.h"

struct packetlogger_t;

extern "C" {

struct MonThread;
struct ThreadClass {
    int (*run)(MonThread *thread);
    void (*destroy)(MonThread *thread);
};

struct MonThread {
    const ThreadClass *cls;
    std::atomic<uint32_t> stop;
    std::atomic<uint32_t> started;
    std::atomic<uint32_t> running;
    pthread_t threadId;
    bool joinable; // created and not yet joined; only the creating thread touches it
};

void threadInit(MonThread *thread, const ThreadClass *cls);
void *threadEntry(void *thread);
int threadStart(MonThread *thread);
int threadStop(MonThread *thread);
int threadIsStopRequested(MonThread *thread);
int threadJoin(MonThread *thread, int timeoutMs);
void threadDestroy(MonThread *thread);
[[noreturn]] void threadExit(int result);

struct QueryThread {
    MonThread base;
    DeviceStats *store;
    int32_t delay;
    int32_t count;
};

QueryThread *queryThreadCreate(DeviceStats *store, int delay, int count);

struct WriterThread;
struct WriterClass {
    int (*print)(WriterThread *writer);
    void (*destroy)(WriterThread *writer);
};

struct WriterThread {
    MonThread base;
    const WriterClass *writerClass;
    DeviceStats *store;
    int32_t delay;
    int32_t count;
};

struct WriterThreadMonitor {
    WriterThread base;
    uint32_t showProcesses;
    uint32_t showTime;
    uint32_t showDate;
};

enum { kLogDirSize = 256, kLogFileSize = 512 };

struct WriterThreadLog {
    WriterThread base;
    char directory[kLogDirSize];
    char fileName[kLogFileSize];
    const char *join;
    packetlogger_t *log;
    zkosLocalTime date;
};

void writerThreadInit(WriterThread *writer, const WriterClass *cls, DeviceStats *store, int delay, int count);
WriterThreadMonitor *writerThreadMonitorInit(DeviceStats *store, int delay, int count, int showDate, int showTime,
                                             int showProcesses);
WriterThreadLog *writerThreadLogInit(DeviceStats *store, int delay, int count, const char *directory, const char *join);
int writerThreadMonitorPrint(WriterThread *writer);
int writerThreadLogger(WriterThread *writer);

int writerThreadGetFirstEntry(WriterThread *writer, uint32_t gpu, const char *name, uint64_t timestamp,
                              DeviceStatsSample *sample);
int writerThreadDrainEntries(WriterThread *writer, uint32_t gpu, const char *name, uint64_t timestamp,
                             vector_t *samples);
int writerThreadGetEntryAt(WriterThread *writer, uint32_t gpu, const char *name, uint64_t timestamp, int findOp,
                           double *value, double *extra);
int writerThreadGetEntryByIndex(WriterThread *writer, uint32_t gpu, const char *name, int position, double *value,
                                double *extra);
vector_t *writerThreadGetDevices(WriterThread *writer);
vector_t *writerThreadGetMetrics(WriterThread *writer);
int writerThreadGetDelay(WriterThread *writer);

// Where the stats-log writer reads the local date; zkosGetLocalTime unless replaced (tests cross midnight).
typedef void (*monitorLocalTimeSource)(zkosLocalTime *now);
void monitorSetLocalTimeSource(monitorLocalTimeSource source);
}

// Waits delay seconds in 10-ms steps, leaving early on a stop request.
void threadWaitDelay(MonThread *thread, int delaySeconds);
// A double as an unsigned display value: negative and NaN give 0, too large the maximum.
unsigned int clampToUnsigned(double value);
