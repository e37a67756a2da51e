// The real libsysfs against the simulation: the access paths the management library relies on.
// Runs under `qzsim run` (default boards, or the vGPU host board for the mdev bus).
#include "simctl.h"

#include <gtest/gtest.h>

extern "C" {
#include <sysfs/libsysfs.h>
}

#include <cerrno>
#include <memory>
#include <string>

namespace ctl = qzsim::ctl;

namespace {

const std::string kTime = "/sys/bus/pci/devices/0000:03:00.0/krt410d_cfg/codec_sched_time";

struct AttrCloser {
    void operator()(sysfs_attribute* a) const { sysfs_close_attribute(a); }
};
using Attr = std::unique_ptr<sysfs_attribute, AttrCloser>;

Attr open(const std::string& path)
{
    return Attr(sysfs_open_attribute(path.c_str()));
}

int write(const std::string& path, std::string_view bytes)
{
    Attr a = open(path);
    return a ? sysfs_write_attribute(a.get(), bytes.data(), bytes.size()) : -2;
}

class LibSysfs : public ::testing::Test {
protected:
    void SetUp() override { ctl::clearJournal(); }
};

TEST_F(LibSysfs, WriteReplacesAndIdenticalWritesAreSkipped)
{
    ASSERT_EQ(write(kTime, "5"), 0);
    EXPECT_EQ(ctl::attr(kTime), "5\n");
    ASSERT_EQ(write(kTime, "5\n"), 0);  // the same bytes as shown: libsysfs does not write
    auto w = ctl::writes(kTime);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, "5");
}

// After a short write libsysfs writes the old value back; the journal shows both.
TEST_F(LibSysfs, ShortWriteIsUndoneByTheLibrary)
{
    ctl::injectFailure(kTime, {.shortWrite = 1, .times = 1});
    EXPECT_EQ(write(kTime, std::string_view("32\0\0", 4)), -1);
    EXPECT_EQ(ctl::attr(kTime), "16\n");
    auto w = ctl::writes(kTime);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].result, "short:1");
    EXPECT_EQ(w[1].bytes, "16\n");
}

TEST_F(LibSysfs, ModeBitsAndInjectedErrorsReachTheCaller)
{
    const std::string serial = "/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon/serial";
    EXPECT_EQ(write(serial, "X"), -1);  // 0444
    ctl::setMode(serial, 0200);
    Attr a = open(serial);
    ASSERT_TRUE(a);
    EXPECT_NE(sysfs_read_attribute(a.get()), 0);
    EXPECT_EQ(write(kTime.substr(0, kTime.rfind('/')) + "/codec_sched_policy", "7"), -1);  // hook: EINVAL
    ctl::injectFailure(kTime, {.writeErr = EBUSY});
    errno = 0;
    EXPECT_EQ(write(kTime, "9"), -1);
    EXPECT_EQ(errno, EBUSY);
}

// libsysfs finds /sys through /proc/mounts; the mdev bus and the VF parents come from the tree.
TEST_F(LibSysfs, MdevBusIsFoundOverTheRealSysfs)
{
    char mnt[SYSFS_PATH_MAX];
    ASSERT_EQ(sysfs_get_mnt_path(mnt, sizeof mnt), 0);
    EXPECT_STREQ(mnt, "/sys");
    sysfs_bus* bus = sysfs_open_bus("mdev");
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(sysfs_get_bus_devices(bus), nullptr);  // no instance yet
    sysfs_close_bus(bus);
}

} // namespace
