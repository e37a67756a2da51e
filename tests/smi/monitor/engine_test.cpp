// The monitoring engine on simulated boards, through its own entry points. Every case runs in a
// fresh child: the row counters, violation state and quit flag are process-wide.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quit.h"
#include "util.h"
#include "handler.h"
#include "isolated.h"
#include "log_query.h"
#include "qzml.h"
#include "report_writer.h"
#include "simctl.h"
#include "smi_options.h"
#include "threads.h"

namespace {

namespace ctl = qzsim::ctl;

void noUsage(SmiOptionParser *, int) {}
void noHelp(SmiOptionParser *) {}

// argv holds pointers into the strings of words, so words must stay unchanged as long as the
// options are in use. The destructor frees only the options; a handler belongs to run() or its
// caller.
struct Engine {
    std::vector<std::string> words{"dmon"};
    std::vector<char *> argv;
    SmiOptions *o = nullptr;
    Engine(int mode, const char *letters, std::vector<uint32_t> gpus, uint32_t count)
    {
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The count of 1 passes just the program word, so there are no switches to read. Mode,
        // delay, count, devices and metrics are set directly on the result instead.
        o = smiOptionsCreate(1, argv.data(), kDmonOptions, 7, noUsage, noHelp);
        o->mode = mode;
        o->delay = 1;
        o->count = count;
        for (uint32_t g : gpus)
            smiOptionsAddDevice(o, g);
        EXPECT_EQ(smiParseMetricSelection(o, letters, mode), 0);
    }
    ~Engine() { smiOptionsDestroy(o); }
    // Returns the result of monitorHandlerRun, or -100 when no handler could be made. With out
    // set, the handler is passed on and the caller must destroy it; otherwise it is destroyed
    // here. On -100, out is left untouched.
    int run(MonitorHandler **out = nullptr)
    {
        MonitorHandler *h = monitorHandlerInit(o);
        EXPECT_NE(h, nullptr);
        if (!h)
            return -100;
        const int rc = monitorHandlerRun(h);
        if (out)
            *out = h;
        else
            monitorHandlerDestroy(h);
        return rc;
    }
};

// Called inside a child, getpid() gives that child's number, so cases running side by side do not
// share a file.
std::string tempPath(const char *name)
{
    return std::string("/tmp/") + name + "." + std::to_string(getpid());
}

// The run has to sit between createLog() and cleanup(), and the file is read only after cleanup().
// It is removed before returning, so the text is the sole result left.
std::string captureRun(Engine &e, int *rc)
{
    const std::string out = tempPath("dmon");
    createLog(out.c_str());
    *rc = e.run();
    cleanup();
    std::string text = qztest::readFile(out);
    unlink(out.c_str());
    return text;
}

// The first column is 5 characters wide and every further one 6, which the rows below must match,
// blanks included. The letter p gives pwr and gtemp, u the other five.
const char *kHeaderPu = "# gpu   pwr gtemp    3d    2d   mem   enc   dec\n"
                        "# Idx     W     C     %     %     %     %     %\n";

// A count of 2 means two cycles, not two rows: each cycle prints one row per board in the order
// given, which makes four rows under a single header.
TEST(Engine, DmonRowsWithHeaderForTwoBoards)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        Engine e(kModeDmon, "pu", {0, 1}, 2);
        int rc = -1;
        const std::string text = captureRun(e, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text, std::string(kHeaderPu) + "    0    58    61    63    12    37    41    28\n"
                                                 "    1    21    46    17     4    14     0     9\n"
                                                 "    0    58    61    63    12    37    41    28\n"
                                                 "    1    21    46    17     4    14     0     9\n")
            << text;
        qzmlShutdown();
    });
}

TEST(Engine, FailingQueriesPrintADash)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        // No PCIe throughput on these boards; a temperature that cannot be read.
        ctl::injectFailure("/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon/temperature", {.readErr = EIO});
        // Power still reads 21 here, so one failed query costs only its own column, and the run as
        // a whole still returns 0.
        Engine e(kModeDmon, "pt", {1}, 1);
        int rc = -1;
        const std::string text = captureRun(e, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text, "# gpu   pwr gtemp rxpci txpci\n"
                        "# Idx     W     C  MB/s  MB/s\n"
                        "    1    21     -     -     -\n")
            << text;
        qzmlShutdown();
    });
}

// With this system's thresholds (all 0) tviol is 1 at any temperature, below 0 degrees too.
TEST(Engine, ThermalViolationIsOneAtAnyTemperature)
{
    // Each temperature gets its own child, as the violation state would otherwise carry over from
    // one value to the next. The attribute is set before qzmlInit() so that it holds from the
    // start.
    for (const char *temperature : {"-5\n", "0\n", "85\n"}) {
        qztest::runIsolated([temperature] {
            ctl::setAttr("/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon/temperature", temperature);
            ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
            Engine e(kModeDmon, "v", {1}, 2);
            int rc = -1;
            const std::string text = captureRun(e, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(text, "# gpu pviol tviol\n# Idx     %  bool\n    1     0     1\n    1     0     1\n")
                << temperature;
            qzmlShutdown();
        });
    }
}

TEST(Engine, SignalStopsAnEndlessRun)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        // Without the handler in place first, SIGINT would take its default action and end the
        // child before anything could be checked.
        ASSERT_EQ(installControlHandler(), 0);
        // At one cycle a second this count would take over a century, so within the test only the
        // signal can end the run.
        Engine e(kModeDmon, "c", {0}, 0xFFFFFFFFu);
        std::thread signaller([] {
            sleepMs(1500);
            kill(getpid(), SIGINT);
        });
        int rc = -1;
        const auto start = time(nullptr);
        const std::string text = captureRun(e, &rc);
        signaller.join();
        EXPECT_EQ(rc, 0);
        // The signal comes after 1.5 seconds; the rest of the 6 is slack for the cycle in progress
        // and for time() counting whole seconds.
        EXPECT_LE(time(nullptr) - start, 6);
        // Three line ends are the two header lines and at least one row, so the run did print
        // before it was stopped.
        EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3) << text;
        qzmlShutdown();
    });
}

// Day D for the opening and two cycles, the next day after.
int clockCalls = 0;
// The counter makes the date depend on how often the engine asks. Calls 1 to 3 see 28 February and
// call 4 onwards sees the 29th, which exists because 2024 is a leap year. An extra clock call in
// the engine would shift the change of file.
void fakeClock(zkosLocalTime *t)
{
    *t = zkosLocalTime{};
    t->year = 2024;
    t->month = 2;
    t->day = clockCalls++ < 3 ? 28 : 29;
}

struct Replayed {
    std::vector<std::vector<double>> perGpu; // values in packet order, metrics flattened
};

// Reads a log back through the query thread and the store, taking samples in the order cycle, GPU,
// metric. Two samples of two GPUs with four metrics give 16 values. The letters must include p,
// because the check for the end asks for "pwr" by name.
std::vector<double> replay(const std::string &file, std::vector<uint32_t> gpus, const char *letters, int samples)
{
    Engine e(kModeReplay, letters, gpus, 0);
    DeviceStats *store = deviceStatsInit(e.o->devices, e.o->metrics, 1, kModeReplay);
    LogQuery *q = logQueryCreate(store, file.c_str(), 0, 0);
    EXPECT_NE(q, nullptr);
    std::vector<double> values;
    if (!q)
        return values;
    EXPECT_EQ(threadStart(&q->base), 0);
    for (int n = 0; n < samples; ++n)
        for (uint32_t g : gpus)
            for (uint64_t m = 0; m < e.o->metrics->count; ++m) {
                DeviceStatsSample s{};
                EXPECT_EQ(deviceStatsGetFirstEntry(store, g, vectorAt<MetricPair>(e.o->metrics, m)->name, 0, &s), 0);
                values.push_back(s.value);
            }
    // The join is repeated until it returns 0. After that no sample can be added any more, so the
    // -5 below proves that the log held no more than was asked for.
    while (threadJoin(&q->base, 1000) != 0) {
    }
    DeviceStatsSample s{};
    EXPECT_EQ(deviceStatsGetFirstEntry(store, gpus[0], "pwr", 0, &s), -5); // nothing more
    // The query was created on the store, so it is destroyed first.
    threadDestroy(&q->base);
    deviceStatsDestroy(store);
    return values;
}

TEST(Engine, DaemonLogAcrossADayChangeReadsBackIntoTheStore)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        const std::string dir = tempPath("xwstats");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // Set before monitorHandlerInit(), because opening the first log already uses up one of
        // the three calls that give the 28th.
        monitorSetLocalTimeSource(fakeClock);
        Engine e(kModeDaemon, "pc", {0, 1}, 0);
        e.o->path = strdup(dir.c_str());
        e.o->join = strdup("node7");
        MonitorHandler *h = monitorHandlerInit(e.o);
        ASSERT_NE(h, nullptr);
        // Replaces the count of 0 from the options: four cycles, two before the change of day and
        // two after.
        ASSERT_EQ(monitorHandlerSetCount(h, 4), 0);
        ASSERT_EQ(monitorHandlerRun(h), 0);
        monitorHandlerDestroy(h);
        monitorSetLocalTimeSource(nullptr);
        // pwr, gtemp, mclk, pclk of both boards, two cycles in each day's file.
        const std::vector<double> one = {58, 61, 1000, 1250}; // the QZ5600 board
        const std::vector<double> two = {21, 46, 950, 800};   // the QZ2200-II
        std::vector<double> want;
        for (int n = 0; n < 2; ++n) {
            want.insert(want.end(), one.begin(), one.end());
            want.insert(want.end(), two.begin(), two.end());
        }
        // The file name is made of the day and the join text. Each file must replay on its own, so
        // the second cannot depend on anything written only to the first.
        EXPECT_EQ(replay(dir + "/xwstats-20240228-node7", {0, 1}, "pc", 2), want);
        EXPECT_EQ(replay(dir + "/xwstats-20240229-node7", {0, 1}, "pc", 2), want);
        LogDeviceScan scan{0, 0, {}};
        ASSERT_EQ(logQueryUtilGetDevicesInLog((dir + "/xwstats-20240229-node7").c_str(), &scan), 0);
        // Both boards are marked and the third slot is not, which adds up to 2.
        EXPECT_EQ(scan.marks[0] + scan.marks[1] + scan.marks[2], 2);
        std::system(("rm -rf " + dir).c_str());
        qzmlShutdown();
    });
}

void fixedDay(zkosLocalTime *t)
{
    *t = zkosLocalTime{};
    t->year = 2024;
    t->month = 3;
    t->day = 1;
}

// A day's log that is damaged stays as it was; the day goes on in a file beside it.
TEST(Engine, DaemonLogBesideADamagedOne)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        const std::string dir = tempPath("xwstats");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string damaged = dir + "/xwstats-20240301";
        // The text starts with 0x78787878 instead of the log's cookie, so the file cannot be taken
        // for a packet log and resumed.
        const std::string text = std::string(40000, 'x');
        qztest::writeFile(damaged, text);
        monitorSetLocalTimeSource(fixedDay);
        Engine e(kModeDaemon, "p", {1}, 0);
        e.o->path = strdup(dir.c_str());
        MonitorHandler *h = monitorHandlerInit(e.o);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(monitorHandlerSetCount(h, 2), 0);
        ASSERT_EQ(monitorHandlerRun(h), 0);
        monitorHandlerDestroy(h);
        monitorSetLocalTimeSource(nullptr);
        EXPECT_EQ(qztest::readFile(damaged), text);
        // The new file has the same name with ".1" added. One board with two metrics over two
        // cycles gives four values.
        EXPECT_EQ(replay(damaged + ".1", {1}, "p", 2), (std::vector<double>{21, 46, 21, 46}));
        std::system(("rm -rf " + dir).c_str());
        qzmlShutdown();
    });
}

} // namespace
