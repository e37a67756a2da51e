// Library lifecycle and call frame, driven as a client would, on the default simulated boards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "isolated.h"
#include "qzml.h"
#include "logging_private.h"
#include "qzml_internal.h"

using qztest::hasMessage;
using qztest::readLog;
using qztest::runIsolated;

namespace {

// Takes the process id at the moment of the call, so the name must be built inside the isolated
// body: built before the fork, it would carry the parent's id.
std::string logPath()
{
    return "/tmp/qzml-frame-" + std::to_string(getpid()) + ".log";
}

// Debug log at DEBUG into a fresh file of this child.
std::string debugLogOn()
{
    // The old file is unlinked first because process ids are reused, and lines left by an earlier
    // run could satisfy a hasMessage check. Call this before qzmlInit or loggingInit, since
    // nothing is logged until one of them has opened the stream.
    const std::string path = logPath();
    unlink(path.c_str());
    setenv("__QZML_DBG_LVL", "DEBUG", 1);
    setenv("__QZML_DBG_FILE", path.c_str(), 1);
    return path;
}

unsigned int count()
{
    // EXPECT is used because gtest's fatal ASSERT macros need a function returning void. The
    // helper therefore goes on after a failed call and can return 12345.
    unsigned int n = 12345;
    EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_SUCCESS);
    return n;
}

} // namespace

// Walks the reference count through 0, 1, 2, 1 and 0. The first shutdown must leave the library
// usable, only the second tears it down, and a third without a matching init still returns
// success.
TEST(Frame, ReferenceCountedInitAndShutdown)
{
    runIsolated([] {
        const std::string log = debugLogOn();
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        EXPECT_EQ(globals.initCount, 2u);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
        EXPECT_GT(count(), 0u);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
        // The real shutdown also clears the device table's count, so a later init starts from
        // zero.
        EXPECT_EQ(globals.deviceCount, 0u);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
        const auto lines = readLog(log);
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlInit() : already initialized.  New ref count=2"));
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlShutdown() : references still exist, delay shutdown.  New ref count=1"));
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlShutdown() : perform real shutdown"));
        // The log stopped with the last shutdown, so the third one writes nothing.
        EXPECT_FALSE(hasMessage(lines, "ERROR", "qzmlShutdown() : nothing to shutdown"));
    });
}

TEST(Frame, ShutdownWithoutInitLogsNothingToShutdown)
{
    runIsolated([] {
        // A client that started the shared debug log itself sees the library's complaint.
        const std::string log = debugLogOn();
        // The arguments are the names of environment variables, not their values, so debugLogOn
        // has to set them first. Here the test owns the log, which keeps it open while
        // qzmlShutdown finds no reference to drop.
        loggingInit("__QZML_DBG_LVL", "__QZML_DBG_APPEND", "__QZML_DBG_FILE");
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
        loggingShutdown();
        EXPECT_TRUE(hasMessage(readLog(log), "ERROR", "qzmlShutdown() : nothing to shutdown"));
    });
}

struct InjectionCase {
    const char *name;
    // Text, because it goes straight to setenv; a null pointer leaves that variable unset.
    const char *failNth, *failNthError, *failRandom;
    std::vector<qzmlReturn_t> expected; // init, init, GetCount, GetCount
};

class Injection : public ::testing::TestWithParam<InjectionCase> {};

// The two inits and two queries are numbered 1 to 4 in the order made here, and FAIL_NTH refers to
// these numbers. The codes are collected and compared as one vector, so a mismatch prints the
// whole sequence and not just its first difference.
TEST_P(Injection, ChosenCallsFail)
{
    const InjectionCase c = GetParam();
    runIsolated([&] {
        const std::string log = debugLogOn();
        if (c.failNth)
            setenv("__QZML_TESTING_FAIL_NTH", c.failNth, 1);
        if (c.failNthError)
            setenv("__QZML_TESTING_FAIL_NTH_ERROR", c.failNthError, 1);
        if (c.failRandom) {
            setenv("__QZML_TESTING_FAIL_RANDOM", c.failRandom, 1);
            // A fixed seed keeps the random choice repeatable. The rates in use, 0 and 100, do not
            // depend on it, but a row with a rate in between would.
            setenv("__QZML_TESTING_FAIL_RANDOM_SEED", "7", 1);
        }
        unsigned int n = 0;
        std::vector<qzmlReturn_t> got;
        got.push_back(qzmlInit());
        got.push_back(qzmlInit());
        got.push_back(qzmlDeviceGetCount(&n));
        got.push_back(qzmlDeviceGetCount(&n));
        EXPECT_EQ(got, c.expected);
        // An injected failure has to leave the call frame as a normal return does; a caller still
        // counted here would hold up the last shutdown.
        EXPECT_EQ(apiCallers, 0u);
        // Whatever failed, the locks are free again: shutdown and a new init complete.
        qzmlShutdown();
        // Two shutdowns match the at most two inits that succeeded. In rows where fewer did, the
        // surplus one is harmless because shutdown without a reference returns success.
        qzmlShutdown();
        // Injection must be off before the next init: with a random rate of 100, for instance, it
        // would fail again and say nothing about the locks.
        unsetenv("__QZML_TESTING_FAIL_NTH");
        unsetenv("__QZML_TESTING_FAIL_RANDOM");
        EXPECT_EQ(qzmlInit(), QZML_SUCCESS);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

// Without an error code the chosen call returns 999. In ApiCall, calls 1 and 2 are the inits, call
// 3 returns the given 5 and call 4 works again. In AllRandom both inits fail, so the queries
// report 1, uninitialised, and not the injected 999. The lambda's names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Switches, Injection,
    ::testing::Values(
        // the first initialisation fails and leaves the process uninitialised; call 2 succeeds
        InjectionCase{"FirstInit", "1", nullptr, nullptr, {999, 0, 0, 0}},
        // a repeated initialisation fails without raising the count, and frees both locks
        InjectionCase{"RepeatedInit", "2", nullptr, nullptr, {0, 999, 0, 0}},
        InjectionCase{"ApiCall", "3", "5", nullptr, {0, 0, 5, 0}},
        // code 0: the chosen call is only logged
        InjectionCase{"LoggedOnly", "3", "0", nullptr, {0, 0, 0, 0}},
        InjectionCase{"AllRandom", nullptr, nullptr, "100", {999, 999, 1, 1}},
        InjectionCase{"NoRandom", nullptr, nullptr, "0", {0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// With error code 0 the injected call keeps its real result, so the run succeeds and only the log
// shows the injection. Init is call 1, which makes the device count query the call 2 that is
// announced as faked.
TEST(Frame, InjectionLogLines)
{
    runIsolated([] {
        const std::string log = debugLogOn();
        setenv("__QZML_TESTING_FAIL_NTH", "2", 1);
        setenv("__QZML_TESTING_FAIL_NTH_ERROR", "0", 1);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_SUCCESS);
        qzmlShutdown();
        const auto lines = readLog(log);
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlInit() : Fail Nth Call enabled and set to 2"));
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlInit() : Fail Nth Call set to error code 0 Success"));
        EXPECT_TRUE(hasMessage(lines, "INFO", "qzmlInit() : first initialization"));
        EXPECT_TRUE(hasMessage(lines, "INFO", "Faking that this nth(2) call failed and returning error code"));
        EXPECT_TRUE(hasMessage(lines, "DEBUG", "Call nb #2"));
    });
}

TEST(Frame, EntryAndReturnLinesShareOnePosition)
{
    runIsolated([] {
        const std::string log = debugLogOn();
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        EXPECT_EQ(qzmlDeviceGetCount(nullptr), QZML_ERROR_INVALID_ARGUMENT);
        qzmlShutdown();
        const auto lines = readLog(log);
        std::vector<qztest::LogLine> entry;
        for (const auto &l : lines)
            if (l.func == "qzmlDeviceGetCount")
                entry.push_back(l);
        // Fatal, because the checks below index both elements.
        ASSERT_EQ(entry.size(), 2u);
        // "(nil)" is how glibc prints a null pointer with %p.
        EXPECT_EQ(entry[0].message, "Entering qzmlDeviceGetCount(unsigned int *deviceCount) ((nil))");
        EXPECT_EQ(entry[1].message, "Returning 2 (Invalid Argument)");
        // Both lines carry the position of the entry point itself, so a log reader can pair them
        // by file and line.
        EXPECT_EQ(entry[0].line, entry[1].line);
        EXPECT_EQ(entry[0].file, "discovery.cpp");
        // the call before init wrote nothing: the log had no stream yet
    });
}

// The outer body is already initialised when it forks again, so the inner child inherits memory
// with initCount at 1. It must still count as uninitialised, and its own init must give 1 and not
// 2.
TEST(Frame, ForkedChildStartsFromScratch)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        const unsigned int parentCount = count();
        runIsolated([&] {
            unsigned int n = 0;
            EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
            ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
            EXPECT_EQ(globals.initCount, 1u);
            EXPECT_EQ(count(), parentCount);
            EXPECT_EQ(globals.initPid, (uint32_t)getpid());
            qzmlShutdown();
        });
        // The child's shutdown acted on its own copy of the state, so the parent can still query.
        EXPECT_EQ(count(), parentCount);
        qzmlShutdown();
    });
}

// Four threads query in a loop while the main thread drops the only reference. Each query may
// either succeed with a non-zero count or report uninitialised; another code or a zero count means
// that it saw a half torn down library.
TEST(Frame, LastShutdownWaitsForCallsInFlight)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        std::atomic<bool> bad{false};
        std::atomic<int> started{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                ++started;
                // Enough rounds to keep calls in flight while shutdown runs, yet bounded, so a
                // thread ends even if it never sees the uninitialised code.
                for (int i = 0; i < 20000; ++i) {
                    unsigned int n = 0;
                    const qzmlReturn_t rc = qzmlDeviceGetCount(&n);
                    if (rc == QZML_ERROR_UNINITIALIZED)
                        break;
                    if (rc != QZML_SUCCESS || n == 0)
                        bad = true;
                }
            });
        // Waits until every thread is running, as otherwise shutdown could finish before the first
        // query and nothing would overlap.
        while (started < 4) {
        }
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
        for (auto &t : callers)
            t.join();
        EXPECT_FALSE(bad);
        EXPECT_EQ(apiCallers, 0u);
    });
}

TEST(Frame, ErrorStrings)
{
    const std::vector<std::pair<qzmlReturn_t, std::string>> table = {
        {0, "Success"},       {1, "Uninitialized"}, {2, "Invalid Argument"},
        {3, "N/A"},           {6, "N/A"},           {7, "Insufficient Size"},
        {12, "QZML Shared Library Not Found"},      {19, "In use by another client"},
        {20, "Insufficient Memory"},                {21, "Unknown Error"},
        {999, "Unknown Error"},                     {0xFFFFFFFFu, "Unknown Error"},
    };
    for (const auto &[code, text] : table)
        EXPECT_EQ(qzmlErrorString(code), text) << code;
    // Pins the lower limit between 2 and 3, and shows that large ids are refused too.
    EXPECT_EQ(IS_VALID_PID(2), 0);
    EXPECT_EQ(IS_VALID_PID(3), 1);
    EXPECT_EQ(IS_VALID_PID(999999), 0);
}
