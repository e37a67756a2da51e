// System helpers: process names, whole-file read and write, system checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logging_private.h"
#include "system_helpers.h"

namespace {

// Checks the system helpers against the machine the test runs on: its own process, entries under
// /proc, device nodes, and files in a temporary directory that SetUp creates and TearDown deletes
// with its content. The result codes separate a missing path or process, a source that exists but
// is empty, and other I/O failures. One test also runs the log around a failing call, because the
// helper reports its open errors there. Tests that depend on the host check their condition first
// and skip if it does not hold.
class SystemHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qzml_sys_XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

// As a signed 32-bit pid this is 2147483632, so it stays positive.
constexpr unsigned kMissingPid = 0x7FFFFFF0u; // above any pid_max

TEST_F(SystemHelpers, ProcessNameOfSelfIsTheProgramPath)
{
    char name[4096];
    ASSERT_EQ(systemGetProcessName(getpid(), name, sizeof name), QZML_SUCCESS);
    // The kernel ends each argument with a zero byte, so the comparison covers the program path
    // and not the arguments after it.
    EXPECT_STREQ(name, program_invocation_name);

    // Room for three characters and the terminator. A name that does not fit is cut and still
    // counts as success: "./unit" would give "./u".
    char small[4];
    ASSERT_EQ(systemGetProcessName(getpid(), small, sizeof small), QZML_SUCCESS);
    EXPECT_EQ(std::string(small), std::string(program_invocation_name).substr(0, 3));
}

TEST_F(SystemHelpers, ProcessNameOfKernelThreadAndMissingPid)
{
    char name[256];
    EXPECT_EQ(systemGetProcessName(kMissingPid, name, sizeof name), QZML_ERROR_NOT_FOUND);

    std::ifstream comm("/proc/2/comm");
    std::string thread;
    // In a container pid 2 may be absent or an ordinary process, so the name is checked before
    // relying on it.
    if (!std::getline(comm, thread) || thread != "kthreadd")
        GTEST_SKIP() << "pid 2 is not kthreadd here";
    // A kernel thread has a cmdline file, but it is empty; that is why the result differs from
    // that of a missing pid.
    EXPECT_EQ(systemGetProcessName(2, name, sizeof name), QZML_ERROR_NO_DATA);
}

TEST_F(SystemHelpers, OpenFailureIsLoggedUnderTheHelperName)
{
    const std::string log = dir_ + "/debug.log";
    setenv("__QZML_DBG_LVL", "ERROR", 1);
    setenv("__QZML_DBG_FILE", log.c_str(), 1);
    loggingInit("__QZML_DBG_LVL", "__QZML_DBG_APPEND", "__QZML_DBG_FILE");
    char name[64];
    EXPECT_EQ(systemGetProcessName(kMissingPid, name, sizeof name), QZML_ERROR_NOT_FOUND);
    // The log is stopped before its file is read back.
    loggingShutdown();

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string contents = text.str();
    const std::string path = "/proc/" + std::to_string(kMissingPid) + "/cmdline";
    EXPECT_NE(contents.find("ERROR:\t[tid "), std::string::npos) << contents;
    // The prefix names the inner helper that failed, not the public function called above.
    EXPECT_NE(contents.find(":helperGetProcessName:"), std::string::npos) << contents;
    // The errno line comes as a separate entry, number first (2 is ENOENT), and ends with an empty
    // line.
    EXPECT_NE(contents.find("]\t2 No such file or directory\n\n"), std::string::npos) << contents;
    EXPECT_NE(contents.find("]\tFailed to open file '" + path + "' for read.\n"),
              std::string::npos)
        << contents;
}

TEST_F(SystemHelpers, ReadAndWriteWholeFiles)
{
    const std::string file = dir_ + "/value";
    const char data[] = "hello\n";
    // The size leaves out the terminator, so six bytes are written; the read returns the five
    // before the newline.
    ASSERT_EQ(systemWrite(file.c_str(), data, sizeof data - 1), QZML_SUCCESS);
    char buf[32];
    ASSERT_EQ(systemRead(file.c_str(), buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "hello") << "trailing newline removed";

    // Writing zero bytes succeeds and empties the file, which a read then reports as no data
    // rather than as an empty string.
    ASSERT_EQ(systemWrite(file.c_str(), "", 0), QZML_SUCCESS);
    EXPECT_EQ(systemRead(file.c_str(), buf, sizeof buf), QZML_ERROR_NO_DATA);

    EXPECT_EQ(systemRead((dir_ + "/absent").c_str(), buf, sizeof buf), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(systemWrite((dir_ + "/no/dir").c_str(), data, 1), QZML_ERROR_NOT_FOUND);
    // The path exists, so this must not be reported as not found, unlike the missing parent
    // directory above.
    EXPECT_EQ(systemWrite(dir_.c_str(), data, 1), QZML_ERROR_UNKNOWN) << "a directory";
    EXPECT_EQ(systemRead(dir_.c_str(), buf, sizeof buf), QZML_ERROR_UNKNOWN)
        << "reading a directory fails in fread";
}

TEST_F(SystemHelpers, WriteThatCannotCompleteIsAFailure)
{
    // This device can be opened, but writes to it fail for lack of space. With a buffered stream
    // such an error may show only at the flush or close.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(systemWrite("/dev/full", "data", 4), QZML_ERROR_UNKNOWN);
}

TEST_F(SystemHelpers, DirectoryAndSuffixTests)
{
    const std::string file = dir_ + "/plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(osDirExists(dir_.c_str()), QZML_SUCCESS);
    // The path exists but is a regular file, which counts as no directory.
    EXPECT_EQ(osDirExists(file.c_str()), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(osDirExists((dir_ + "/absent").c_str()), QZML_ERROR_NOT_FOUND);

    // An empty suffix ends every string, even an empty one. A suffix longer than the string must
    // give 0 without looking before its start.
    const struct {
        const char *str, *suffix;
        int result;
    } cases[] = {
        {"krt410d_hwmon", "_hwmon", 1}, {"krt410d_hwmon", "", 1}, {"", "", 1},
        {"hwmon", "krt410d_hwmon", 0},  {"krt410_cfg", "cfx", 0}, {"", "x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strEndWith(c.str, c.suffix), c.result) << c.str << " / " << c.suffix;
}

TEST_F(SystemHelpers, RootCheckAndControlNode)
{
    // The effective user id decides, and the result is exactly 1 or 0.
    EXPECT_EQ(isRootUser(), geteuid() == 0 ? 1 : 0);
    if (access("/dev/qzctl", F_OK) == 0)
        GTEST_SKIP() << "/dev/qzctl exists here";
    EXPECT_EQ(isLinuxDriverLoaded(), QZML_ERROR_DRIVER_NOT_LOADED);
}

} // namespace
