// Operating-system layer functions used only inside libqz-ml.
#pragma once

#include "zkos.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares, with C linkage under C++, the operating-system wrappers for atomics, files, events,
// shared memory, threads and condition variables. Callers create or open an object first, pass it
// to its operations, then hand it to the matching destroy or unmap call. The pipe, event,
// semaphore, shared-memory and condition calls that return a status give 0 on success and -1 on
// failure, with -2 added for a condition wait that runs out of time. An event carries its own pipe
// ends and pending count, while shared-memory handles point into storage that the layer keeps
// itself.
uint32_t zkosInterlockedCompareExchange(uint32_t *word, uint32_t newValue, uint32_t expected);
uint32_t zkosInterlockedExchange(uint32_t *word, uint32_t value);
uint32_t zkosGetEnv(const char *name, char *buf, uint64_t size);
int zkosProcessId(void);
uint32_t zkosLockFile(FILE *stream, uint32_t timeoutMs);
uint32_t zkosUnlockFile(FILE *stream);
// Exported for clients.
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
// Swaps the pending count for 0, then reads that many bytes: three signals on a plain pipe event
// mean three one-byte reads.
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
// The name is parsed as a decimal number to form the key, and creation fails if that key already
// has a segment.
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
// ms ZKOS_INFINITE waits without limit; time-out -2, other failure -1, else 0.
int zkosCondWait(zkosCond *cond, zkosCriticalSection *mutex, uint32_t ms);

#ifdef __cplusplus
}
#endif
