// Thin operating-system layer of libqz-ml: timers, local time, environment,
// sleep, mutexes, atomic words, file locks and a few further primitives that
// the library exports for its clients.
#pragma once

#include "qzml_export.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Wall-clock time of the last reset, as gettimeofday gives it.
typedef struct zkosTimer {
    int64_t seconds;
    int64_t microseconds;
} zkosTimer;

typedef struct zkosLocalTime {
    uint32_t year;      // full year, e.g. 2024
    uint32_t month;     // 1 to 12
    uint32_t day;       // day of month
    uint32_t dayOfWeek; // 0 = Sunday
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t millisecond;
} zkosLocalTime;

typedef pthread_mutex_t zkosCriticalSection;
typedef pthread_cond_t zkosCond;
typedef sem_t zkosSemaphore;

enum {
    ZKOS_EVENT_OWNS_FDS = 1u << 0,
    ZKOS_EVENT_IPC = 1u << 1, // named pipe; signals are not counted in pending
};

typedef struct zkosEvent {
    uint32_t flags;
    int readFd;  // -1 when the event has no read end
    int writeFd; // -1 when the event has no write end
    uint32_t pending;
} zkosEvent;

// Thread object: the creator allocates it with malloc and sets the handle and
// one reference; join and detach drop a reference and free it at 0.
typedef struct zkosThread {
    uint32_t exitCode;
    pthread_t handle;
    uint32_t refCount;
} zkosThread;

// Shared-memory handle: the System V identifier, plus the base address and
// size recorded by create and map.
typedef struct zkosShm {
    int id;
    void *baseAddress;
    uint64_t size;
} zkosShm;

enum { ZKOS_INFINITE = 0xFFFFFFFFu };

enum {
    ZKOS_MEM_RESERVE = 1,
    ZKOS_MEM_COMMIT = 2,
    ZKOS_MEM_RESERVE_COMMIT = 3,
};
enum {
    ZKOS_MEM_DECOMMIT = 1,
    ZKOS_MEM_RELEASE = 2,
};
enum {
    ZKOS_IPC_WRITE = 1,
    ZKOS_IPC_READ = 2,
};

// Used by the library and by qz-smi.
QZML_EXPORT void zkosInit(void);
QZML_EXPORT void zkosResetTimer(zkosTimer *timer);
QZML_EXPORT float zkosGetTimer(const zkosTimer *timer);
QZML_EXPORT void zkosGetLocalTime(zkosLocalTime *localTime);
QZML_EXPORT int zkosSetEnv(const char *name, const char *value);
QZML_EXPORT void zkosSleep(uint32_t ms);
QZML_EXPORT int zkosInitializeCriticalSection(zkosCriticalSection *cs);
QZML_EXPORT int zkosDeleteCriticalSection(zkosCriticalSection *cs);
QZML_EXPORT int zkosEnterCriticalSection(zkosCriticalSection *cs);
QZML_EXPORT int zkosLeaveCriticalSection(zkosCriticalSection *cs);

#ifdef __cplusplus
}
#endif
