// qz-smi vgpu changes on the simulated vGPU hosts: what reaches the board (the journal's writes)
// and the vGPU list file before and after. Every test is its own simulated machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "simctl.h"
#include "smi_run.h"
#include "vgpu_hosts.h"

namespace ctl = qzsim::ctl;
using namespace smitest;

namespace {

Result vgpu(std::vector<std::string> args)
{
    args.insert(args.begin(), "vgpu");
    return runSmi(args);
}

std::string line(const std::string &uuid, const std::string &busId, int type)
{
    return uuid + " " + busId + " " + std::to_string(type) + "\n";
}

// The list file as the three instances of host A and the one of host B were created.
const std::string kCreatedList = line(kIB, kVfB1, 1) + line(kI1, kVfA1, 1) + line(kI2, kVfA1, 1) + line(kI3, kVfA2, 2);

// The writes to an attribute, also after its directory went away (path resolved before).
std::vector<std::string> writtenBytes(const std::string &resolved)
{
    std::vector<std::string> out;
    for (const auto &e : ctl::journal())
        if (e.op == 'W' && e.path == resolved)
            out.push_back(e.result + " " + e.bytes);
    return out;
}

std::vector<std::string> writtenBytesTo(const std::string &path)
{
    return writtenBytes(ctl::resolve(path));
}

// The UUID of "<vf> <uuid>\n<rest>" as a creation prints it; empty when the output is not that.
std::string createdUuid(const std::string &out, const std::string &vf, const std::string &rest = "")
{
    constexpr size_t kUuidLength = 36;
    const size_t at = vf.size() + 1;
    if (out.size() != at + kUuidLength + 1 + rest.size() || out.compare(0, at, vf + " ") != 0 ||
        out.compare(at + kUuidLength, std::string::npos, "\n" + rest) != 0)
        return "";
    const std::string uuid = out.substr(at, kUuidLength);
    return uuid.find_first_not_of("0123456789abcdef-") == std::string::npos ? uuid : "";
}

std::string removeAttr(const char *uuid)
{
    return ctl::resolve(instanceDir(uuid) + "/remove");
}

bool listed(const char *uuid)
{
    return exists(instanceDir(uuid));
}

class VgpuChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(kListFile, kCreatedList);
        ctl::clearJournal();
    }
};

TEST_F(VgpuChange, CreateAppendsItsLine)
{
    // The first selected board with room is host B; with -i the type-2 VF of host A. A creation
    // wins over a removal.
    for (const auto &[args, vf, type] : {std::tuple{std::vector<std::string>{"-rm", "all", "-c", "1"}, kVfB1, 1},
                                         {{"-i", "1", "-c", "2"}, kVfA2, 2}}) {
        const std::string before = readFile(kListFile);
        const Result r = vgpu(args);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string uuid = createdUuid(r.out, vf);
        ASSERT_FALSE(uuid.empty()) << r.out;
        const std::string create = std::string("/sys/bus/pci/devices/") + vf + "/mdev_supported_types/krt410d-" +
                                   std::to_string(type) + "/create";
        EXPECT_EQ(writtenBytesTo(create), std::vector<std::string>{"ok " + uuid});
        EXPECT_TRUE(listed(uuid.c_str()));
        EXPECT_EQ(readFile(kListFile), before + line(uuid, vf, type));
        EXPECT_TRUE(listed(kIB) && listed(kI2));
        ctl::clearJournal();
    }
}

// A full /etc: the vGPU stays created, the failed append is reported with its status.
TEST_F(VgpuChange, CreateOnAFullEtcReportsTheList)
{
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
    writeFile(kListFile, kCreatedList);
    {
        const int fd = open("/etc/filler", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    const Result r = vgpu({"-c", "1"});
    EXPECT_EQ(r.status, 6);
    const std::string uuid = createdUuid(r.out, kVfB1, "WARN: Fail to write vgpu config. (N/A)\n");
    ASSERT_FALSE(uuid.empty()) << r.out;
    EXPECT_TRUE(listed(uuid.c_str()));
    EXPECT_EQ(readFile(kListFile), kCreatedList);
}

// A shorter text than the board's bus id names vGPUs, not the board: the first one in use is
// kept with its line, the next one on the same VF goes with its own line only.
TEST_F(VgpuChange, RemoveOneVgpuByPrefix)
{
    const std::string removeI1 = removeAttr(kI1), removeI2 = removeAttr(kI2);
    const Result r = vgpu({"-rm", "0000:0A:00"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("WARN: vgpu 0000:0a:00.1 In use by another client\nvGPU ") + kI2 + " removed\n");
    EXPECT_EQ(writtenBytes(removeI2), std::vector<std::string>{"ok 1"});
    EXPECT_TRUE(writtenBytes(removeI1).empty());
    EXPECT_TRUE(listed(kI1));
    EXPECT_TRUE(listed(kI3));
    EXPECT_EQ(readFile(kListFile), line(kIB, kVfB1, 1) + line(kI1, kVfA1, 1) + line(kI3, kVfA2, 2));
}

// A removal the driver refuses keeps the vGPU and its line.
TEST_F(VgpuChange, RefusedRemovalKeepsTheLine)
{
    const Result r = vgpu({"-rm", kVfA2});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unknown Error\nFailed to remove vgpu\n\n");
    EXPECT_TRUE(listed(kI3));
    EXPECT_EQ(readFile(kListFile), kCreatedList);
}

// The whole board by its full bus id in any case, or every selected board with "all".
TEST_F(VgpuChange, RemoveWholeBoards)
{
    const std::string hostA =
        std::string("WARN: vgpu 0000:0a:00.1 In use by another client\nvGPU ") + kI2 + " removed\nUnknown Error\n";
    const Result board = vgpu({"-rm", "0000:0A:00.0"});
    EXPECT_EQ(board.status, 255);
    EXPECT_EQ(board.out, hostA + "Failed to remove vgpu\n\n");
    EXPECT_EQ(readFile(kListFile), line(kIB, kVfB1, 1) + line(kI1, kVfA1, 1) + line(kI3, kVfA2, 2));
    EXPECT_TRUE(listed(kIB));

    const Result all = vgpu({"-rm", "ALL"});
    EXPECT_EQ(all.status, 255);
    EXPECT_EQ(all.out, std::string("vGPU ") + kIB +
                           " removed\nWARN: vgpu 0000:0a:00.1 In use by another client\n"
                           "Unknown Error\nFailed to remove vgpu\n\n");
    EXPECT_FALSE(listed(kIB));
    EXPECT_EQ(readFile(kListFile), line(kI1, kVfA1, 1) + line(kI3, kVfA2, 2));
}

// Reset and heads find the vGPU from an id in either case and pass its own id on.
TEST_F(VgpuChange, ResetAndHeads)
{
    const std::vector<Case> cases = {
        {{"vgpu", "-r", "0000:0A:00.2"}, 0, "vgpu 0000:0A:00.2 reset success\n"},
        {{"vgpu", "-r", kVfA1}, 19, "WARN: vgpu 1 In use by another client\nFailed to reset vgpu\n\n"},
        {{"vgpu", "-r", "0000:0a:00.3"}, 3, "Error: vGPU not find with busId: 0000:0a:00.3\nFailed to reset vgpu\n\n"},
        {{"vgpu", "-hd", "0000:0A:00.2"}, 0, "2\n"},
        {{"vgpu", "-hd", "0000:0A:00.2=1"}, 0, "1\n"},
        {{"vgpu", "-hd", "0000:0a:00.1=1"},
         0,
         "WARN: vgpu 1 In use by another client, the modification works after vm restart\n1\n"},
        {{"vgpu", "-hd", "0000:0a:00.2=3"}, 2, "Invalid Argument\nFailed to set vgpu heads\n\n"},
    };
    expectCases(cases);
    const std::string log = scratchDir() + "/debug.log";
    EXPECT_EQ(runSmi({"--debug=" + log, "vgpu", "-r", "0000:0A:00.2"}).status, 0);
    EXPECT_NE(readFile(log).find("[tid "), std::string::npos);
    EXPECT_NE(readFile(log).find(" - ../smi_vgpu:qzsmiVgpuReset:1548]\tfind vgpu with busId: 0000:0A:00.2\n"),
              std::string::npos)
        << readFile(log);
    EXPECT_EQ(writtenBytesTo(instanceAttr(kI3, "reset")), (std::vector<std::string>{"ok 1", "ok 1"}));
    EXPECT_TRUE(ctl::writes(instanceAttr(kI1, "reset")).empty());
    EXPECT_EQ(writtenBytesTo(instanceAttr(kI3, "heads")), (std::vector<std::string>{"ok 1", "EINVAL 3"}));
    EXPECT_EQ(writtenBytesTo(instanceAttr(kI1, "heads")), std::vector<std::string>{"ok 1"});
}

TEST_F(VgpuChange, Scheduler)
{
    const std::vector<Case> cases = {
        {{"vgpu", "-sm"}, 0, "0000:0C:00.0 1 QZML_GPU_SCHED_PREEMPT\n0000:0A:00.0 0 QZML_GPU_SCHED_FIX\n"},
        // host B has no video clock: 720000 kHz
        {{"vgpu", "-si"}, 0, "0000:0C:00.0 20 [1ms]\n0000:0A:00.0 16 [0ms]\n"},
        {{"vgpu", "-sm", "0"}, 0, "0000:0C:00.0 0 QZML_GPU_SCHED_FIX\n0000:0A:00.0 0 QZML_GPU_SCHED_FIX\n"},
        {{"vgpu", "-si", "31"}, 0, "0000:0C:00.0 31 [2983ms]\n0000:0A:00.0 31 [5369ms]\n"},
        {{"vgpu", "-i", "1", "-si", "5"}, 0, "0000:0A:00.0 5 [0ms]\n"},
    };
    expectCases(cases);
    // A value read back from the driver beyond the range: its milliseconds do not fit 32 bits.
    ctl::setAttr(std::string("/sys/bus/pci/devices/") + kPfA + "/krt410d_cfg/codec_sched_time", "60\n");
    const Result big = vgpu({"-i", "1", "-si"});
    EXPECT_EQ(big.out, "0000:0A:00.0 60 [2882303761517ms]\n");
    for (const char *board : {"0000:0c:00.0", kPfA}) {
        const std::string cfg = std::string("/sys/bus/pci/devices/") + board + "/krt410d_cfg/";
        EXPECT_EQ(ctl::writes(cfg + "codec_sched_policy").size(), 1u) << board;
        EXPECT_EQ(ctl::writes(cfg + "codec_sched_time").size(), board == kPfA ? 2u : 1u) << board;
    }
}

// Reload keeps every line: those of boards -i left out, those that exist already, and those that
// failed, which make the status; a line of a board that is not there fails too.
TEST_F(VgpuChange, ReloadKeepsEveryLine)
{
    const std::string fresh1 = "0b7e6c1d-5a4f-4e3d-8c2b-00000000f001";
    const std::string fresh2 = "0b7e6c1d-5a4f-4e3d-8c2b-00000000f002";
    const std::string absent = "0b7e6c1d-5a4f-4e3d-8c2b-00000000f003";
    const std::string list = line(kIB, kVfB1, 1) + line(kI2, kVfA1, 1) + line(fresh1, kVfA1, 2) +
                             line(fresh2, kVfA1, 1) + line(absent, "0000:0e:00.1", 1);
    writeFile(kListFile, list);
    const Result r = vgpu({"-i", "1", "-rl"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Fail to create vgpu 0000:0a:00.1. Already Initialized\n"
                     "Fail to create vgpu 0000:0a:00.1. Unknown Error\n"
                     "Fail to create vgpu 0000:0e:00.1. Invalid Argument\n");
    EXPECT_EQ(writtenBytesTo("/sys/bus/pci/devices/0000:0a:00.1/mdev_supported_types/krt410d-1/create"),
              std::vector<std::string>{"ok " + fresh2});
    EXPECT_TRUE(listed(fresh2.c_str()));
    EXPECT_FALSE(listed(fresh1.c_str()));
    EXPECT_TRUE(ctl::writes("/sys/bus/pci/devices/0000:0c:00.1/mdev_supported_types/krt410d-1/create").empty());
    EXPECT_EQ(readFile(kListFile), list);
}

// The scheduler settings of the settings file go to the selected boards only.
TEST_F(VgpuChange, ReloadReappliesTheScheduler)
{
    writeFile("/etc/krt410d_virt.conf", "virt_mode=1\ncodec_sched_policy=1\nsched_sched_time=24\n");
    writeFile(kListFile, "");
    const Result r = vgpu({"-i", "1", "-rl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string a = std::string("/sys/bus/pci/devices/") + kPfA + "/krt410d_cfg/";
    EXPECT_EQ(writtenBytesTo(a + "codec_sched_policy"), std::vector<std::string>{"ok " + std::string("1\0", 2)});
    EXPECT_EQ(writtenBytesTo(a + "codec_sched_time"), std::vector<std::string>{"ok " + std::string("24\0\0", 4)});
    EXPECT_TRUE(ctl::writes("/sys/bus/pci/devices/0000:0c:00.0/krt410d_cfg/codec_sched_policy").empty());
    EXPECT_EQ(readFile(kListFile), "");
}

// A driver that takes fewer bytes than written to create, remove or reset (write-only attributes)
// did not do it: no line appended, the line of the vGPU that still exists kept, no success line.
TEST_F(VgpuChange, ShortWritesToWriteOnlyAttributesFail)
{
    const std::string fresh = "0b7e6c1d-5a4f-4e3d-8c2b-00000000f002";
    const std::string reloadList = kCreatedList + line(fresh, kVfA1, 1);
    struct ShortCase {
        std::vector<std::string> args;
        std::string attr;
        std::string list; // before, and after
        int status;
        std::string out;
    };
    const std::string createB1 = "/sys/bus/pci/devices/0000:0c:00.1/mdev_supported_types/krt410d-1/create";
    const std::string createA1 = "/sys/bus/pci/devices/0000:0a:00.1/mdev_supported_types/krt410d-1/create";
    const ShortCase cases[] = {
        {{"-i", "0", "-c", "1"}, createB1, kCreatedList, 255, "Fail to create vgpu Unknown\n"},
        {{"-rm", kVfB1}, removeAttr(kIB), kCreatedList, 255, "Unknown Error\nFailed to remove vgpu\n\n"},
        {{"-r", "0000:0A:00.2"}, instanceAttr(kI3, "reset"), kCreatedList, 3, "N/A\nFailed to reset vgpu\n\n"},
        {{"-i", "1", "-rl"},
         createA1,
         reloadList,
         255,
         "Fail to create vgpu 0000:0a:00.1. Already Initialized\nFail to create vgpu 0000:0a:00.1. Already "
         "Initialized\n"
         "Fail to create vgpu 0000:0a:00.2. Already Initialized\nFail to create vgpu 0000:0a:00.1. Unknown Error\n"},
    };
    for (const ShortCase &c : cases) {
        writeFile(kListFile, c.list);
        ctl::injectFailure(c.attr, {.shortWrite = 0});
        const Result r = vgpu(c.args);
        EXPECT_EQ(r.status, c.status) << c.attr;
        EXPECT_EQ(r.out, c.out) << c.attr;
        EXPECT_EQ(readFile(kListFile), c.list) << c.attr;
        ctl::clearFailure(c.attr);
    }
    EXPECT_TRUE(listed(kIB));
    EXPECT_FALSE(listed(fresh.c_str()));
}

// The list file's error names its own cause, not an earlier one.
TEST_F(VgpuChange, ListFileErrorsNameTheirCause)
{
    struct Shape {
        const char *name;
        std::function<void()> make;
        std::string error;
    };
    const Shape shapes[] = {
        {"a directory", [] { ASSERT_EQ(mkdir(kListFile, 0755), 0); }, "Is a directory"},
        {"an oversized file", [] { writeFile(kListFile, std::string(2 << 20, 'a')); }, "File too large"},
    };
    for (const Shape &shape : shapes) {
        unlink(kListFile);
        shape.make();
        const Result r = vgpu({"-c", "1"});
        EXPECT_EQ(r.status, 6) << shape.name;
        EXPECT_EQ(r.err, "Failed to open file for writing: " + shape.error + "\n") << shape.name;
        rmdir(kListFile);
    }
}

// Two removals at once keep the list whole: each rewrite waits for the lock that another holds
// (here the test's), so no line of a removed vGPU comes back and no kept line goes.
TEST_F(VgpuChange, ConcurrentRemovalsKeepTheListWhole)
{
    const int dir = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    Result first, second;
    std::thread a([&] { first = vgpu({"-rm", kVfB1}); });
    std::thread b([&] { second = vgpu({"-rm", "0000:0A:00"}); });
    // both vGPUs go; their lines wait for the lock
    for (int i = 0; i < 500 && (listed(kIB) || listed(kI2)); ++i)
        usleep(10000);
    EXPECT_FALSE(listed(kIB) || listed(kI2));
    usleep(200000);
    EXPECT_EQ(readFile(kListFile), kCreatedList);
    ASSERT_EQ(flock(dir, LOCK_UN), 0);
    close(dir);
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(readFile(kListFile), line(kI1, kVfA1, 1) + line(kI3, kVfA2, 2));
}

// Texts from the boards, the list file and the settings file reach the terminal with their
// control bytes shown as "?", each message once.
TEST_F(VgpuChange, ControlBytesNeverReachTheTerminal)
{
    for (const char *vf : {kVfA1, kVfA2, kVfB1})
        ctl::setAttr(std::string("/sys/bus/pci/devices/") + vf + "/mdev_supported_types/krt410d-1/name",
                     "KRT\x1b[2J-1Q\n");
    const Result types = vgpu({"-i", "0", "-s"});
    EXPECT_EQ(types.status, 0);
    EXPECT_EQ(types.out.find('\x1b'), std::string::npos);
    EXPECT_NE(types.out.find("    KRT?[2J-1Q     \n"), std::string::npos) << types.out;

    writeFile("/etc/krt410d_virt.conf", "virt_mode=1\nbo\x1bgus=1\ncodec_sched_policy=1\n");
    writeFile(kListFile, "0b7e6c1d-5a4f-4e3d-8c2b-00000000f009 0000:0\x1b:00.1 1\n");
    const Result reload = vgpu({"-rl"});
    EXPECT_EQ(reload.status, 2);
    EXPECT_EQ(reload.out, "Unknown option: bo?gus\nFail to create vgpu 0000:0?:00.1. Invalid Argument\n");
}

// A part of a vGPU's bus id that "%x" would wrap names no board.
TEST_F(VgpuChange, WrappedBusIdPartsNameNoOwner)
{
    const std::vector<Case> cases = {
        {{"vgpu", "-rm", "100000000:0c:00.1"}, 2, "Pf device not found(100000000:0c:00.1)\nFailed to remove vgpu\n\n"},
        {{"vgpu", "-r", "0:10000000a:00.2"}, 6, "Failed to reset vgpu\n\n"},
    };
    expectCases(cases);
    EXPECT_TRUE(listed(kIB));
    EXPECT_EQ(readFile(kListFile), kCreatedList);
}

// The debug log names the function that writes each line.
TEST_F(VgpuChange, DebugLinesNameTheirFunctions)
{
    const std::string log = scratchDir() + "/names.log";
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"-hd", "0000:0A:00.2"}, " - ../smi_vgpu:qzsmiVgpuGetHeads:1715]\tfind vgpu with busId: 0000:0A:00.2\n"},
        {{"-hd", "0000:0A:00.2=1"}, " - ../smi_vgpu:qzsmiVgpuSetHeads:1632]\tfind vgpu with busId: 0000:0A:00.2\n"},
        {{"-rl"}, " - ../smi_vgpu:qzsmiVgpuReconfig:1885]\tFail to read config file: N/A\n"},
    };
    for (const auto &c : cases) {
        unlink(log.c_str());
        std::vector<std::string> args = {"--debug=" + log, "vgpu"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        runSmi(args);
        EXPECT_NE(readFile(log).find(c.line), std::string::npos) << c.line << readFile(log);
    }
}

// The settings file's rewrite waits for the same lock.
TEST_F(VgpuChange, SettingsRewriteWaitsForTheLock)
{
    const std::string conf = "/etc/krt410d_virt.conf";
    writeFile(conf, "virt_mode = 1\ncodec_sched_policy = 2\nsched_sched_time = 16\n");
    const int dir = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    Result r;
    std::thread set([&] { r = vgpu({"-i", "1", "-sm", "1"}); });
    usleep(300000);
    EXPECT_EQ(readFile(conf), "virt_mode = 1\ncodec_sched_policy = 2\nsched_sched_time = 16\n");
    ASSERT_EQ(flock(dir, LOCK_UN), 0);
    close(dir);
    set.join();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(conf), "virt_mode = 1\ncodec_sched_policy = 1\nsched_sched_time = 16\n");
}

} // namespace
