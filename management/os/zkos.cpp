// Core of the OS layer: timers, time, environment, sleep, mutexes, atomic
// words, file locks, and the small file, memory, TLS and thread primitives.
#include "zkos_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The decrement returns the new count, so exactly one caller sees 0 and frees the object. After
// this call the caller must not touch thread, as another holder may free it at any moment.
void dropThreadReference(zkosThread *thread)
{
    if (zkosInterlockedDecrement(&thread->refCount) == 0)
        free(thread);
}

} // namespace

extern "C" {

// Nothing to set up: the functions here keep no state of their own between calls.
void zkosInit(void) {}

void zkosResetTimer(zkosTimer *timer)
{
    // The reading is wall-clock time, and zkosGetTimer() has to read the same clock for the
    // difference to mean anything.
    timeval now{};
    gettimeofday(&now, nullptr);
    timer->seconds = now.tv_sec;
    timer->microseconds = now.tv_usec;
}

float zkosGetTimer(const zkosTimer *timer)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // 64-bit arithmetic so a timer stays right beyond 24.8 days; the fraction
    // of a millisecond is kept for the log's microsecond column.
    const int64_t wholeSeconds = static_cast<int64_t>(now.tv_sec) - timer->seconds;
    // May be negative, and the sum corrects for it: from 10 s 900000 us to 12 s 100000 us gives 2
    // s and -800000 us, so 2000 - 800 = 1200 ms.
    const int64_t micros = static_cast<int64_t>(now.tv_usec) - timer->microseconds;
    return static_cast<float>(static_cast<double>(wholeSeconds) * 1000.0 +
                              static_cast<double>(micros) / 1000.0);
}

uint32_t zkosInterlockedCompareExchange(uint32_t *word, uint32_t newValue, uint32_t expected)
{
    // The builtin takes the expected value before the new one, the reverse of this function's
    // order. It is the strong form, so it fails only when the word really differs. The caller
    // detects success by comparing the result with the value it expected.
    __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return expected; // holds the previous value either way
}

uint32_t zkosInterlockedExchange(uint32_t *word, uint32_t value)
{
    // The fence orders earlier writes before the store of the exchange, whose own ordering only
    // covers what follows it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return __atomic_exchange_n(word, value, __ATOMIC_ACQUIRE);
}

// Nothing calls this yet.
void *zkosInterlockedCompareExchangePointer(void **word, void *newValue, void *expected)
{
    __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return expected;
}

uint32_t zkosInterlockedIncrement(uint32_t *word)
{
    // Returns the count after the addition, not before.
    return __atomic_add_fetch(word, 1u, __ATOMIC_ACQ_REL);
}

uint32_t zkosInterlockedDecrement(uint32_t *word)
{
    // Returns the count after the subtraction, which dropThreadReference() relies on to recognise
    // the last holder.
    return __atomic_sub_fetch(word, 1u, __ATOMIC_ACQ_REL);
}

void zkosGetLocalTime(zkosLocalTime *localTime)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    tm parts{};
    // The reentrant form fills the caller's struct instead of a shared static one. Years count
    // from 1900 and months from 0, hence the offsets below: 124 becomes 2024 and 11 becomes 12.
    localtime_r(&seconds, &parts);
    localTime->year = static_cast<uint32_t>(parts.tm_year + 1900);
    localTime->month = static_cast<uint32_t>(parts.tm_mon + 1);
    localTime->day = static_cast<uint32_t>(parts.tm_mday);
    localTime->dayOfWeek = static_cast<uint32_t>(parts.tm_wday);
    localTime->hour = static_cast<uint32_t>(parts.tm_hour);
    localTime->minute = static_cast<uint32_t>(parts.tm_min);
    localTime->second = static_cast<uint32_t>(parts.tm_sec);
    // Taken from the same reading as the seconds, so the two belong together.
    localTime->millisecond = static_cast<uint32_t>(now.tv_usec / 1000);
}

int zkosSetEnv(const char *name, const char *value)
{
    // The last argument replaces a value that is already set.
    return setenv(name, value, 1);
}

// Returns 0 when the value was copied, 0xFFFFFFFF when the variable is unset, and the length
// without terminator when buf is too small. "abcd" with size 4 returns 4 and leaves buf untouched;
// it needs 5 bytes.
uint32_t zkosGetEnv(const char *name, char *buf, uint64_t size)
{
    const char *value = getenv(name);
    if (!value)
        return 0xFFFFFFFFu;
    const std::string_view text(value);
    if (text.size() >= size)
        return static_cast<uint32_t>(text.size());
    memcpy(buf, text.data(), text.size() + 1);
    return 0;
}

void zkosSleep(uint32_t ms)
{
    // nanosleep rejects a nanosecond part of a full second or more, so the time is split: 1500 ms
    // is 1 s and 500000000 ns.
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec remaining{};
    // A signal ends the sleep early; continuing with the remaining time keeps the total at no less
    // than ms.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

int zkosInitializeCriticalSection(zkosCriticalSection *cs)
{
    // Default attributes give a mutex that its holder must not lock again. This and the three
    // calls below return the pthread error number itself, 0 on success, and do not report through
    // errno.
    return pthread_mutex_init(cs, nullptr);
}

int zkosDeleteCriticalSection(zkosCriticalSection *cs)
{
    // The mutex has to be unlocked when it is destroyed.
    return pthread_mutex_destroy(cs);
}

int zkosEnterCriticalSection(zkosCriticalSection *cs)
{
    return pthread_mutex_lock(cs);
}

int zkosLeaveCriticalSection(zkosCriticalSection *cs)
{
    return pthread_mutex_unlock(cs);
}

int zkosProcessId(void)
{
    return static_cast<int>(getpid());
}

// Takes a write lock on the whole file, so the stream has to be open for writing. Returns 1
// without a usable descriptor, 0 once locked, and 0xFFFFFFFF on timeout or another error. These
// are POSIX record locks owned by the process: they do not exclude its own threads, and closing
// any descriptor of the file releases them.
uint32_t zkosLockFile(FILE *stream, uint32_t timeoutMs)
{
    const int fd = stream ? fileno(stream) : -1;
    if (fd < 0)
        return 1;
    zkosTimer started{};
    zkosResetTimer(&started);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 reaches to the end of the file, however far it grows.
    lock.l_len = 0;
    // F_SETLK returns at once instead of waiting, which leaves the timeout to the loop below.
    auto tryLock = [&] { return fcntl(fd, F_SETLK, &lock) == 0; };
    // Both EAGAIN and EACCES can mean that another process holds the lock. errno is read here, so
    // no other call may come between a failed attempt and this test.
    auto retryable = [] { return errno == EAGAIN || errno == EACCES || errno == EINTR; };

    bool locked = tryLock();
    for (;;) {
        if (locked)
            return 0;
        if (!retryable())
            return 0xFFFFFFFFu;
        // At least one attempt precedes the time check, so a timeout of 0 tries exactly once.
        const auto elapsed = static_cast<int64_t>(zkosGetTimer(&started));
        if (static_cast<int64_t>(timeoutMs) <= elapsed)
            return 0xFFFFFFFFu;
        const int64_t remaining = static_cast<int64_t>(timeoutMs) - elapsed;
        // The last pause is shortened to the time left. With 25 ms and no delays the pauses are
        // 10, 10 and 5, each followed by another attempt.
        if (remaining > 9) {
            zkosSleep(10);
        } else {
            zkosSleep(static_cast<uint32_t>(remaining));
        }
        locked = tryLock();
    }
}

uint32_t zkosUnlockFile(FILE *stream)
{
    const int fd = stream ? fileno(stream) : -1;
    if (fd < 0)
        return 0xFFFFFFFFu;
    // Start and length stay zero from the initialiser, which covers the same whole file that
    // zkosLockFile() locked.
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    // Only an interrupted call is repeated, up to 17 attempts in all; any other error ends the
    // loop.
    for (int attempt = 0; attempt < 17; ++attempt) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            return 0;
        if (errno != EINTR)
            break;
    }
    return 0xFFFFFFFFu;
}

// Nothing calls this yet.
uint64_t zkosGetCpuTime(void)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    // Wall-clock time since 1970 in nanoseconds, with microsecond resolution: 1 s and 5 us give
    // 1000005000.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(now.tv_usec) * 1000ull;
}

// Nothing calls this yet.
uint32_t zkosGetPageSize(void)
{
    return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

// Nothing calls this yet.
void *zkosglGetProcAddress(const char *)
{
    // No lookup takes place; every name gives null.
    return nullptr;
}

// Nothing calls this yet.
void zkosGetUserDataXWPath(char *dst, uint64_t size)
{
    if (!dst || size == 0)
        return;
    const char *home = getenv("HOME");
    // An unset or overlong HOME falls back to /tmp; snprintf then cuts the result to size and
    // terminates it.
    if (!home || strlen(home) >= 1024)
        home = "/tmp";
    snprintf(dst, size, "%s/.xw", home);
}

// Nothing calls this yet.
void *zkosVirtualAlloc(void *addr, uint64_t len, uint32_t mode)
{
    int prot = PROT_READ | PROT_WRITE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    switch (mode) {
    case ZKOS_MEM_RESERVE:
        // Reserved pages hold the address range but cannot be accessed until they are committed.
        prot = PROT_NONE;
        break;
    case ZKOS_MEM_COMMIT:
        // Replaces whatever is mapped at addr, so a reserved range becomes usable in place and the
        // new pages start out zeroed.
        flags |= MAP_FIXED;
        break;
    case ZKOS_MEM_RESERVE_COMMIT:
        break;
    default:
        return nullptr;
    }
    void *mapped = mmap(addr, len, prot, flags, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Without MAP_FIXED the address is only a hint. A mapping placed elsewhere is undone, so the
    // caller gets the requested address or null.
    if (addr && mapped != addr) {
        munmap(mapped, len);
        return nullptr;
    }
    return mapped;
}

// Nothing calls this yet.
int zkosVirtualFree(void *addr, uint64_t len, uint32_t mode)
{
    switch (mode) {
    case ZKOS_MEM_DECOMMIT:
        // Mapping inaccessible pages over the range drops its contents but keeps the addresses
        // occupied, ready for a later commit.
        return mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
                       MAP_FAILED
                   ? -1
                   : 0;
    case ZKOS_MEM_RELEASE:
        return munmap(addr, len) == 0 ? 0 : -1;
    default:
        return 0;
    }
}

// Nothing calls this yet.
uint32_t zkosTlsAlloc(void (*destructor)(void *))
{
    pthread_key_t key;
    if (pthread_key_create(&key, destructor) != 0)
        return 0;
    // 0 is a possible pthread key but means failure here, so indexes are shifted by one and the
    // functions below subtract it again.
    return static_cast<uint32_t>(key) + 1;
}

// Nothing calls this yet.
int zkosTlsFree(uint32_t index)
{
    // Deleting a key does not run its destructor, so values still stored have to be freed by their
    // owners.
    return pthread_key_delete(static_cast<pthread_key_t>(index - 1)) == 0 ? 0 : -1;
}

// Nothing calls this yet.
void *zkosTlsGetValue(uint32_t index)
{
    return pthread_getspecific(static_cast<pthread_key_t>(index - 1));
}

// Nothing calls this yet.
int zkosTlsSetValue(uint32_t index, void *value)
{
    return pthread_setspecific(static_cast<pthread_key_t>(index - 1), value) == 0 ? 0 : -1;
}

// Nothing calls this yet.
void zkosThreadYield(void)
{
    sched_yield();
}

// Nothing calls this yet.
void zkosThreadYieldHeavy(void)
{
    sched_yield();
}

// Nothing calls this yet.
int zkosThreadJoin(zkosThread *thread, uint32_t *exitCode)
{
    const int result = pthread_join(thread->handle, nullptr);
    // Read after the join, when the thread has finished, and before the reference is dropped,
    // which may free the object.
    if (exitCode)
        *exitCode = thread->exitCode;
    dropThreadReference(thread);
    return result == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosThreadDetach(zkosThread *thread)
{
    const int result = pthread_detach(thread->handle);
    // Dropped whatever pthread_detach() returned, so thread must not be used after this call.
    dropThreadReference(thread);
    return result == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosThreadIsCurrent(const zkosThread *thread)
{
    // pthread_t is opaque, so it is compared with pthread_equal() rather than with ==.
    return pthread_equal(thread->handle, pthread_self()) ? 1 : 0;
}

// Nothing calls this yet.
pthread_t zkosGetCurrentThreadId(void)
{
    return pthread_self();
}

// Nothing calls this yet.
int zkosMkdir(const char *path)
{
    if (mkdir(path, 0700) == 0)
        return 0;
    struct stat info{};
    // An existing directory counts as success and keeps its permissions; stat follows links, so a
    // link to a directory counts too.
    if (errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode))
        return 0;
    return -1;
}

// Nothing calls this yet.
int zkosRmdir(const char *path)
{
    // Succeeds only for an empty directory.
    return rmdir(path) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int zkosRm(const char *path)
{
    return unlink(path) == 0 ? 0 : -1;
}

// Nothing calls this yet.
int64_t zkosGetFileSize(const char *path)
{
    struct stat info{};
    if (stat(path, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

} // extern "C"
