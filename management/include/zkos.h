/* Thin operating-system layer of libqz-ml: timers, local time, environment,
 * sleep, mutexes, atomic words, file locks and a few further primitives that
 * the library exports for its clients. */
#ifndef ZKOS_H
#define ZKOS_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Wall-clock time of the last reset, as gettimeofday gives it. */
typedef struct zkosTimer {
    int64_t seconds;
    int64_t microseconds;
} zkosTimer;

typedef struct zkosLocalTime {
    uint32_t year;        /* full year, e.g. 2024 */
    uint32_t month;       /* 1 to 12 */
    uint32_t day;         /* day of month */
    uint32_t dayOfWeek;   /* 0 = Sunday */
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
    ZKOS_EVENT_IPC = 1u << 1, /* named pipe; signals are not counted in pending */
};

typedef struct zkosEvent {
    uint32_t flags;
    int readFd;   /* -1 when the event has no read end */
    int writeFd;  /* -1 when the event has no write end */
    uint32_t pending;
} zkosEvent;

/* Thread object: the creator allocates it with malloc and sets the handle and
 * one reference; join and detach drop a reference and free it at 0. */
typedef struct zkosThread {
    uint32_t exitCode;
    pthread_t handle;
    uint32_t refCount;
} zkosThread;

/* Shared-memory handle: the System V identifier, plus the base address and
 * size recorded by create and map. */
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

/* Used by the library and by qz-smi. */
void zkosInit(void);
void zkosResetTimer(zkosTimer *timer);
float zkosGetTimer(const zkosTimer *timer);
uint32_t zkosInterlockedCompareExchange(uint32_t *word, uint32_t newValue, uint32_t expected);
uint32_t zkosInterlockedExchange(uint32_t *word, uint32_t value);
void zkosGetLocalTime(zkosLocalTime *localTime);
int zkosSetEnv(const char *name, const char *value);
uint32_t zkosGetEnv(const char *name, char *buf, uint64_t size);
void zkosSleep(uint32_t ms);
int zkosInitializeCriticalSection(zkosCriticalSection *cs);
int zkosDeleteCriticalSection(zkosCriticalSection *cs);
int zkosEnterCriticalSection(zkosCriticalSection *cs);
int zkosLeaveCriticalSection(zkosCriticalSection *cs);
int zkosProcessId(void);
uint32_t zkosLockFile(FILE *stream, uint32_t timeoutMs);
uint32_t zkosUnlockFile(FILE *stream);

/* Exported for clients. */
uint64_t zkosGetCpuTime(void);
uint32_t zkosGetPageSize(void);
void *zkosglGetProcAddress(const char *name);
void *zkosInterlockedCompareExchangePointer(void **word, void *newValue, void *expected);
uint32_t zkosInterlockedIncrement(uint32_t *word);
uint32_t zkosInterlockedDecrement(uint32_t *word);
void zkosGetUserDataXWPath(char *dst, uint64_t size);

int zkosIpcMakeName(char *dst, const char *name, uint64_t size);
int zkosIpcCreate(const char *path);
int zkosIpcDestroy(const char *path);

int zkosEventCreate(zkosEvent *event);
int zkosEventIpcCreate(zkosEvent *event, const char *path, uint32_t mode);
int zkosEventSignal(zkosEvent *event);
int zkosEventClear(zkosEvent *event);
int *zkosEventGetOsPtr(zkosEvent *event);
int zkosEventDestroy(zkosEvent *event);

int zkosSemaphoreCreate(zkosSemaphore *sem, uint32_t value);
int zkosSemaphoreDestroy(zkosSemaphore *sem);
int zkosSemaphoreSignal(zkosSemaphore *sem);

void *zkosVirtualAlloc(void *addr, uint64_t len, uint32_t mode);
int zkosVirtualFree(void *addr, uint64_t len, uint32_t mode);

uint32_t zkosTlsAlloc(void (*destructor)(void *));
int zkosTlsFree(uint32_t index);
void *zkosTlsGetValue(uint32_t index);
int zkosTlsSetValue(uint32_t index, void *value);

void zkosThreadYield(void);
void zkosThreadYieldHeavy(void);
int zkosThreadJoin(zkosThread *thread, uint32_t *exitCode);
int zkosThreadDetach(zkosThread *thread);
int zkosThreadIsCurrent(const zkosThread *thread);
pthread_t zkosGetCurrentThreadId(void);

int zkosMkdir(const char *path);
int zkosRmdir(const char *path);
int zkosRm(const char *path);
int64_t zkosGetFileSize(const char *path);

zkosShm *zkosShmCreate(const char *name, uint64_t size);
zkosShm *zkosShmOpen(const char *name);
int zkosShmDestroy(zkosShm *handle);
void *zkosShmMap(zkosShm *handle, void *addr);
int zkosShmUnmap(void *address);
void *zkosShmBaseAddress(const zkosShm *handle);
uint64_t zkosShmSize(const zkosShm *handle);

int zkosCondCreate(zkosCond *cond);
int zkosCondSignal(zkosCond *cond);
int zkosCondBroadcast(zkosCond *cond);
int zkosCondDestroy(zkosCond *cond);
/* ms ZKOS_INFINITE waits without limit; time-out -2, other failure -1, else 0. */
int zkosCondWait(zkosCond *cond, zkosCriticalSection *mutex, uint32_t ms);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
