// Settings and vGPU list files in the run's private /etc.
#include <gtest/gtest.h>
#include <glob.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "isolated.h"
#include "config_file_private.h"
#include "smi_run.h"

using namespace smitest;

namespace {

const char *kConf = QZML_VIRT_CONFIG_FILE;
const char *kList = QZML_VGPU_LIST_FILE;

int value(int row) { return config_options[row].value; }

// Nothing but the file itself may stay behind in /etc.
size_t strayTemporaries()
{
    glob_t g{};
    const int rc = glob("/etc/krt410d_*.*.*", 0, nullptr, &g);
    const size_t n = rc == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// A full disk: /etc becomes a tiny file system of this child holding only the given files.
void fullEtc(const std::vector<std::pair<std::string, std::string>> &files)
{
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=8k"), 0);
    for (const auto &[path, text] : files)
        writeFile(path, text);
    FILE *filler = fopen("/etc/filler", "w");
    ASSERT_TRUE(filler);
    std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
}

} // namespace

TEST(ConfigFile, ReadingLines)
{
    qztest::runIsolated([] {
        EXPECT_EQ(readConfigFile(), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(value(0), 1);
        EXPECT_EQ(value(1), 0);
        EXPECT_EQ(value(2), 16);
        writeFile(kConf, "virt_mode=2\n"
                         "sched_sched_time = 3\n"
                         "sched_sched_time = 1001\n"    // out of range: skipped
                         "codec_sched_policy = 0\n"     // out of range, already the value
                         "no equals sign here\n"
                         "# virt_mode = 1\n"
                         "  sched_sched_time   =   40 ms\n" +
                             std::string(70, 'n') + " = 1\n"); // longer than any row name
        testing::internal::CaptureStdout();
        EXPECT_EQ(readConfigFile(), QZML_SUCCESS);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value(0), 2);
        EXPECT_EQ(value(1), 0);
        EXPECT_EQ(value(2), 40);
        EXPECT_EQ(out, "Unknown option: # virt_mode\nUnknown option: " + std::string(70, 'n') + "\n");
    });
}

TEST(ConfigFile, SettersRewriteAllRows)
{
    qztest::runIsolated([] {
        writeFile(kConf, "sched_sched_time = 100\nvirt_mode = 0\n");
        EXPECT_EQ(configSetSchedulerMode(0), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(readFile(kConf), "sched_sched_time = 100\nvirt_mode = 0\n"); // untouched
        EXPECT_EQ(configSetSchedulerMode(2), QZML_SUCCESS);
        EXPECT_EQ(readFile(kConf), "virt_mode = 0\ncodec_sched_policy = 2\nsched_sched_time = 100\n");
        EXPECT_EQ(configSetSchedInterval(1000), QZML_SUCCESS);
        EXPECT_EQ(configSetSchedInterval(1001), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(configSetVirtMode(1), QZML_SUCCESS);
        EXPECT_EQ(readFile(kConf), "virt_mode = 1\ncodec_sched_policy = 2\nsched_sched_time = 1000\n");
        int v = 0;
        EXPECT_EQ(configGetSchedInterval(&v), QZML_SUCCESS);
        EXPECT_EQ(v, 1000);
        struct stat st{};
        ASSERT_EQ(stat(kConf, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}

TEST(ConfigFile, SetterCreatesMissingFile)
{
    qztest::runIsolated([] {
        EXPECT_EQ(configSetVirtMode(0), QZML_SUCCESS);
        EXPECT_EQ(readFile(kConf), "virt_mode = 0\ncodec_sched_policy = 0\nsched_sched_time = 16\n");
    });
}

TEST(ConfigFile, FailedRewriteIsReportedAndKeepsTheFile)
{
    const std::string old = "virt_mode = 2\ncodec_sched_policy = 1\nsched_sched_time = 30\n";
    // Full disk.
    qztest::runIsolated([&] {
        fullEtc({{kConf, old}});
        EXPECT_EQ(configSetVirtMode(1), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(readFile(kConf), old);
        EXPECT_EQ(strayTemporaries(), 0u);
    });
    // No right to write /etc.
    writeFile(kConf, old);
    chmod(kConf, 0666);
    qztest::runIsolated([&] {
        ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
        EXPECT_EQ(configSetSchedInterval(20), QZML_ERROR_UNKNOWN);
    });
    EXPECT_EQ(readFile(kConf), old);
}

TEST(VgpuList, AppendDeleteSave)
{
    qztest::runIsolated([] {
        vgpuConfigNode_t *list = nullptr;
        EXPECT_EQ(configReadVgpuFile(&list), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(configAppendVgpu("aaaaaaaa-1111-2222-3333-444444444444", "0000:03:00.1", 2), QZML_SUCCESS);
        EXPECT_EQ(configAppendVgpu("bbbbbbbb-1111-2222-3333-444444444444", "0000:03:00.2", 1), QZML_SUCCESS);
        EXPECT_EQ(configAppendVgpu("cccccccc-1111-2222-3333-444444444444", "0000:03:00.1", 4), QZML_SUCCESS);
        EXPECT_EQ(readFile(kList), "aaaaaaaa-1111-2222-3333-444444444444 0000:03:00.1 2\n"
                                   "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        // Prefix match regardless of case, first line only.
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_SUCCESS);
        EXPECT_EQ(readFile(kList), "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        ASSERT_TRUE(list && list->next && !list->next->next);
        EXPECT_STREQ(list->next->type, "4");
        EXPECT_EQ(configSaveVgpuList(list), QZML_SUCCESS);
        configFreeVgpuList(list);
        EXPECT_EQ(readFile(kList), "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00."), QZML_SUCCESS);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00."), QZML_SUCCESS);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00."), QZML_SUCCESS); // nothing left: saved empty
        EXPECT_EQ(readFile(kList), "");
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}

TEST(VgpuList, MalformedLinesAndOversizedNames)
{
    qztest::runIsolated([] {
        writeFile(kList, "uuid-1 0000:03:00.1 1\nonly-two 0000:03:00.2\n");
        testing::internal::CaptureStderr();
        vgpuConfigNode_t *list = nullptr;
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse line: only-two 0000:03:00.2\n");
        ASSERT_TRUE(list && !list->next);
        configFreeVgpuList(list);

        const std::string before = readFile(kList);
        EXPECT_EQ(configAppendVgpu(std::string(37, 'u').c_str(), "0000:03:00.1", 1), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(configAppendVgpu("uuid-2", "0000:0003:00.1xx", 1), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(configAppendVgpu("uuid 2", "0000:03:00.1", 1), QZML_ERROR_INVALID_ARGUMENT);
        vgpuConfigNode_t node{};
        snprintf(node.uuid, sizeof node.uuid, "%s", std::string(60, 'u').c_str()); // fits the record, not the line
        snprintf(node.busId, sizeof node.busId, "0000:03:00.1");
        snprintf(node.type, sizeof node.type, "1");
        EXPECT_EQ(configSaveVgpuList(&node), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(readFile(kList), before);
    });
}

TEST(VgpuList, FullDiskKeepsTheList)
{
    const std::string old = "uuid-1 0000:03:00.1 1\nuuid-2 0000:03:00.2 2\n";
    qztest::runIsolated([&] {
        fullEtc({{kList, old}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(configAppendVgpu("uuid-3", "0000:03:00.3", 3), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_ERROR_NOT_FOUND);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to open file for writing"), std::string::npos);
        EXPECT_EQ(readFile(kList), old);
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}

TEST(VgpuList, UnreadableListIsNotSavedBack)
{
    qztest::runIsolated([] {
        ASSERT_EQ(mkdir(kList, 0755), 0); // opens, but every read fails
        vgpuConfigNode_t *list = nullptr;
        EXPECT_EQ(configReadVgpuFile(&list), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_ERROR_UNKNOWN);
        struct stat st{};
        EXPECT_EQ(stat(kList, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}
