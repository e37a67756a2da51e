// Virtualisation mode, scheduler and reset entries on the default simulated boards.
#include <gtest/gtest.h>

#include "isolated.h"
#include "config_file_private.h"
#include "qzml.h"
#include "simctl.h"
#include "smi_run.h"
#include "virt_sched.h"

using namespace smitest;
namespace ctl = qzsim::ctl;

namespace {

// Drives the scheduler, virtualisation mode and hard reset calls on the board with index 1.
// Setters are checked on two sides: the raw bytes in the journal of driver writes, and the text of
// the configuration file. Getters are checked the other way round: setAttr plants a driver text,
// and the call must turn it into a number or an error. Tests that use a board run through
// runIsolated, with qzmlInit first and qzmlShutdown last; the arbiter register test is plain
// arithmetic and needs neither.
const std::string kBoard = "/sys/bus/pci/devices/0000:03:00.0"; // QZ2200-II, GPU 1
const std::string kTime = kBoard + "/krt410d_cfg/codec_sched_time";
const std::string kPolicy = kBoard + "/krt410d_cfg/codec_sched_policy";

// Works only between qzmlInit and qzmlShutdown. A failed lookup is recorded but does not stop the
// test, which then goes on with a null handle.
qzmlDevice_t board()
{
    qzmlDevice_t d = nullptr;
    EXPECT_EQ(qzmlDeviceGetHandleByIndex(1, &d), QZML_SUCCESS);
    return d;
}

// Returns the writes to one attribute in journal order with their zero bytes kept, so expected
// strings must be built with explicit lengths.
std::vector<std::string> writtenBytes(const std::string &path)
{
    std::vector<std::string> out;
    for (const auto &e : ctl::writes(path))
        out.push_back(e.bytes);
    return out;
}

} // namespace

TEST(Scheduler, IntervalReachesTheDriverWhole)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        // Cleared after the init so that only writes made by the calls below are compared.
        ctl::clearJournal();
        EXPECT_EQ(qzmlDeviceSetSchedulerInterval(board(), 16), QZML_SUCCESS);
        EXPECT_EQ(qzmlDeviceSetSchedulerInterval(board(), 1000), QZML_SUCCESS);
        EXPECT_EQ(qzmlDeviceSetSchedulerInterval(board(), 1001), QZML_SUCCESS); // the driver takes it, the file not
        EXPECT_EQ(qzmlDeviceSetSchedulerInterval(board(), 0), QZML_SUCCESS);
        // The text is followed by zeros up to four bytes, or by one terminator if it is longer: 16
        // takes 4 bytes, 1000 takes 5.
        EXPECT_EQ(writtenBytes(kTime), (std::vector<std::string>{std::string("16\0\0", 4), std::string("1000\0", 5),
                                                                 std::string("1001\0", 5), std::string("0\0\0\0", 4)}));
        // The file holds the last accepted value, here 0. The other two lines appear although this
        // test never set them.
        EXPECT_EQ(readFile(QZML_VIRT_CONFIG_FILE), "virt_mode = 1\ncodec_sched_policy = 0\nsched_sched_time = 0\n");

        // The getter also takes hexadecimal text: 0x20 is 32.
        ctl::setAttr(kTime, "0x20\n");
        int interval = 0;
        EXPECT_EQ(qzmlDeviceGetSchedulerInterval(board(), &interval), QZML_SUCCESS);
        EXPECT_EQ(interval, 32);
        EXPECT_EQ(qzmlDeviceGetSchedulerInterval(board(), nullptr), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

TEST(Scheduler, ModeChecksDriverAndFile)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        ctl::clearJournal();
        EXPECT_EQ(qzmlDeviceSetSchedulerMode(board(), QZML_GPU_SCHED_MAX), QZML_ERROR_INVALID_ARGUMENT);
        // A mode out of range must be refused before anything reaches the driver.
        EXPECT_TRUE(writtenBytes(kPolicy).empty());
        EXPECT_EQ(qzmlDeviceSetSchedulerMode(board(), QZML_GPU_SCHED_FIX), QZML_SUCCESS);
        EXPECT_FALSE(smitest::exists(QZML_VIRT_CONFIG_FILE)); // 0 lies outside the file's range
        EXPECT_EQ(qzmlDeviceSetSchedulerMode(board(), QZML_GPU_SCHED_PREEMPT), QZML_SUCCESS);
        // Unlike the interval, a mode goes out as its digit and one terminator, without padding to
        // four bytes.
        EXPECT_EQ(writtenBytes(kPolicy), (std::vector<std::string>{std::string("0\0", 2), std::string("1\0", 2)}));
        EXPECT_EQ(readFile(QZML_VIRT_CONFIG_FILE), "virt_mode = 1\ncodec_sched_policy = 1\nsched_sched_time = 16\n");

        ctl::setAttr(kPolicy, "7\n");
        qzmlGpuSchedulerMode_t mode = 0;
        EXPECT_EQ(qzmlDeviceGetSchedulerMode(board(), &mode), QZML_SUCCESS);
        EXPECT_EQ(mode, 7u);
        ctl::removeAttr(kPolicy);
        EXPECT_EQ(qzmlDeviceGetSchedulerMode(board(), &mode), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(qzmlDeviceSetSchedulerMode(board(), 1), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

// What the driver reports back is returned as it is, but only as a number that fits its field.
TEST(Scheduler, ReadBackIsANumberOfItsField)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        // The mode is an unsigned and the interval a signed 32-bit number. A number too large for
        // its field gives 999, since cutting would turn 4294967297 into 1 and 0x100000010 into 16.
        // Text without a number gives 2, and so does a negative mode.
        const struct {
            const std::string *attr;
            const char *text;
            qzmlReturn_t rc;
            long long value; // 77: left alone
        } cases[] = {
            {&kPolicy, "1\n", 0, 1},
            {&kPolicy, "4294967295\n", 0, 4294967295ll},
            {&kPolicy, "4294967297\n", 999, 77},
            {&kPolicy, "fixed\n", 2, 77},
            {&kPolicy, "-1\n", 2, 77},
            {&kPolicy, "\n", 2, 77},
            {&kTime, "-5\n", 0, -5},
            {&kTime, "0x7fffffff\n", 0, 0x7fffffff},
            {&kTime, "0x100000010\n", 999, 77},
            {&kTime, "-2147483649\n", 999, 77},
            {&kTime, "slice\n", 2, 77},
        };
        for (const auto &c : cases) {
            ctl::setAttr(*c.attr, c.text);
            long long value = 77;
            // The address of the path string, not its text, selects the getter for the row.
            if (c.attr == &kPolicy) {
                // The preset 77 shows whether a failed call left the caller's variable alone.
                qzmlGpuSchedulerMode_t mode = 77;
                EXPECT_EQ(qzmlDeviceGetSchedulerMode(board(), &mode), c.rc) << c.text;
                value = mode;
            } else {
                int interval = 77;
                EXPECT_EQ(qzmlDeviceGetSchedulerInterval(board(), &interval), c.rc) << c.text;
                value = interval;
            }
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

TEST(VirtualizationMode, ModesAndSetter)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        qzmlGpuVirtualizationMode_t mode = 99;
        EXPECT_EQ(qzmlDeviceGetVirtualizationMode(board(), &mode), QZML_SUCCESS);
        EXPECT_EQ(mode, 0u);
        ctl::setAttr(kBoard + "/krt410d_hwmon/vgpu_mode", "2\n");
        EXPECT_EQ(qzmlDeviceGetVirtualizationMode(board(), &mode), QZML_SUCCESS);
        // The instance count sits in the upper 16 bits and the mode in the lower ones: 2 << 16 | 3
        // is 0x20003.
        EXPECT_EQ(mode, 0x20003u);
        // a signed count; one beyond its 16 bits is refused, never cut into a small count
        const struct {
            const char *text;
            qzmlReturn_t rc;
            unsigned int mode;
        } counts[] = {{"65535\n", 0, 0xFFFF0003u}, {"-3\n", 0, 0},           {"0\n", 0, 0}, {"none\n", 0, 0},
                      {"65537\n", 999, 0},         {"0x100000002\n", 999, 0}};
        for (const auto &c : counts) {
            ctl::setAttr(kBoard + "/krt410d_hwmon/vgpu_mode", c.text);
            mode = 99;
            EXPECT_EQ(qzmlDeviceGetVirtualizationMode(board(), &mode), c.rc) << c.text;
            // Here a refused count sets the result to 0, replacing the preset 99, whereas the
            // scheduler getters leave theirs alone.
            EXPECT_EQ(mode, c.mode) << c.text;
        }
        ctl::setAttr(kBoard + "/krt410d_hwmon/vgpu_mode", "2\n");
        qzmlHostVgpuMode_t host = 42;
        EXPECT_EQ(qzmlDeviceGetHostVgpuMode(board(), &host), QZML_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(host, 42u);
        EXPECT_EQ(qzmlDeviceGetVirtualizationMode(nullptr, &mode), QZML_ERROR_INVALID_ARGUMENT);

        EXPECT_EQ(qzmlDeviceSetVirtualizationMode(board(), 2), QZML_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(qzmlDeviceSetVirtualizationMode(board(), 4), QZML_ERROR_UNKNOWN);
        // Neither refused mode may create the file; the accepted mode 1 below does, with the
        // scheduler lines filled in as well.
        EXPECT_FALSE(smitest::exists(QZML_VIRT_CONFIG_FILE));
        EXPECT_EQ(qzmlDeviceSetVirtualizationMode(board(), 1), QZML_SUCCESS);
        EXPECT_EQ(readFile(QZML_VIRT_CONFIG_FILE), "virt_mode = 1\ncodec_sched_policy = 0\nsched_sched_time = 16\n");
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

TEST(HardReset, NeverResets)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        ctl::clearJournal();
        EXPECT_EQ(qzmlDeviceHardReset(board()), QZML_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(qzmlDeviceHardReset(nullptr), QZML_ERROR_INVALID_ARGUMENT);
        // The handle is fetched while the process still has its rights, so the refusal below comes
        // from the reset itself and not from the lookup.
        qzmlDevice_t d = board();
        // Real, effective and saved ids all change, so the process cannot get its rights back and
        // nothing that needs them may follow.
        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
        EXPECT_EQ(qzmlDeviceHardReset(d), QZML_ERROR_NO_PERMISSION);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}

TEST(Scheduler, ArbiterRegister)
{
    // The results match the whole part of the base-2 logarithm of the product: 16 * 2 = 32 gives
    // 5, and 1024 * 1024 gives 20. A product that is negative, or too large for 32 bits such as
    // 65536 * 65536, gives 5. The last row stays just inside: 46340 * 46340 = 2,147,395,600 gives
    // 30.
    EXPECT_EQ(calArbiterRegByShedTime(16, 2), 5);
    EXPECT_EQ(calArbiterRegByShedTime(1024, 1024), 20);
    EXPECT_EQ(calArbiterRegByShedTime(65536, 65536), 5);
    EXPECT_EQ(calArbiterRegByShedTime(-3, 4), 5);
    EXPECT_EQ(calArbiterRegByShedTime(46340, 46340), 30);
}
