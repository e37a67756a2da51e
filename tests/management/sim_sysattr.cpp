// Attribute reads and writes through the simulated board's sysfs store.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qz_vendor.h"
#include "qzml_internal.h"
#include "simctl.h"
#include "sysattr.h"

namespace ctl = qzsim::ctl;

namespace {

const std::string kBase = "/sys/bus/pci/devices/0000:03:00.0";
const std::string kHwmon = kBase + "/krt410d_hwmon/";
const std::string kCfg = kBase + "/krt410d_cfg/";

class SysAttr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ctl::active());
        globals.chipSelector = 0;
        ctl::clearJournal();
    }
};

} // namespace

TEST_F(SysAttr, Reads)
{
    struct Case {
        const char *content;
        unsigned int len;
        qzmlReturn_t rc;
        const char *text;
    };
    const Case cases[] = {
        {"42\n", 16, 0, "42"},
        {"42", 16, 0, "42"},
        {"(null)\n", 16, 6, "(null)"},
        {"", 16, 0, ""},
        {"\n", 16, 0, ""},
        {"abcdefgh\n", 9, 0, "abcdefgh"},  // the newline is the cut ninth character
        {"abcdefgh\n", 5, 0, "abcd"},      // cut before the newline: nothing removed
        {"ab\n\n", 16, 0, "ab\n"},         // only one newline goes
    };
    for (const Case &c : cases) {
        ctl::setAttr(kHwmon + "probe", c.content);
        char buf[32] = "untouched";
        EXPECT_EQ(osGetHwmonAttr(kBase.c_str(), "probe", buf, c.len), c.rc) << c.content;
        EXPECT_EQ(std::string(buf), c.text) << c.content;
    }
}

TEST_F(SysAttr, ReadFailures)
{
    char buf[16];
    EXPECT_EQ(osGetHwmonAttr(kBase.c_str(), "no_such_attribute", buf, sizeof buf), QZML_ERROR_NOT_FOUND);

    ctl::setAttr(kHwmon + "probe", "5\n");
    ctl::setMode(kHwmon + "probe", 0200);
    EXPECT_EQ(osGetHwmonAttr(kBase.c_str(), "probe", buf, sizeof buf), QZML_ERROR_UNKNOWN);

    ctl::setMode(kHwmon + "probe", 0444);
    qzsim::Failure eio;
    eio.readErr = EIO;
    ctl::injectFailure(kHwmon + "probe", eio);
    EXPECT_EQ(osGetHwmonAttr(kBase.c_str(), "probe", buf, sizeof buf), QZML_ERROR_UNKNOWN);
    ctl::clearFailure(kHwmon + "probe");
    EXPECT_EQ(osGetHwmonAttr(kBase.c_str(), "probe", buf, sizeof buf), QZML_SUCCESS);

    // A path libsysfs would have to cut is refused before anything is touched.
    const std::string longBase = kBase + "/" + std::string(240, 'x');
    ctl::clearJournal();
    EXPECT_EQ(osGetSysAttr((longBase + "/a").c_str(), buf, sizeof buf), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(osSetSysAttr((longBase + "/a").c_str(), "1", 1), QZML_ERROR_NOT_FOUND);
    EXPECT_TRUE(ctl::journal().empty());
}

TEST_F(SysAttr, Numbers)
{
    struct Case {
        const char *content;
        qzmlReturn_t rc;
        unsigned long long value;
    };
    const Case cases[] = {
        {"42\n", 0, 42},
        {"0x1f\n", 0, 31},
        {"010\n", 0, 8},
        {"7 percent\n", 0, 7},
        {"\n", 2, 1234},
        {"-3\n", 2, 1234},
        {" 5\n", 2, 1234},
        {"(null)\n", 6, 1234},
        {"18446744073709551615\n", 0, 18446744073709551615ull},
        {"0xffffffffffffffff\n", 0, ~0ull},
        // beyond 64 bits, or longer than any 64-bit number: out of range, never saturated or cut
        {"18446744073709551617\n", 999, 1234},
        {"0x10000000000000000\n", 999, 1234},
        {"0000000000000000000000000000000000042\n", 999, 1234},
        {"123456789012345678\n", 0, 123456789012345678ull},
    };
    for (const Case &c : cases) {
        ctl::setAttr(kHwmon + "usage_probe", c.content);
        unsigned long long v = 1234;
        EXPECT_EQ(osGetUtilizationLinux(kBase.c_str(), "usage_probe", &v), c.rc) << c.content;
        EXPECT_EQ(v, c.value) << c.content;
    }
}

// Signed fields take a leading minus; each field's bounds decide, before anything is narrowed.
TEST_F(SysAttr, BoundedNumbers)
{
    struct Case {
        const char *content;
        long long min, max;
        qzmlReturn_t rc;
        long long value;
    };
    const Case cases[] = {
        {"-250\n", INT32_MIN, INT32_MAX, 0, -250},
        {"-0x10\n", INT32_MIN, INT32_MAX, 0, -16},
        {"-2147483648\n", INT32_MIN, INT32_MAX, 0, INT32_MIN},
        {"-2147483649\n", INT32_MIN, INT32_MAX, 999, 7},
        {"2147483648\n", INT32_MIN, INT32_MAX, 999, 7},
        {"0xffffffff\n", INT32_MIN, INT32_MAX, 999, 7},
        {"-18446744073709551617\n", INT32_MIN, INT32_MAX, 999, 7},
        {"-\n", INT32_MIN, INT32_MAX, 2, 7},
        {"--5\n", INT32_MIN, INT32_MAX, 2, 7},
        {"- 5\n", INT32_MIN, INT32_MAX, 2, 7},
        {"-5\n", 0, UINT32_MAX, 2, 7}, // unsigned fields take no minus
        {"4294967295\n", 0, UINT32_MAX, 0, 4294967295ll},
        {"4294967296\n", 0, UINT32_MAX, 999, 7},
        {"65536\n", LLONG_MIN, 0xFFFF, 999, 7},
    };
    for (const Case &c : cases) {
        ctl::setAttr(kHwmon + "probe", c.content);
        long long v = 7;
        EXPECT_EQ(osGetHwmonNumber(kBase.c_str(), "probe", c.min, c.max, &v), c.rc) << c.content;
        EXPECT_EQ(v, c.value) << c.content;
    }
}

TEST_F(SysAttr, ClockRounding)
{
    const std::vector<std::pair<const char *, unsigned int>> cases = {
        {"0", 0},           {"1", 50000},
        {"50000", 50000},   {"1299999", 1300000},
        {"933000", 950000}, {"4294950000", 4294950000u}, // the largest reading whose rounded value fits
    };
    qzmlDeviceRecord_t dev{};
    snprintf(dev.sysfsPath, sizeof dev.sysfsPath, "%s", kBase.c_str());
    for (const auto &[text, want] : cases) {
        ctl::setAttr(kHwmon + "kfreq_3d", text);
        ctl::setAttr(kHwmon + "max_freq_3d", text);
        unsigned int cur = 7, max = 7;
        EXPECT_EQ(osGetClockCurFreq(&dev, "3d", &cur), QZML_SUCCESS);
        EXPECT_EQ(osGetClockMaxFreq(&dev, "3d", &max), QZML_SUCCESS);
        EXPECT_EQ(cur, want) << text;
        EXPECT_EQ(max, want) << text;
    }
    unsigned int f = 7;
    EXPECT_EQ(osGetClockFreqLinux(kBase.c_str(), "nonode", "kfreq", &f), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(f, 7u);
    // rounded beyond 32 bits, or beyond them already: refused, not wrapped to a small clock
    for (const char *text : {"4294950001", "4294967295", "0xffffffffffffffff", "18446744073709551617"}) {
        ctl::setAttr(kHwmon + "kfreq_3d", text);
        EXPECT_EQ(osGetClockCurFreq(&dev, "3d", &f), QZML_ERROR_UNKNOWN) << text;
        EXPECT_EQ(f, 7u) << text;
    }
}

TEST_F(SysAttr, Writes)
{
    const std::string policy = kCfg + "codec_sched_policy";
    ctl::setAttr(policy, "0\n");
    ctl::setMode(policy, 0644);

    // a value with its terminator, as the scheduler setter writes it
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "2", 2), QZML_SUCCESS);
    auto w = ctl::writes(policy);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, std::string("2\0", 2));
    EXPECT_EQ(ctl::attr(policy), "2\n");

    // the value it already shows: libsysfs does not write again
    ctl::clearJournal();
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "2\n", 2), QZML_SUCCESS);
    EXPECT_TRUE(ctl::writes(policy).empty());

    // the driver refuses a value: nothing changes
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "7", 1), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(ctl::attr(policy), "2\n");

    // a short write is undone by libsysfs and reported as a failure
    qzsim::Failure shortWrite;
    shortWrite.shortWrite = 0;
    shortWrite.times = 1;
    ctl::injectFailure(policy, shortWrite);
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "1", 1), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(ctl::attr(policy), "2\n");

    // a write-only attribute that takes fewer bytes did not take the value
    ctl::setMode(policy, 0200);
    ctl::injectFailure(policy, shortWrite);
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "12", 2), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(ctl::attr(policy), "2\n");
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "1", 1), QZML_SUCCESS);
    EXPECT_EQ(ctl::attr(policy), "1\n");

    // not writable by its owner, or missing
    ctl::setMode(policy, 0444);
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "codec_sched_policy", "1", 1), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(osSetHwcfgAttr(kBase.c_str(), "no_such_setting", "1", 1), QZML_ERROR_NOT_FOUND);
}

// The krt410 names belong to a QZ5500 board's own directory only; any other base, a board's or
// a virtual function's, keeps the krt410d names whatever else the machine holds.
TEST_F(SysAttr, Qz5500DirectoriesFollowTheBoardOfTheBase)
{
    const std::string qz5500 = kBase + "/krt410_hwmon/";
    ctl::addDir(kBase + "/krt410_hwmon");
    ctl::setAttr(qz5500 + "usage_3d", "61\n");
    ctl::setAttr(kHwmon + "usage_3d", "12\n");
    const qzmlGlobals_t saved = globals;
    globals.deviceCount = 2;
    globals.devices[0].pciDeviceId = (uint32_t)QZ_PCI_VENDOR_ID << 16 | 0x5600;
    snprintf(globals.devices[0].sysfsPath, sizeof globals.devices[0].sysfsPath, "/sys/devices/elsewhere");
    globals.devices[1].pciDeviceId = (uint32_t)QZ_PCI_VENDOR_ID << 16 | 0x5600;
    snprintf(globals.devices[1].sysfsPath, sizeof globals.devices[1].sysfsPath, "%s", kBase.c_str());
    globals.chipSelector = QZ_QZ5500_IDENTITY; // another board's brand query

    unsigned long long v = 0;
    EXPECT_EQ(osGetUtilizationLinux(kBase.c_str(), "usage_3d", &v), QZML_SUCCESS);
    EXPECT_EQ(v, 12u);
    char buf[16];
    EXPECT_EQ(osGetHwcfgAttr(kBase.c_str(), "codec_sched_time", buf, sizeof buf), QZML_SUCCESS);

    globals.devices[1].pciDeviceId = QZ_QZ5500_IDENTITY;
    EXPECT_EQ(osGetUtilizationLinux(kBase.c_str(), "usage_3d", &v), QZML_SUCCESS);
    EXPECT_EQ(v, 61u);
    ctl::clearJournal();
    EXPECT_EQ(osGetHwcfgAttr(kBase.c_str(), "codec_sched_time", buf, sizeof buf), QZML_ERROR_UNKNOWN);
    EXPECT_TRUE(ctl::journal().empty());
    globals = saved;
}
