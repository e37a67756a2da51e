// qz-smi vgpu on two simulated vGPU hosts and a board without virtualisation: start checks, option
// checks, the tables and reports, and the loops. Every case is its own run of the program.
#include <gtest/gtest.h>

#include "simctl.h"
#include "smi_run.h"
#include "vgpu_hosts.h"

namespace ctl = qzsim::ctl;
using namespace smitest;

namespace {

std::string golden(const std::string &name)
{
    return readFile(std::string(QZSMI_VGPU_GOLDEN) + "/" + name);
}

// The summary's first line is the time of the run.
std::string maskTime(std::string out)
{
    const size_t end = out.find('\n');
    if (end == 31)
        out.replace(0, end, "TIME                           ");
    return out;
}

RunOptions signalOn(const std::string &output, size_t count = 1)
{
    RunOptions o;
    o.signalOnOutput = output;
    o.signalOnCount = count;
    o.signalDelayMs = 100;
    return o;
}

Result vgpu(std::vector<std::string> args, const RunOptions &opts = {})
{
    args.insert(args.begin(), "vgpu");
    return runSmi(args, opts);
}

TEST(VgpuStart, ChecksComeFirst)
{
    const Result nobody = vgpu({"-h"}, [] {
        RunOptions o;
        o.asNobody = true;
        return o;
    }());
    EXPECT_EQ(nobody.status, 4);
    EXPECT_EQ(nobody.out, "Only root user can use vgpu subcommand!\n");

    // -h wins over every other argument, unknown ones included.
    const Result help = vgpu({"-q", "nonsense", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, golden("help.txt"));

    const Result accounted = vgpu({"--query-accounted-apps=pid"});
    EXPECT_EQ(accounted.status, 0);
    EXPECT_EQ(accounted.out, "");
}

// Options in the order they are checked; the change options refuse bad numbers before any board
// is touched.
TEST(VgpuStart, OptionTable)
{
    const std::string loop =
        "Provided [-l(sec) | --loop(sec)=] value is incorrect. Loop frequency must be between 1 and 10.\n\n";
    const std::vector<Case> cases = {
        {{"vgpu", "-i"}, 2, "Option \"-i\" is missing its value.\n"},
        {{"vgpu", "-i", "-q"}, 2, "Option \"-i\" is missing its value.\n"},
        {{"vgpu", "--verbose", "stray"}, 2, "Option \"stray\" is not recognized.\n"},
        {{"vgpu", "-s", "--verbose", "--query-accounted-apps=pid"},
         2,
         "Option \"--query-accounted-apps=pid\" is not recognized.\n"},
        {{"vgpu", "--loop=5"}, 2, "Option \"--loop=5\" is not recognized.\n"},
        {{"vgpu", "-i", "2", "-q"}, 6, "Not supported devices in vGPU mode\n"},
        {{"vgpu", "-l", "0"}, 2, loop},
        {{"vgpu", "-l", "11"}, 2, loop},
        // would wrap to 1000 ms and to a negative interval when multiplied first
        {{"vgpu", "-l", "4294967297"}, 2, loop},
        {{"vgpu", "-u", "-l", "2147484"}, 2, loop},
        {{"vgpu", "-c", "-x"}, 2, "Should specify the vgpu type:1/2/4/8 \n\n"},
        {{"vgpu", "-c", "8"}, 2, "Unknown vgpu type: 8 \n\n"},
        {{"vgpu", "-c", "0"}, 2, "Unknown vgpu type: 0 \n\n"},
        {{"vgpu", "-c", "4294967297"}, 2, "Unknown vgpu type: 4294967297 \n\n"},
        {{"vgpu", "-sm", "4294967296"}, 2, "Failed to set schedule mode\n\n"},
        {{"vgpu", "-sm", "2"}, 2, "Failed to set schedule mode\n\n"},
        {{"vgpu", "-si", "4"}, 2, "Failed to set schedule interval\n\n"},
        {{"vgpu", "-si", "32"}, 2, "Failed to set schedule interval\n\n"},
        {{"vgpu", "-si", "4294967301"}, 2, "Failed to set schedule interval\n\n"},
        {{"vgpu", "-hd"}, 2, "Invalid input\n"},
        {{"vgpu", "-hd", "0000:0a:00.2="}, 2, "Invalid input\n"},
        {{"vgpu", "-hd", "0000:0a:00.2=5x"}, 2, "Invalid input\n"},
        {{"vgpu", "-hd", "0000:0a:00.2=-1"}, 2, "Invalid input\n"},
        {{"vgpu", "-hd", "0000:0a:00.2=0x100000000"}, 2, "Invalid input\n"},
        {{"vgpu", "-r", "-x"}, 2, "Invalid input\n"},
        {{"vgpu", "-rm", "0000:07:00.0"}, 2, "Pf device not found(0000:07:00.0)\nFailed to remove vgpu\n\n"},
        // one hex number only: no owner, whatever the unread bus would have been
        {{"vgpu", "-rm", "a"}, 2, "Pf device not found(a)\nFailed to remove vgpu\n\n"},
        {{"vgpu", "-r", "0000:07:00.1"}, 6, "Failed to reset vgpu\n\n"},
        {{"vgpu", "-hd", "=3"}, 6, "Failed to set vgpu heads\n\n"},
    };
    ctl::clearJournal();
    expectCases(cases);
    for (const auto &e : ctl::journal())
        EXPECT_NE(e.op, 'W') << e.path;
}

// The default boards: no virtualisation module.
TEST(NoHost, HelpNeedsTheModule)
{
    const Result r = vgpu({"-h"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Please load gpu virtualization driver first!\n");
}

class VgpuTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Instances 1 and 2 belong to vm1, instance 3 to vm2, both with their guest driver running.
        guests_.push_back(ctl::startGuest(
            {"qemu-system-aarch64", "-name", "guest=vm1", "-device", std::string("vfio-pci,host=") + kVfA1}));
        guests_.push_back(ctl::startGuest(
            {"qemu-system-aarch64", "-name", "guest=vm2", "-device", std::string("vfio-pci,host=") + kVfA2}));
        for (const auto &[name, value] : {std::pair{"usage_3d", "25"},
                                          {"usage_2d", "4"},
                                          {"usage_enc", "6"},
                                          {"usage_dec", "2"},
                                          {"fb_memory_used", "536870912"},
                                          {"drv_version", "0x00020001"},
                                          {"alive", "1"}})
            ctl::setAttr(instanceAttr(kI3, name), std::string(value) + "\n");
    }
    void TearDown() override
    {
        for (pid_t g : guests_)
            ctl::stopGuest(g);
    }
    std::vector<pid_t> guests_;
};

TEST_F(VgpuTables, Goldens)
{
    const Result summary = vgpu({});
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(maskTime(summary.out), golden("summary.txt"));

    const std::vector<Case> cases = {
        {{"vgpu", "-i", "1", "-q"}, 0, golden("query-host-a.txt")},
        {{"vgpu", "-s"}, 0, golden("supported.txt")},
        {{"vgpu", "-i", "0000:0a:00.0", "-ca", "--verbose"}, 0, golden("creatable-verbose-host-a.txt")},
        // a kind-1 option takes the next word as its value and ignores it
        {{"vgpu", "-i", "1", "-q", "--query-accounted-apps=pid"}, 0, golden("query-host-a.txt")},
    };
    expectCases(cases);
}

// A board without vGPUs, a type name without "-" that is longer than its cell, a vGPU using more
// than its type's frame buffer.
TEST_F(VgpuTables, EdgesOfTheTables)
{
    for (const char *vf : {kVfA1, kVfA2})
        ctl::setAttr(std::string("/sys/bus/pci/devices/") + vf + "/mdev_supported_types/krt410d-2/name",
                     "KRTWIDEDESK 2048MB\n");
    ctl::setAttr(instanceAttr(kI3, "fb_memory_used"), "3221225472\n");
    ASSERT_EQ(vgpu({"-rm", "0000:0C:00.0"}).status, 0);

    const Result empty = vgpu({"-i", "0", "-q"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "GPU 0000:0C:00.0\n    Active vGPUs                    : 0\n\n");
    const Result dash = vgpu({"-i", "0", "-u"}, signalOn("\n    0"));
    EXPECT_EQ(dash.out.substr(dash.out.find("\n", dash.out.find("Idx")) + 1),
              "    0          -     -     -     -     -\n");

    const std::string table = maskTime(vgpu({}).out);
    std::string expected = golden("summary.txt");
    // host B: its GPU row and the separator only
    const size_t b = expected.find("|      0000:0c:00.1");
    expected.erase(b, expected.find('\n', b) + 1 - b);
    const size_t a2 = expected.find("|      0000:0a:00.2    2Q        ");
    expected.replace(a2, 33, "|      0000:0a:00.2    KRTWIDE...");
    EXPECT_EQ(table, expected);

    const std::string report = vgpu({"-i", "1", "-q"}).out;
    EXPECT_NE(report.find("            Used                    : 3072 MiB\n"
                          "            Free                    : N/A\n"),
              std::string::npos)
        << report;
}

// The monitor tables repeat every second until a signal; -u wins over -p.
TEST_F(VgpuTables, MonitorLoopsEndOnSigint)
{
    const Result u = vgpu({"-i", "1", "-u", "-p"}, signalOn("\n    1          3"));
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out, golden("utilization-host-a.txt"));

    const Result p = vgpu({"-p"}, signalOn("\n    1"));
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, golden("processes.txt"));

    // -es prints nothing and still waits for the signal.
    const Result es = vgpu({"-es"}, [] {
        RunOptions o;
        o.signalAfterMs = 1500;
        return o;
    }());
    EXPECT_EQ(es.status, 0);
    EXPECT_EQ(es.out, "");
    EXPECT_LT(es.msAfterSignal, 1500);
}

// The header of a monitor table comes back every tenth pass.
TEST_F(VgpuTables, MonitorHeaderEveryTenPasses)
{
    const Result r = vgpu({"-i", "0", "-u"}, signalOn("# GPU", 2));
    EXPECT_EQ(r.status, 0);
    const std::string header = golden("utilization-host-a.txt").substr(0, 2 * 41);
    const std::string row = "    0          1     0     0     0     0\n";
    std::string pass10;
    for (int i = 0; i < 10; ++i)
        pass10 += row;
    EXPECT_EQ(r.out, header + pass10 + header + row);
}

TEST_F(VgpuTables, DisplayLoopRepeatsTheSummary)
{
    const Result r = vgpu({"-l", "1"}, signalOn("GPU-SMI", 2));
    EXPECT_EQ(r.status, 0);
    const std::string table = golden("summary.txt");
    const std::string tail = table.substr(table.find('\n'));
    ASSERT_EQ(occurrences(r.out, "GPU-SMI"), 2u) << r.out;
    EXPECT_EQ(occurrences(r.out, tail), 2u) << r.out;
}

} // namespace
