// OS layer: environment, timers, atomics, file locks, waits and the
// primitives exported for clients.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lock_holder.h"
#include "zkos_private.h"

namespace {

// Checks the zkos primitives against the real operating system: each test calls them and compares
// the outcome with what libc, a file, a thread or another handle shows. Only the file lock tests
// share a fixture; the others build what they need and release it in the reverse order of
// dependence, such as a file before its directory. Changes to HOME and TZ are not put back, so a
// test that depends on them must set them itself. Temporary directories come from mkdtemp, which
// rewrites its template in place and so needs a writable array.
std::string tempDir()
{
    char pattern[] = "/tmp/qzml_zkos_XXXXXX";
    return mkdtemp(pattern);
}

TEST(ZkosEnv, GetEnvReportsUnsetTooLongAndCopies)
{
    // The buffer below holds 16 bytes, so 15 characters and the terminator are the longest value
    // that fits; 16 characters are refused with 16, not cut. Unset gives 0xFFFFFFFF, while an
    // empty value is a success that copies just the terminator, which lets a caller tell the two
    // apart.
    const struct {
        const char *value;
        uint32_t result;
        const char *copied;
    } cases[] = {
        {nullptr, 0xFFFFFFFFu, nullptr},
        {"0123456789abcdef", 16, nullptr}, // needs 17 bytes
        {"0123456789abcde", 0, "0123456789abcde"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        if (c.value)
            ASSERT_EQ(zkosSetEnv("QZML_UNIT_VAR", c.value), 0);
        else
            unsetenv("QZML_UNIT_VAR");
        char buf[16];
        // The fill makes a write visible: after a refused call buf[0] must still be '#'.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(zkosGetEnv("QZML_UNIT_VAR", buf, sizeof buf), c.result);
        if (c.copied)
            EXPECT_STREQ(buf, c.copied);
        else
            EXPECT_EQ(buf[0], '#') << "buffer left alone";
    }
    ASSERT_EQ(zkosSetEnv("QZML_UNIT_VAR", "first"), 0);
    // Setting a name again has to replace its value; a set that kept existing variables would
    // leave "first".
    ASSERT_EQ(zkosSetEnv("QZML_UNIT_VAR", "second"), 0);
    EXPECT_STREQ(getenv("QZML_UNIT_VAR"), "second");
}

TEST(ZkosEnv, UserDataPathFallsBackToTmpAndIsCut)
{
    char buf[64];
    setenv("HOME", "/home/board", 1);
    zkosGetUserDataXWPath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/home/board/.xw");
    // Six bytes leave room for five characters and the terminator, so the path is cut to "/home"
    // and still terminated.
    zkosGetUserDataXWPath(buf, 6);
    EXPECT_STREQ(buf, "/home");
    // An overlong HOME is treated like a missing one. Cutting it instead would fill the buffer
    // with 63 letters h.
    setenv("HOME", std::string(1024, 'h').c_str(), 1);
    zkosGetUserDataXWPath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp/.xw");
    unsetenv("HOME");
    zkosGetUserDataXWPath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp/.xw");
}

TEST(ZkosTimer, MeasuresMillisecondsAndSurvivesLongRuns)
{
    zkosTimer timer{};
    zkosResetTimer(&timer);
    zkosSleep(20);
    const float elapsed = zkosGetTimer(&timer);
    // The sleep may run longer than asked but not shorter, so the lower bound is exact and the
    // upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 20.0f);
    EXPECT_LT(elapsed, 2000.0f);

    // 30 days back: beyond the 32-bit millisecond range of 24.8 days.
    timer.seconds -= 30LL * 86400;
    // That is 2,592,000,000 ms, above the signed 32-bit limit of 2,147,483,647. The tolerance of
    // 259,200 ms covers the float result, whose neighbouring values lie 256 apart at this size.
    const double expected = 30.0 * 86400 * 1000;
    EXPECT_NEAR(zkosGetTimer(&timer), expected, expected * 1e-4);
}

TEST(ZkosTimer, SleepResumesAfterASignal)
{
    struct sigaction action{};
    // An empty handler is needed: the default action of SIGALRM ends the process, and an ignored
    // signal would not interrupt the sleep.
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, nullptr); // no SA_RESTART: nanosleep returns EINTR
    itimerval tick{};
    // The interval stays zero, so the alarm fires once, about 10 ms into the 60 ms sleep. A sleep
    // that gave up on EINTR would measure about 10 ms and miss the bound of 59.
    tick.it_value.tv_usec = 10000;
    setitimer(ITIMER_REAL, &tick, nullptr);
    zkosTimer timer{};
    zkosResetTimer(&timer);
    zkosSleep(60);
    EXPECT_GE(zkosGetTimer(&timer), 59.0f);
    signal(SIGALRM, SIG_DFL);
}

TEST(ZkosTime, LocalTimeFollowsTheZone)
{
    // With the zone set to UTC, local time must equal gmtime_r; tzset makes the C library read TZ
    // again.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t before = time(nullptr);
    zkosLocalTime now{};
    zkosGetLocalTime(&now);
    tm expected{};
    gmtime_r(&before, &expected);
    // The tm structure counts years from 1900 and months from 0, while zkosLocalTime holds
    // calendar numbers: tm_year 124 and tm_mon 0 mean 2024 and 1. The weekday keeps tm's
    // numbering, with Sunday as 0.
    EXPECT_EQ(now.year, static_cast<uint32_t>(expected.tm_year + 1900));
    EXPECT_EQ(now.month, static_cast<uint32_t>(expected.tm_mon + 1));
    EXPECT_EQ(now.day, static_cast<uint32_t>(expected.tm_mday));
    EXPECT_EQ(now.dayOfWeek, static_cast<uint32_t>(expected.tm_wday));
    EXPECT_LT(now.millisecond, 1000u);
}

TEST(ZkosAtomic, InterlockedFunctionsReturnPreviousOrNewValues)
{
    uint32_t word = 0;
    // The new value comes before the comparand: 1 is stored only if the word holds 0. The previous
    // value is returned, so the exchange took place exactly when the result equals the comparand.
    EXPECT_EQ(zkosInterlockedCompareExchange(&word, 1, 0), 0u);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(zkosInterlockedCompareExchange(&word, 5, 0), 1u) << "no store on mismatch";
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(zkosInterlockedExchange(&word, 9), 1u);
    EXPECT_EQ(word, 9u);
    // Unlike the exchanges, increment and decrement return the new value: 9 becomes 10, then 9
    // again.
    EXPECT_EQ(zkosInterlockedIncrement(&word), 10u);
    EXPECT_EQ(zkosInterlockedDecrement(&word), 9u);

    int a = 0, b = 0;
    void *slot = &a;
    EXPECT_EQ(zkosInterlockedCompareExchangePointer(&slot, &b, &b), &a);
    EXPECT_EQ(slot, &a);
    EXPECT_EQ(zkosInterlockedCompareExchangePointer(&slot, &b, &a), &a);
    EXPECT_EQ(slot, &b);
}

TEST(ZkosAtomic, SpinLockBuiltOnExchangeGuardsACounter)
{
    uint32_t lock = 0;
    uint64_t counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            // A previous value of 0 means that this thread changed the word from 0 to 1 and now
            // owns the lock; otherwise it spins.
            while (zkosInterlockedCompareExchange(&lock, 1, 0) != 0) {
            }
            // The counter is a plain integer, so the lock alone protects it. If two threads got in
            // together, updates would be lost and the sum would fall below 3 * 20000.
            ++counter;
            zkosInterlockedExchange(&lock, 0);
        }
    };
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(counter, 60000u);
}

// Gives each test an open stream on a new file, and keeps the path so that a second holder can
// lock the same file.
class ZkosFileLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tempDir();
        path_ = dir_ + "/locked";
        file_ = fopen(path_.c_str(), "w");
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, so the stream may be null here.
        if (file_)
            fclose(file_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
    FILE *file_ = nullptr;
};

TEST_F(ZkosFileLock, FreeFileLocksAtOnceAndUnlocks)
{
    EXPECT_EQ(zkosLockFile(file_, 10), 0u);
    EXPECT_EQ(zkosUnlockFile(file_), 0u);
}

TEST_F(ZkosFileLock, FileHeldByAnotherProcessTimesOutUntilReleased)
{
    qztest::LockHolder other(path_);
    // The other holder must own the lock first, or the timeouts below would prove nothing.
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(zkosLockFile(file_, 10), 0xFFFFFFFFu);
    EXPECT_EQ(zkosLockFile(file_, 25), 0xFFFFFFFFu);
    other.release();
    // The same stream can lock after two timeouts, so a failed attempt leaves it usable.
    EXPECT_EQ(zkosLockFile(file_, 10), 0u);
}

TEST_F(ZkosFileLock, StreamWithoutDescriptor)
{
    char text[8] = "memory";
    // A memory stream has no file descriptor to lock. Locking reports this as 1, apart from the
    // 0xFFFFFFFF of a timeout.
    FILE *memory = fmemopen(text, sizeof text, "r");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(zkosLockFile(memory, 10), 1u);
    EXPECT_EQ(zkosUnlockFile(memory), 0xFFFFFFFFu);
    fclose(memory);
}

TEST(ZkosCond, WaitTimesOutOrWakes)
{
    zkosCond cond;
    zkosCriticalSection mutex;
    ASSERT_EQ(zkosCondCreate(&cond), 0);
    ASSERT_EQ(zkosInitializeCriticalSection(&mutex), 0);
    ASSERT_EQ(zkosEnterCriticalSection(&mutex), 0);
    // A timeout gives -2, even with a limit of zero. The mutex is held again afterwards, which the
    // next wait relies on.
    EXPECT_EQ(zkosCondWait(&cond, &mutex, 0), -2);
    EXPECT_EQ(zkosCondWait(&cond, &mutex, 20), -2);

    bool flag = false;
    std::thread signaller([&] {
        // The mutex is still held by the main thread, so the signaller gets in only once the wait
        // below gives it up. The signal therefore cannot come before the wait.
        zkosEnterCriticalSection(&mutex);
        flag = true;
        zkosCondSignal(&cond);
        zkosLeaveCriticalSection(&mutex);
    });
    int result = 0;
    // A condition wait may wake without a signal, so the flag decides. An error ends the loop too,
    // instead of repeating it forever.
    while (!flag && result == 0)
        result = zkosCondWait(&cond, &mutex, ZKOS_INFINITE);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(flag);
    // Leaving before the join lets the signaller finish even if the wait failed early, and the
    // join must come before the objects it uses are destroyed.
    zkosLeaveCriticalSection(&mutex);
    signaller.join();
    EXPECT_EQ(zkosCondBroadcast(&cond), 0);
    EXPECT_EQ(zkosCondDestroy(&cond), 0);
    EXPECT_EQ(zkosDeleteCriticalSection(&mutex), 0);
}

TEST(ZkosFiles, MkdirRmdirRmAndFileSize)
{
    const std::string dir = tempDir();
    const std::string sub = dir + "/sub";
    EXPECT_EQ(zkosMkdir(sub.c_str()), 0);
    struct stat info{};
    ASSERT_EQ(stat(sub.c_str(), &info), 0);
    // The mask drops the file type bits; 0700 gives access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(zkosMkdir(sub.c_str()), 0) << "an existing directory counts as success";
    // Missing parent directories are not created.
    EXPECT_EQ(zkosMkdir((dir + "/no/such").c_str()), -1);

    const std::string file = dir + "/data";
    FILE *out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("12345", out);
    fclose(out);
    EXPECT_EQ(zkosMkdir(file.c_str()), -1) << "a file is not a directory";
    EXPECT_EQ(zkosGetFileSize(file.c_str()), 5);
    EXPECT_EQ(zkosRm(file.c_str()), 0);
    EXPECT_EQ(zkosGetFileSize(file.c_str()), -1);
    EXPECT_EQ(zkosRm(file.c_str()), -1);
    EXPECT_EQ(zkosRmdir(sub.c_str()), 0);
    EXPECT_EQ(zkosRmdir(sub.c_str()), -1);
    rmdir(dir.c_str());
}

TEST(ZkosEvent, SignalsAreCountedAndCleared)
{
    zkosEvent event{};
    ASSERT_EQ(zkosEventCreate(&event), 0);
    EXPECT_EQ(event.flags, static_cast<uint32_t>(ZKOS_EVENT_OWNS_FDS));
    // The pointer leads to the field inside the event, not to a copy, so it is good only while the
    // event exists.
    EXPECT_EQ(zkosEventGetOsPtr(&event), &event.readFd);
    EXPECT_EQ(zkosEventSignal(&event), 0);
    EXPECT_EQ(zkosEventSignal(&event), 0);
    EXPECT_EQ(event.pending, 2u);
    EXPECT_EQ(zkosEventClear(&event), 0);
    EXPECT_EQ(event.pending, 0u);
    // Without O_NONBLOCK the read would hang on the empty pipe, as the write end is still open.
    fcntl(event.readFd, F_SETFL, O_NONBLOCK);
    unsigned char byte;
    EXPECT_EQ(read(event.readFd, &byte, 1), -1) << "both bytes were drained";
    EXPECT_EQ(zkosEventDestroy(&event), 0);
    EXPECT_EQ(event.readFd, -1);
    EXPECT_EQ(event.writeFd, -1);
}

TEST(ZkosEvent, NamedPipeEventsConnectTwoEnds)
{
    char path[64];
    const std::string name = "qzml_unit_fifo_" + std::to_string(getpid());
    // Eight bytes cannot hold "/tmp/" and the name, and the call fails rather than return a cut
    // path.
    EXPECT_EQ(zkosIpcMakeName(path, name.c_str(), 8), -1);
    ASSERT_EQ(zkosIpcMakeName(path, name.c_str(), sizeof path), 0);
    EXPECT_EQ(std::string(path), "/tmp/" + name);
    ASSERT_EQ(zkosIpcCreate(path), 0);

    zkosEvent reader{}, writer{};
    EXPECT_EQ(zkosEventIpcCreate(&reader, path, 3), -1);
    // Opening one end of a FIFO normally blocks until the other end is opened, so the two opens
    // need two threads. The join comes before reader is used, since the thread fills it.
    std::thread openReader([&] { EXPECT_EQ(zkosEventIpcCreate(&reader, path, ZKOS_IPC_READ), 0); });
    ASSERT_EQ(zkosEventIpcCreate(&writer, path, ZKOS_IPC_WRITE), 0);
    openReader.join();
    EXPECT_EQ(writer.flags, static_cast<uint32_t>(ZKOS_EVENT_OWNS_FDS | ZKOS_EVENT_IPC));
    EXPECT_EQ(writer.readFd, -1);
    EXPECT_EQ(reader.writeFd, -1);

    EXPECT_EQ(zkosEventSignal(&writer), 0);
    EXPECT_EQ(writer.pending, 0u) << "inter-process signals are not counted";
    unsigned char byte = 0;
    EXPECT_EQ(read(reader.readFd, &byte, 1), 1);
    EXPECT_EQ(byte, 0xAB);

    EXPECT_EQ(zkosEventDestroy(&writer), 0);
    EXPECT_EQ(zkosEventDestroy(&reader), 0);
    EXPECT_EQ(zkosIpcDestroy(path), 0);
    EXPECT_EQ(zkosIpcDestroy(path), -1);
}

TEST(ZkosMemory, ReserveCommitAndFree)
{
    const uint64_t len = 4 * zkosGetPageSize();
    void *reserved = zkosVirtualAlloc(nullptr, len, ZKOS_MEM_RESERVE);
    ASSERT_NE(reserved, nullptr);
    void *committed = zkosVirtualAlloc(reserved, len, ZKOS_MEM_COMMIT);
    ASSERT_EQ(committed, reserved);
    // Writing the last byte shows that the commit covers the whole range: offset 16383 with 4 KiB
    // pages.
    static_cast<char *>(committed)[len - 1] = 1;
    EXPECT_EQ(zkosVirtualFree(reserved, len, ZKOS_MEM_DECOMMIT), 0);
    EXPECT_EQ(zkosVirtualFree(reserved, len, ZKOS_MEM_RELEASE), 0);
    EXPECT_EQ(zkosVirtualAlloc(nullptr, len, 4), nullptr);

    void *both = zkosVirtualAlloc(nullptr, len, ZKOS_MEM_RESERVE_COMMIT);
    ASSERT_NE(both, nullptr);
    static_cast<char *>(both)[0] = 1;
    EXPECT_EQ(zkosVirtualFree(both, len, ZKOS_MEM_RELEASE), 0);
}

TEST(ZkosMemory, SharedSegmentIsExclusiveAndVisibleThroughOpen)
{
    // The process id keeps parallel runs apart: id 4660, or 0x1234, gives key 0x51001234, passed
    // as decimal text.
    const std::string key = std::to_string(0x51000000 + (getpid() & 0xFFFF));
    EXPECT_EQ(zkosShmCreate(nullptr, 4096), nullptr);
    EXPECT_EQ(zkosShmCreate(key.c_str(), 0), nullptr);
    zkosShm *created = zkosShmCreate(key.c_str(), 4096);
    if (!created)
        GTEST_SKIP() << "System V shared memory unavailable: " << strerror(errno);
    EXPECT_EQ(zkosShmSize(created), 4096u);
    int dummy = 0;
    // The second argument must not be null, so the calls below pass the address of an otherwise
    // unused int.
    EXPECT_EQ(zkosShmMap(created, nullptr), nullptr);
    char *mapped = static_cast<char *>(zkosShmMap(created, &dummy));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(zkosShmBaseAddress(created), mapped);
    strcpy(mapped, "shared");

    // This second handle maps the same segment again, so text written through the first mapping
    // must be readable here.
    zkosShm *opened = zkosShmOpen(key.c_str());
    ASSERT_NE(opened, nullptr);
    char *seen = static_cast<char *>(zkosShmMap(opened, &dummy));
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "shared");
    EXPECT_EQ(zkosShmSize(opened), 4096u);

    EXPECT_EQ(zkosShmUnmap(seen), 0);
    EXPECT_EQ(zkosShmUnmap(mapped), 0);
    EXPECT_EQ(zkosShmDestroy(created), 0);
    EXPECT_EQ(zkosShmBaseAddress(nullptr), nullptr);
    EXPECT_EQ(zkosShmSize(nullptr), 0u);
}

TEST(ZkosThreads, TlsSemaphoreAndThreadObject)
{
    const uint32_t index = zkosTlsAlloc(nullptr);
    ASSERT_NE(index, 0u);
    int value = 0;
    EXPECT_EQ(zkosTlsGetValue(index), nullptr);
    EXPECT_EQ(zkosTlsSetValue(index, &value), 0);
    EXPECT_EQ(zkosTlsGetValue(index), &value);
    // Slots are per thread: the value set above must not show in a new thread.
    std::thread([&] { EXPECT_EQ(zkosTlsGetValue(index), nullptr); }).join();
    EXPECT_EQ(zkosTlsFree(index), 0);

    zkosSemaphore sem;
    EXPECT_EQ(zkosSemaphoreCreate(&sem, 0), 0);
    EXPECT_EQ(zkosSemaphoreSignal(&sem), 0);
    // The signal raised the count from 0 to 1, so the try succeeds without blocking.
    EXPECT_EQ(sem_trywait(&sem), 0);
    EXPECT_EQ(zkosSemaphoreDestroy(&sem), 0);

    // The object must come from malloc because the join frees it; it must not be touched after
    // that.
    auto *thread = static_cast<zkosThread *>(malloc(sizeof(zkosThread)));
    thread->exitCode = 0;
    thread->refCount = 1;
    ASSERT_EQ(pthread_create(
                  &thread->handle, nullptr,
                  [](void *arg) -> void * {
                      auto *self = static_cast<zkosThread *>(arg);
                      // 77 differs from both the initial 0 and the failure value 1, so it proves
                      // the check held inside the thread and the code reached the joiner.
                      self->exitCode = zkosThreadIsCurrent(self) ? 77 : 1;
                      return nullptr;
                  },
                  thread),
              0);
    EXPECT_EQ(zkosThreadIsCurrent(thread), 0);
    uint32_t exitCode = 0;
    EXPECT_EQ(zkosThreadJoin(thread, &exitCode), 0); // frees the object
    EXPECT_EQ(exitCode, 77u);
    EXPECT_TRUE(pthread_equal(zkosGetCurrentThreadId(), pthread_self()));
}

TEST(ZkosMisc, SmallQueries)
{
    EXPECT_EQ(zkosProcessId(), getpid());
    EXPECT_EQ(zkosGetPageSize(), static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(zkosglGetProcAddress("glClear"), nullptr);
    // Despite its name, the call returns wall clock time since the epoch in nanoseconds. Two
    // seconds of tolerance absorb the whole seconds of time().
    const uint64_t ns = zkosGetCpuTime();
    EXPECT_NEAR(static_cast<double>(ns) / 1e9, static_cast<double>(time(nullptr)), 2.0);
}

} // namespace
