// OS layer primitives for signalling and sharing: pipe events, named pipes,
// semaphores, System V shared memory and condition variables.
#include "zkos_private.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The layer's only state: the last created and the last opened segment.
zkosShm createdSegment{-1, nullptr, 0};
zkosShm openedSegment{-1, nullptr, 0};

bool transientIoError()
{
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

key_t shmKey(const char *name)
{
    return static_cast<key_t>(strtol(name, nullptr, 10));
}

} // namespace

extern "C" {

// Nothing calls this yet.
int zkosIpcMakeName(char *dst, const char *name, uint64_t size)
{
    const int needed = snprintf(dst, size, "/tmp/%s", name);
    return (needed >= 0 && static_cast<uint64_t>(needed) < size) ? 0 : -1;
}

// Nothing calls this yet.
int zkosIpcCreate(const char *path)
{
    return mkfifo(path, 0660) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosIpcDestroy(const char *path)
{
    return unlink(path) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosEventCreate(zkosEvent *event)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    event->flags = ZKOS_EVENT_OWNS_FDS;
    event->readFd = fds[0];
    event->writeFd = fds[1];
    event->pending = 0;
    return 0;
}

// Nothing calls this yet.
int zkosEventIpcCreate(zkosEvent *event, const char *path, uint32_t mode)
{
    int fd;
    if (mode == ZKOS_IPC_WRITE)
        fd = open(path, O_WRONLY);
    else if (mode == ZKOS_IPC_READ)
        fd = open(path, O_RDONLY);
    else
        return -1;
    if (fd < 0)
        return -1;
    event->flags = ZKOS_EVENT_OWNS_FDS | ZKOS_EVENT_IPC;
    event->readFd = mode == ZKOS_IPC_READ ? fd : -1;
    event->writeFd = mode == ZKOS_IPC_WRITE ? fd : -1;
    event->pending = 0;
    return 0;
}

// Nothing calls this yet.
int zkosEventSignal(zkosEvent *event)
{
    if (!(event->flags & ZKOS_EVENT_IPC))
        zkosInterlockedIncrement(&event->pending);
    const unsigned char byte = 0xAB;
    for (;;) {
        if (write(event->writeFd, &byte, 1) == 1)
            return 0;
        if (!transientIoError())
            return -1;
    }
}

// Nothing calls this yet.
int zkosEventClear(zkosEvent *event)
{
    uint32_t count = zkosInterlockedExchange(&event->pending, 0);
    unsigned char byte;
    while (count > 0) {
        const ssize_t got = read(event->readFd, &byte, 1);
        if (got == 1) {
            --count;
            continue;
        }
        if (got < 0 && transientIoError())
            continue;
        return -1; // failed read or end of the pipe
    }
    return 0;
}

// Nothing calls this yet.
int *zkosEventGetOsPtr(zkosEvent *event)
{
    return &event->readFd;
}

// Nothing calls this yet.
int zkosEventDestroy(zkosEvent *event)
{
    int result = 0;
    for (int *fd : {&event->writeFd, &event->readFd}) {
        if (*fd > 0 && close(*fd) != 0)
            result = -1;
        *fd = -1;
    }
    return result;
}

// Nothing calls this yet.
int zkosSemaphoreCreate(zkosSemaphore *sem, uint32_t value)
{
    return sem_init(sem, 0, value) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosSemaphoreDestroy(zkosSemaphore *sem)
{
    return sem_destroy(sem) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosSemaphoreSignal(zkosSemaphore *sem)
{
    return sem_post(sem) == 0 ? 0 : -1;
}

// Nothing calls this yet.
zkosShm *zkosShmCreate(const char *name, uint64_t size)
{
    if (!name || size == 0)
        return nullptr;
    const int id = shmget(shmKey(name), size, IPC_CREAT | IPC_EXCL | 0644);
    if (id < 0)
        return nullptr;
    createdSegment = {id, nullptr, size};
    return &createdSegment;
}

// Nothing calls this yet.
zkosShm *zkosShmOpen(const char *name)
{
    if (!name)
        return nullptr;
    const int id = shmget(shmKey(name), 0, 0644);
    if (id < 0)
        return nullptr;
    openedSegment = {id, nullptr, 0};
    return &openedSegment;
}

// Nothing calls this yet.
int zkosShmDestroy(zkosShm *handle)
{
    if (!handle)
        return -1;
    return shmctl(handle->id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

// Nothing calls this yet.
void *zkosShmMap(zkosShm *handle, void *addr)
{
    if (!handle || !addr)
        return nullptr;
    void *mapped = shmat(handle->id, nullptr, 0);
    if (mapped == reinterpret_cast<void *>(-1))
        return nullptr;
    handle->baseAddress = mapped;
    shmid_ds info{};
    if (shmctl(handle->id, IPC_STAT, &info) == 0)
        handle->size = info.shm_segsz;
    return mapped;
}

// Nothing calls this yet.
int zkosShmUnmap(void *address)
{
    return shmdt(address) == 0 ? 0 : -1;
}

// Nothing calls this yet.
void *zkosShmBaseAddress(const zkosShm *handle)
{
    return handle ? handle->baseAddress : nullptr;
}

// Nothing calls this yet.
uint64_t zkosShmSize(const zkosShm *handle)
{
    return handle ? handle->size : 0;
}

// Nothing calls this yet.
int zkosCondCreate(zkosCond *cond)
{
    return pthread_cond_init(cond, nullptr) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosCondSignal(zkosCond *cond)
{
    return pthread_cond_signal(cond) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosCondBroadcast(zkosCond *cond)
{
    return pthread_cond_broadcast(cond) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosCondDestroy(zkosCond *cond)
{
    return pthread_cond_destroy(cond) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosCondWait(zkosCond *cond, zkosCriticalSection *mutex, uint32_t ms)
{
    if (ms == 0)
        return -2;
    int result;
    if (ms == ZKOS_INFINITE) {
        result = pthread_cond_wait(cond, mutex);
    } else {
        // Default condition attributes measure against the real-time clock.
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            deadline.tv_sec += 1;
        }
        result = pthread_cond_timedwait(cond, mutex, &deadline);
    }
    if (result == 0)
        return 0;
    return result == ETIMEDOUT ? -2 : -1;
}

} // extern "C"
