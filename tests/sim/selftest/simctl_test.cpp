// The helper library against the live simulation: what a library test does with it, and what it sees.
// Runs under `qzsim run` on the default boards, one process per test.
#include "simctl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ctl = qzsim::ctl;

namespace {

// This is the path through the bus link. The journal reports the resolved path under /sys/devices,
// as the first test checks.
const std::string kDev = "/sys/bus/pci/devices/0000:03:00.0";
const std::string kHwmon = kDev + "/krt410d_hwmon";
const std::string kCfg = kDev + "/krt410d_cfg";

// Result of one syscall sequence: errno of the first failing step, 0 when all succeeded.
int openErrno(const std::string& path, int flags)
{
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

int readErrno(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    char buf[64];
    // errno is saved before close, which could overwrite it.
    int err = ::read(fd, buf, sizeof buf) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

// Returns what write returned, so a short write shows as a smaller count with *err still 0. The
// string_view carries its length, which lets callers send embedded NUL bytes.
ssize_t writeBytes(const std::string& path, std::string_view bytes, int* err)
{
    *err = 0;
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0)
        *err = errno;
    ::close(fd);
    return n;
}

// A failure comes back as the errno in angle brackets, for example "<2>" for ENOENT on Linux, so a
// failed comparison shows the reason. A single read limits the result to 4096 bytes.
std::string readSys(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<" + std::to_string(errno) + ">";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n < 0 ? "<" + std::to_string(errno) + ">" : std::string(buf, static_cast<size_t>(n));
}

class SimCtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outside the simulation the fatal assertion stops the test before its body touches the
        // real /sys.
        ASSERT_TRUE(ctl::active()) << "run under qzsim";
        ctl::clearJournal();
    }
};

TEST_F(SimCtl, BackingChangesShowAtOnceWithoutJournalEntries)
{
    ctl::setAttr(kHwmon + "/usage_3d0", "42\n");
    EXPECT_EQ(readSys(kHwmon + "/usage_3d0"), "42\n");
    ctl::setAttr(kHwmon + "/usage_3d0", "(null)");
    EXPECT_EQ(readSys(kHwmon + "/usage_3d0"), "(null)");
    auto j = ctl::journalFor(kHwmon + "/usage_3d0");
    // Only the two readSys calls may appear: the setAttr calls change the backing store without
    // being journalled. ASSERT also guards the indexing below.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].op, 'R');
    EXPECT_EQ(j[0].path, "/sys/devices/pci0000:00/0000:03:00.0/krt410d_hwmon/usage_3d0");

    ctl::removeAttr(kHwmon + "/usage_3d0");
    EXPECT_EQ(openErrno(kHwmon + "/usage_3d0", O_RDONLY), ENOENT);
    ctl::setAttr(kHwmon + "/usage_3d0", "1\n");
    ctl::setMode(kHwmon + "/usage_3d0", 0200);
    EXPECT_EQ(openErrno(kHwmon + "/usage_3d0", O_RDONLY), EACCES);
}

TEST_F(SimCtl, InjectedFailuresHitOnlyTheirOperation)
{
    struct Case {
        qzsim::Failure failure;
        int open, read, write;
    };
    const Case cases[] = {
        {{.openErr = ENOENT}, ENOENT, ENOENT, ENOENT},
        {{.readErr = EIO}, 0, EIO, 0},
        {{.writeErr = EBUSY}, 0, 0, EBUSY},
        {{.readErr = EACCES, .writeErr = EINVAL}, 0, EACCES, EINVAL},
    };
    const std::string attr = kCfg + "/codec_sched_time";
    for (const auto& c : cases) {
        SCOPED_TRACE(qzsim::formatFailure(c.failure));
        // Each injection has to replace the one before it: the write-only case expects reads to
        // succeed right after a case that made them fail with EIO.
        ctl::injectFailure(attr, c.failure);
        EXPECT_EQ(openErrno(attr, O_RDWR), c.open);
        EXPECT_EQ(readErrno(attr), c.read);
        int err = 0;
        writeBytes(attr, "20", &err);
        EXPECT_EQ(err, c.write);
    }
    ctl::clearFailure(attr);
    EXPECT_EQ(readErrno(attr), 0);
}

// The libsysfs pattern: a short write, then the old value written back.
TEST_F(SimCtl, ShortWriteIsJournalledWithExactBytes)
{
    const std::string attr = kCfg + "/codec_sched_time";
    // times = 1 limits the failure to one write, so the restoring write of "16" further down goes
    // through whole.
    ctl::injectFailure(attr, {.shortWrite = 1, .times = 1});
    int err = 0;
    // The explicit length keeps the two NUL bytes, which a plain literal conversion would cut off.
    // One of the four bytes is accepted.
    EXPECT_EQ(writeBytes(attr, std::string_view("32\0\0", 4), &err), 1);
    // The short write must leave the stored value as it was.
    EXPECT_EQ(readSys(attr), "16\n");
    EXPECT_EQ(writeBytes(attr, "16", &err), 2);
    auto w = ctl::writes(attr);
    ASSERT_EQ(w.size(), 2u);
    // The journal holds all four bytes offered, not just the one accepted.
    EXPECT_EQ(w[0].bytes, std::string("32\0\0", 4));
    EXPECT_EQ(w[0].result, "short:1");
    EXPECT_EQ(w[1].bytes, "16");
    EXPECT_EQ(w[1].result, "ok");
}

TEST_F(SimCtl, HookRefusalStoresNothing)
{
    const std::string attr = kCfg + "/codec_sched_policy";
    int err = 0;
    EXPECT_EQ(writeBytes(attr, std::string_view("3\0", 2), &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(writeBytes(attr, std::string_view("2\0", 2), &err), 2);
    // The accepted "2" with its NUL reads back as "2" and a newline, so the stored text is
    // normalised and not a copy of the bytes written.
    EXPECT_EQ(ctl::attr(attr), "2\n");
    auto w = ctl::writes(attr);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].result, "EINVAL");
}

// One device reached through different links is one inode, as path comparisons by st_ino need.
TEST_F(SimCtl, LinksLeadToStableInodes)
{
    struct stat a {}, b {}, c {};
    ASSERT_EQ(::stat(kDev.c_str(), &a), 0);
    ASSERT_EQ(::stat("/sys/devices/pci0000:00/0000:03:00.0", &b), 0);
    ASSERT_EQ(::stat("/sys/class/drm/card0/device", &c), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    // Inode numbers are unique only within one filesystem, so st_dev has to match too.
    EXPECT_EQ(a.st_dev, c.st_dev);
    EXPECT_EQ(ctl::resolve(kDev + "/driver"), "/sys/bus/pci/drivers/krt410d");
    // A missing last component still resolves: the links before it are followed and the name is
    // appended.
    EXPECT_EQ(ctl::resolve(kDev + "/no_such_attr"), "/sys/devices/pci0000:00/0000:03:00.0/no_such_attr");
}

// What the run's programs send to syslog arrives complete and in order, also from another user.
TEST(SimSyslog, MessagesArriveInOrderAsLines)
{
    // The counts and indices below rely on starting from an empty log.
    ASSERT_EQ(ctl::syslogEntries().size(), 0u);
    openlog("simctl_test", LOG_PID, LOG_USER);
    for (int i = 0; i < 40; ++i)
        syslog(LOG_NOTICE, "message %d", i);
    // An embedded newline must not split the entry: it arrives as the octal escape #012, and the
    // trailing newline is dropped.
    syslog(LOG_ERR, "two\nlines\n");
    closelog();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "logger", "-t", "nobody_tag",
               "from nobody", nullptr);
        // Reached only if execlp fails. _exit keeps the forked child from running the parent's
        // exit handlers, and 127 fails the status check below.
        _exit(127);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);

    const auto entries = ctl::syslogEntries();
    // 40 numbered messages, one two-line message and one from the child.
    ASSERT_EQ(entries.size(), 42u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(entries[i].priority, LOG_USER | LOG_NOTICE);
        EXPECT_EQ(entries[i].ident, "simctl_test");
        EXPECT_EQ(entries[i].pid, getpid());
        EXPECT_EQ(entries[i].message, "message " + std::to_string(i));
    }
    EXPECT_EQ(entries[40].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(entries[40].message, "two#012lines");
    EXPECT_EQ(entries[41].ident, "nobody_tag");
    EXPECT_EQ(entries[41].message, "from nobody");
    // With a zero timeout the entry must already be there; the next call has to give up after 100
    // ms.
    EXPECT_TRUE(ctl::waitForSyslog("nobody_tag", "from nobody", std::chrono::milliseconds(0)));
    EXPECT_FALSE(ctl::waitForSyslog("nobody_tag", "never sent", std::chrono::milliseconds(100)));
}

} // namespace
