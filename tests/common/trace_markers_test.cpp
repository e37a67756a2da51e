// Trace markers with and without tracefs. The runner gives each test a private mount
// namespace, so a test may mount and unmount tracefs freely; the trace buffer itself is the
// machine's, so a test reads back only the lines of its own process.
#include "gpuvis_trace.h"
#include "simctl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ctl = qzsim::ctl;

namespace {

// Each pass reads three fields of a mount entry, and getline swallows the options so that the next
// pass starts on a new entry. A path with tracefs mounted on it twice is returned twice.
std::vector<std::string> tracefsMounts()
{
    std::ifstream in("/proc/mounts");
    std::vector<std::string> points;
    std::string dev, point, type, rest;
    while (in >> dev >> point >> type && std::getline(in, rest))
        if (type == "tracefs")
            points.push_back(point);
    return points;
}

// A failed ASSERT leaves only this helper. Called from SetUp, it still counts as a fatal failure
// there, so gtest skips the test body.
void unmountTracefs()
{
    for (const std::string &p : tracefsMounts())
        ASSERT_EQ(umount2(p.c_str(), MNT_DETACH), 0) << p;
}

// The marker texts this process wrote, in order.
std::vector<std::string> ownMarkers(const std::string &dir)
{
    std::ifstream in(dir + "/trace");
    // A trace line names its writer as "task-1234 " by thread id, which equals getpid() only for
    // the main thread. Lines from other threads of this process are therefore dropped.
    const std::string tag = "-" + std::to_string(getpid()) + " ", mark = "tracing_mark_write: ";
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(mark);
        if (at != std::string::npos && line.find(tag) != std::string::npos)
            out.push_back(line.substr(at + mark.size()));
    }
    return out;
}

TEST(TraceMarkersFixed, FoundAtTheFixedMountPoint)
{
    // the runner mounts tracefs at /sys/kernel/tracing
    ASSERT_TRUE(ctl::active());
    EXPECT_STREQ(gpuvis_get_tracefs_dir(), "/sys/kernel/tracing");
    EXPECT_GE(gpuvis_trace_init(), 0);
    const std::string name = "fixed" + std::to_string(getpid());
    EXPECT_GT(util_gpuvis_begin(name.c_str()), 0);
    EXPECT_EQ(ownMarkers("/sys/kernel/tracing"), std::vector<std::string>{"qzfbc:" + name + " (begin_ctx=1)"});
}

// Each test starts with no tracefs mounted and calls mountPrivate() if it needs one.
class TraceMarkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ctl::active());
        unmountTracefs();
    }
    // tracefs at a mount point of its own, found through /proc/mounts
    std::string mountPrivate()
    {
        // mkdtemp fills in the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/qzfbc-tracefs.XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (!dir)
            return {};
        // Recorded before mounting, so TearDown removes the directory even when the mount fails.
        dir_ = dir;
        if (mount("nodev", dir, "tracefs", 0, nullptr) != 0)
            return {};
        return dir_;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            // Detaching works even while a marker descriptor is still open, and must come before
            // rmdir, which fails on a mount point.
            umount2(dir_.c_str(), MNT_DETACH);
            rmdir(dir_.c_str());
        }
    }
    std::string dir_;
};

TEST_F(TraceMarkers, WithoutTracefsNothingIsWritten)
{
    // A missing tracefs gives an empty string here, but a null pointer from the filename call.
    EXPECT_STREQ(gpuvis_get_tracefs_dir(), "");
    char buf[64];
    EXPECT_EQ(gpuvis_get_tracefs_filename(buf, sizeof(buf), "trace_marker"), nullptr);
    EXPECT_EQ(gpuvis_trace_init(), -1);
    EXPECT_EQ(util_gpuvis_begin("span"), -1);
    EXPECT_EQ(util_gpuvis_end(), -1);
    EXPECT_EQ(gpuvis_trace_begin_ctx_printf(3, "x%d", 1), -1);
}

TEST_F(TraceMarkers, NestedSpansCarryMatchingContextNumbers)
{
    const std::string dir = mountPrivate();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(gpuvis_get_tracefs_dir(), dir);
    char small[8];
    EXPECT_EQ(gpuvis_get_tracefs_filename(small, sizeof(small), "trace_marker"), nullptr); // does not fit
    const std::string outer = "outer" + std::to_string(getpid());
    EXPECT_GT(util_gpuvis_begin(outer.c_str()), 0);
    EXPECT_GT(util_gpuvis_begin("inner"), 0);
    // Runs while both outer spans are open, so a shared counter would give 3 here, not 1. The
    // return value is the marker's length, 32 characters.
    std::thread([] {
        EXPECT_EQ(util_gpuvis_begin("other-thread"), static_cast<int>(strlen("qzfbc:other-thread (begin_ctx=1)")));
        EXPECT_GT(util_gpuvis_end(), 0);
    }).join();
    // Spans close innermost first: context 2, then 1.
    EXPECT_GT(util_gpuvis_end(), 0);
    EXPECT_GT(util_gpuvis_end(), 0);
    // the other thread's lines carry its own id, and its span numbers start again at 1
    const std::vector<std::string> expected = {"qzfbc:" + outer + " (begin_ctx=1)", "qzfbc:inner (begin_ctx=2)",
                                               " (end_ctx=2)", " (end_ctx=1)"};
    EXPECT_EQ(ownMarkers(dir), expected);
}

TEST_F(TraceMarkers, LongMessagesKeepTheirSuffix)
{
    const std::string dir = mountPrivate();
    ASSERT_FALSE(dir.empty());
    const std::string message(2000, 'm');
    // The 2000 characters are cut to make room for the 14-character suffix: 1009 + 14 = 1023.
    EXPECT_EQ(gpuvis_trace_begin_ctx_printf(7, "%s", message.c_str()), 1023);
    const std::vector<std::string> got = ownMarkers(dir);
    ASSERT_EQ(got.size(), 1u);
    const std::string suffix = " (begin_ctx=7)";
    EXPECT_EQ(got[0], std::string(1023 - suffix.size(), 'm') + suffix);
    // an empty message still carries its suffix
    EXPECT_EQ(gpuvis_trace_end_ctx_printf(7, "%s", ""), static_cast<int>(strlen(" (end_ctx=7)")));
}

TEST_F(TraceMarkers, RacingThreadsOpenTheMarkerOnce)
{
    ASSERT_FALSE(mountPrivate().empty());
    std::vector<std::thread> threads;
    // -3 differs from the -1 of a failed init, so a slot left unwritten shows up. Each thread
    // writes only its own element, which needs no lock.
    std::vector<int> fds(16, -3);
    for (size_t i = 0; i < fds.size(); ++i)
        threads.emplace_back([&fds, i] { fds[i] = gpuvis_trace_init(); });
    for (auto &t : threads)
        t.join();
    for (int fd : fds)
        EXPECT_EQ(fd, fds[0]);
    // Equality alone would also hold if every call had returned -1.
    ASSERT_GE(fds[0], 0);
    int open = 0;
    DIR *d = opendir("/proc/self/fd");
    while (const dirent *e = readdir(d)) {
        char target[PATH_MAX] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the string is built from n. It fails for "." and "..",
        // which are skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).find("trace_marker") != std::string::npos)
            ++open;
    }
    closedir(d);
    EXPECT_EQ(open, 1);
}

} // namespace
