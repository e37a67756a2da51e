// Settings and vGPU list files in the run's private /etc.
#include <gtest/gtest.h>
#include <glob.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "isolated.h"
#include "config_file_private.h"
#include "logging_private.h"
#include "smi_run.h"

using namespace smitest;

namespace {

// Checks how two text files under /etc, the virtualisation settings and the vGPU list, are read
// and rewritten. A test puts exact bytes in place, calls the config functions, then compares
// return codes, the rows or nodes in memory and the bytes left on disk. The test bodies run in a
// child process through runIsolated, so lowered user ids, alarms and private mounts end with that
// child. The failure tests expect the old content to survive, and strayTemporaries tells whether a
// rewrite left a half-made file behind.
const char *kConf = QZML_VIRT_CONFIG_FILE;
const char *kList = QZML_VGPU_LIST_FILE;

// Rows go by position: 0 is virt_mode, 1 is codec_sched_policy and 2 is sched_sched_time.
// Reordering the table breaks these tests and changes the order in which a rewritten file lists
// its rows.
int value(int row) { return config_options[row].value; }

// Nothing but the file itself may stay behind in /etc.
size_t strayTemporaries()
{
    // Zeroed so that globfree has a valid empty structure to work on even when glob matched
    // nothing.
    glob_t g{};
    // The pattern needs two dots after the prefix, so krt410d_virt.conf itself does not match
    // while a name such as krt410d_virt.conf.abc does.
    const int rc = glob("/etc/krt410d_*.*.*", 0, nullptr, &g);
    // glob returns nonzero when nothing matches, which is the good case here and counts as 0.
    const size_t n = rc == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// A full disk: /etc becomes a tiny file system of this child holding only the given files.
void fullEtc(const std::vector<std::pair<std::string, std::string>> &files)
{
    // Needs the right to create a mount namespace. A failed ASSERT leaves just this helper, and
    // the calling test body goes on.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Mounts may be shared with the parent namespace. Without this recursive switch to private,
    // the tmpfs below could spread to the /etc of the rest of the system.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=8k"), 0);
    // The files go in before the filler, while there is still room for them.
    for (const auto &[path, text] : files)
        writeFile(path, text);
    FILE *filler = fopen("/etc/filler", "w");
    ASSERT_TRUE(filler);
    std::string block(4096, 'x');
    // fflush after each block forces the data out of the stdio buffer, so lack of space shows up
    // here. With 4 KiB pages and one small file stored, the first block takes the second page of
    // the 8k and the next one fails.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
}

} // namespace

TEST(ConfigFile, ReadingLines)
{
    qztest::runIsolated([] {
        // A missing file is reported, and the rows keep their defaults 1, 0 and 16.
        EXPECT_EQ(readConfigFile(), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(value(0), 1);
        EXPECT_EQ(value(1), 0);
        EXPECT_EQ(value(2), 16);
        // For sched_sched_time the input runs 3, 1001, 40: the first is stored, the second
        // refused, the third replaces the first. The commented line would turn virt_mode back to 1
        // if its name were matched without the leading "# ".
        writeFile(kConf, "virt_mode=2\n"
                         "sched_sched_time = 3\n"
                         "sched_sched_time = 1001\n"    // out of range: skipped
                         "codec_sched_policy = 0\n"     // out of range, already the value
                         "no equals sign here\n"
                         "# virt_mode = 1\n"
                         "  sched_sched_time   =   40 ms\n" +
                             std::string(70, 'n') + " = 1\n"); // longer than any row name
        // Unknown names are reported on stdout, so it has to be captured around the read.
        testing::internal::CaptureStdout();
        EXPECT_EQ(readConfigFile(), QZML_SUCCESS);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value(0), 2);
        EXPECT_EQ(value(1), 0);
        // The spaces around name and value are dropped and the number ends at "40", with the
        // trailing " ms" ignored.
        EXPECT_EQ(value(2), 40);
        // Two lines are reported, in file order. Out-of-range values and the line without an
        // equals sign give no message here.
        EXPECT_EQ(out, "Unknown option: # virt_mode\nUnknown option: " + std::string(70, 'n') + "\n");
    });
}

TEST(ConfigFile, SettersRewriteAllRows)
{
    qztest::runIsolated([] {
        // The rows stand in another order than the table, and codec_sched_policy is absent.
        writeFile(kConf, "sched_sched_time = 100\nvirt_mode = 0\n");
        EXPECT_EQ(configSetSchedulerMode(0), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(readFile(kConf), "sched_sched_time = 100\nvirt_mode = 0\n"); // untouched
        EXPECT_EQ(configSetSchedulerMode(2), QZML_SUCCESS);
        // The 100 and the 0 come from the file and not from the defaults 16 and 1, so the setter
        // must read the file before it writes. The output has the three rows in table order.
        EXPECT_EQ(readFile(kConf), "virt_mode = 0\ncodec_sched_policy = 2\nsched_sched_time = 100\n");
        EXPECT_EQ(configSetSchedInterval(1000), QZML_SUCCESS);
        // 1000 is the top of the range. The refused 1001 must leave the stored 1000 alone, as the
        // comparison after the next setter shows.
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
        // The untouched rows are written with their defaults. That includes codec_sched_policy =
        // 0, a value configSetSchedulerMode itself refuses.
        EXPECT_EQ(readFile(kConf), "virt_mode = 0\ncodec_sched_policy = 0\nsched_sched_time = 16\n");
    });
}

TEST(ConfigFile, FailedRewriteIsReportedAndKeepsTheFile)
{
    // The three values differ from the defaults 1, 0 and 16, so a file overwritten with defaults
    // could not pass for the old one.
    const std::string old = "virt_mode = 2\ncodec_sched_policy = 1\nsched_sched_time = 30\n";
    // Full disk.
    qztest::runIsolated([&] {
        fullEtc({{kConf, old}});
        EXPECT_EQ(configSetVirtMode(1), QZML_ERROR_UNKNOWN);
        // The old bytes can survive a failed write only if the new content does not go straight
        // into the existing file.
        EXPECT_EQ(readFile(kConf), old);
        EXPECT_EQ(strayTemporaries(), 0u);
    });
    // No right to write /etc.
    writeFile(kConf, old);
    // The file itself is open to everyone, so the refusal comes from the directory, where the
    // replacement would have to be created.
    chmod(kConf, 0666);
    qztest::runIsolated([&] {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group ids. Setting real, effective and saved ids together leaves no way back.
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
        // Reading a missing list is an error, yet the append that follows creates the file.
        EXPECT_EQ(configReadVgpuFile(&list), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(configAppendVgpu("aaaaaaaa-1111-2222-3333-444444444444", "0000:03:00.1", 2), QZML_SUCCESS);
        EXPECT_EQ(configAppendVgpu("bbbbbbbb-1111-2222-3333-444444444444", "0000:03:00.2", 1), QZML_SUCCESS);
        EXPECT_EQ(configAppendVgpu("cccccccc-1111-2222-3333-444444444444", "0000:03:00.1", 4), QZML_SUCCESS);
        EXPECT_EQ(readFile(kList), "aaaaaaaa-1111-2222-3333-444444444444 0000:03:00.1 2\n"
                                   "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        // Prefix match regardless of case, first line only.
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_SUCCESS);
        // The cccc line has the same bus id as the deleted aaaa line and must stay, since one call
        // removes one line.
        EXPECT_EQ(readFile(kList), "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        ASSERT_TRUE(list && list->next && !list->next->next);
        // The type goes in as the number 4 and is held in the node as text.
        EXPECT_STREQ(list->next->type, "4");
        EXPECT_EQ(configSaveVgpuList(list), QZML_SUCCESS);
        // The list belongs to the caller. Saving does not free it, so this must come after the
        // save.
        configFreeVgpuList(list);
        EXPECT_EQ(readFile(kList), "bbbbbbbb-1111-2222-3333-444444444444 0000:03:00.2 1\n"
                                   "cccccccc-1111-2222-3333-444444444444 0000:03:00.1 4\n");
        // Without the function digit the prefix fits both remaining lines. The first call removes
        // bbbb, the second cccc.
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
        // A malformed line is skipped with a message and does not fail the read, so the valid
        // first line still arrives.
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse line: only-two 0000:03:00.2\n");
        ASSERT_TRUE(list && !list->next);
        configFreeVgpuList(list);

        const std::string before = readFile(kList);
        // The limit is 36 characters, the length of a written-out UUID.
        EXPECT_EQ(configAppendVgpu(std::string(37, 'u').c_str(), "0000:03:00.1", 1), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(configAppendVgpu("uuid-2", "0000:0003:00.1xx", 1), QZML_ERROR_INVALID_ARGUMENT);
        // A space inside a field would shift the others: "uuid 2 0000:03:00.1 1" would read back
        // with "2" as its bus id.
        EXPECT_EQ(configAppendVgpu("uuid 2", "0000:03:00.1", 1), QZML_ERROR_INVALID_ARGUMENT);
        vgpuConfigNode_t node{};
        snprintf(node.uuid, sizeof node.uuid, "%s", std::string(60, 'u').c_str()); // fits the record, not the line
        snprintf(node.busId, sizeof node.busId, "0000:03:00.1");
        snprintf(node.type, sizeof node.type, "1");
        // The node lives on the stack with a null next pointer, so it is a list of one and must
        // not go to configFreeVgpuList. Its other fields are valid, which leaves the 60-character
        // uuid as the cause of the refusal.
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
        // On a failed write the list functions give NOT_FOUND, where the settings setters give
        // UNKNOWN.
        EXPECT_EQ(configAppendVgpu("uuid-3", "0000:03:00.3", 3), QZML_ERROR_NOT_FOUND);
        // Deleting fails too, although its result is shorter: the new content needs room of its
        // own while the old file still exists.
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
        // A read error must differ from an empty list. If it passed as empty, the delete below
        // would go on to save an empty list over what is there.
        EXPECT_EQ(configReadVgpuFile(&list), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_ERROR_UNKNOWN);
        struct stat st{};
        EXPECT_EQ(stat(kList, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}

namespace {

// Runs body in a child that a hang cannot hold: the alarm ends it and fails the test.
void isolatedWithin(unsigned seconds, const std::function<void()> &body)
{
    qztest::runIsolated([&] {
        // Set inside the child because a forked process does not inherit a pending alarm. The
        // default action of SIGALRM ends the process.
        alarm(seconds);
        body();
        // Cancelled so that the alarm cannot hit whatever the child still does after the body. A
        // failed ASSERT in the body returns to this point as well.
        alarm(0);
    });
}

// mode holds the file type along with the permission bits, so it serves both S_ISLNK and a
// comparison with 0640.
struct Stat {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// Uses lstat, so a symbolic link is described itself and not its target. On failure the fields are
// zero, which no file type test accepts.
Stat statOf(const char *path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path, &st), 0) << path;
    return {st.st_mode, st.st_uid, st.st_gid};
}

// The debug log of a child, started as the library starts it.
std::string startTraceLog()
{
    const std::string log = "/tmp/qzml-config-" + std::to_string(getpid()) + ".log";
    // A leftover log from an earlier process with the same id could otherwise satisfy a search for
    // a message.
    unlink(log.c_str());
    setenv("__QZML_DBG_LVL", "DEBUG", 1);
    setenv("__QZML_DBG_FILE", log.c_str(), 1);
    // loggingInit gets the names of the variables, not their values, so the environment has to be
    // set before this call.
    loggingInit("__QZML_DBG_LVL", "__QZML_DBG_APPEND", "__QZML_DBG_FILE");
    return log;
}

} // namespace

// What the setters find in place of a settings file they cannot read stays as it is, and the
// setter fails instead of writing the defaults over it (nor waits on it forever).
TEST(ConfigFile, ASettingsFileThatCannotBeReadIsNeverReplaced)
{
    const std::string stored = "virt_mode = 2\ncodec_sched_policy = 1\nsched_sched_time = 30\n";
    // The file begins with valid settings and is padded beyond 65536 bytes, so its size is the
    // reason to refuse it.
    std::string huge = stored;
    while (huge.size() <= 64 * 1024)
        huge += "# padding of a file far larger than any settings file\n";
    const struct {
        const char *what;
        std::function<void()> make;
        std::function<void()> check;
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kConf, 0644), 0); }, [] { EXPECT_TRUE(S_ISFIFO(statOf(kConf).mode)); }},
        {"a link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kConf), 0); },
         [] {
             char target[64] = {};
             // readlink adds no terminating zero. The zeroed buffer and the size reduced by one
             // supply it.
             EXPECT_GT(readlink(kConf, target, sizeof target - 1), 0);
             EXPECT_STREQ(target, "/dev/zero");
         }},
        {"a directory", [] { ASSERT_EQ(mkdir(kConf, 0755), 0); }, [] { EXPECT_TRUE(S_ISDIR(statOf(kConf).mode)); }},
        {"an oversized file", [&] { writeFile(kConf, huge); }, [&] { EXPECT_EQ(readFile(kConf), huge); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Opening a FIFO for reading can wait for a writer, and /dev/zero has no end, so a
        // careless reader would hang here until the alarm.
        isolatedWithin(10, [&] {
            c.make();
            // The reader calls these cases NOT_FOUND, as it does a missing file, but a setter must
            // tell the two apart: it creates a missing file and fails on an unreadable one.
            EXPECT_EQ(readConfigFile(), QZML_ERROR_NOT_FOUND);
            EXPECT_EQ(configSetSchedInterval(20), QZML_ERROR_UNKNOWN);
            EXPECT_EQ(configSetVirtMode(0), QZML_ERROR_UNKNOWN);
            c.check();
            EXPECT_EQ(strayTemporaries(), 0u);
        });
        // The next case needs the path free. unlink does not remove a directory, hence the rmdir.
        if (unlink(kConf) != 0)
            rmdir(kConf);
    }
    // unreadable for its user, in an /etc that user may write
    writeFile(kConf, stored);
    ASSERT_EQ(chown(kConf, 65534, 65534), 0);
    // Write permission without read permission. Root would pass over these bits, so the child
    // lowers its ids before it calls the setter.
    ASSERT_EQ(chmod(kConf, 0200), 0);
    // In a sticky directory open to all, the user could create a new file and rename it over its
    // own, so the directory does not stop a replacement.
    ASSERT_EQ(chmod("/etc", 01777), 0);
    isolatedWithin(10, [&] {
        ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
        EXPECT_EQ(configSetSchedInterval(20), QZML_ERROR_UNKNOWN);
        EXPECT_EQ(config_options[2].value, 16); // nothing taken from or for the file
    });
    // Undoes the open mode for whatever runs later on the same /etc.
    chmod("/etc", 0755);
    EXPECT_EQ(readFile(kConf), stored);
}

// A line longer than the format allows is one malformed line: its tail never becomes a setting.
TEST(ConfigFile, AnOverlongLineIsOneLine)
{
    qztest::runIsolated([] {
        const std::string log = startTraceLog();
        // The "#" and 254 x make 255 characters. A reader that takes 255 at a time would see the
        // tail "virt_mode = 0" as a line of its own and replace the 2.
        writeFile(kConf, "virt_mode = 2\n#" + std::string(254, 'x') + "virt_mode = 0\nsched_sched_time = 5");
        testing::internal::CaptureStdout();
        EXPECT_EQ(readConfigFile(), QZML_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(value(0), 2);
        EXPECT_EQ(value(2), 5); // a last line without its newline still counts
        loggingShutdown();
        // The overlong line counts once and goes to the debug log, while stdout stays empty.
        EXPECT_NE(readFile(log).find("qz-smi config: /etc/krt410d_virt.conf line 2 skipped: longer than a line\n"),
                  std::string::npos);
        unlink(log.c_str());
    });
}

TEST(VgpuList, AnOverlongLineOrFieldIsOneMalformedLine)
{
    qztest::runIsolated([] {
        const std::string uuid37(37, 'u'), uuid36(36, 'v');
        // Each entry breaks one limit. The last would yield a valid vGPU at 0000:03:00.2 if
        // reading resumed after 255 characters.
        const std::vector<std::string> malformed = {
            uuid37 + " 0000:03:00.1 1",   // a UUID one character too long
            "uuid-b 0000:0003:00.0001 1", // a bus id too long
            "uuid-c 0000:03:00.1 " + std::string(64, 't'),
            std::string(255, 'z') + uuid36 + " 0000:03:00.2 2", // a long line whose tail looks like a vGPU
        };
        std::string file = uuid36 + " 0000:03:00.3 3\n";
        std::string expectedErr;
        for (const std::string &l : malformed) {
            file += l + "\n";
            // File and expected messages grow from the same strings, so the reader has to report
            // each line whole and in file order.
            expectedErr += "Failed to parse line: " + l + "\n";
        }
        writeFile(kList, file);
        testing::internal::CaptureStderr();
        vgpuConfigNode_t *list = nullptr;
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expectedErr);
        ASSERT_TRUE(list);
        // 36 characters are the longest uuid accepted, and it arrives uncut.
        EXPECT_EQ(list->uuid, uuid36);
        EXPECT_STREQ(list->busId, "0000:03:00.3");
        EXPECT_EQ(list->next, nullptr);
        configFreeVgpuList(list);
    });
}

// Deleting, saving and appending change only the lines they target; an empty bus id targets none.
TEST(VgpuList, RewritesKeepEveryOtherLineByteForByte)
{
    qztest::runIsolated([] {
        // Line b is valid despite its tab, wide spacing and extra fields. It reads as bbbb,
        // 0000:03:00.2 and 2, and its odd layout shows whether a rewrite copies the line or
        // formats it anew.
        const std::string a = "aaaa 0000:03:00.1 1\n", b = "bbbb\t0000:03:00.2   2 extra fields\n";
        // None of these lines is a vGPU: a comment, two fields, a blank line, a type of 64
        // characters and a line of 300.
        const std::string others = "# vGPUs to re-create\n"
                                   "only-two 0000:03:00.4\n"
                                   "\n"
                                   "cccc 0000:03:00.5 " +
                                   std::string(64, 't') + "\n" + std::string(300, 'z') + "\n";
        const std::string last = "dddd 0000:03:00.6 4"; // no newline at the end
        writeFile(kList, a + others + b + last);
        testing::internal::CaptureStderr();
        // An empty prefix would match the first vGPU whatever its bus id, so it is refused.
        EXPECT_EQ(configDeleteVgpuByBusId(""), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(readFile(kList), a + others + b + last);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.4"), QZML_SUCCESS); // a malformed line is no vGPU
        EXPECT_EQ(readFile(kList), a + others + b + last);
        EXPECT_EQ(configDeleteVgpuByBusId("0000:03:00.1"), QZML_SUCCESS);
        EXPECT_EQ(readFile(kList), others + b + last);

        vgpuConfigNode_t *list = nullptr;
        ASSERT_EQ(configReadVgpuFile(&list), QZML_SUCCESS);
        EXPECT_EQ(configSaveVgpuList(list), QZML_SUCCESS);
        // Saving an unchanged list returns the same bytes, down to the missing newline at the end.
        EXPECT_EQ(readFile(kList), others + b + last);
        // dropping a node drops its line; a new node goes at the end, on a line of its own
        ASSERT_TRUE(list && list->next && !list->next->next);
        // With a new uuid the node no longer fits the bbbb line. That line is dropped, and eeee is
        // written as a new one with just the three fields a node holds.
        snprintf(list->uuid, sizeof list->uuid, "eeee");
        EXPECT_EQ(configSaveVgpuList(list), QZML_SUCCESS);
        EXPECT_EQ(readFile(kList), others + last + "\neeee 0000:03:00.2 2\n");
        configFreeVgpuList(list);

        EXPECT_EQ(configAppendVgpu("ffff", "0000:03:00.7", 1), QZML_SUCCESS);
        // The file now ends in a newline, so the append adds no separator. After the dddd line one
        // had to be supplied first.
        EXPECT_EQ(readFile(kList), others + last + "\neeee 0000:03:00.2 2\nffff 0000:03:00.7 1\n");
        testing::internal::GetCapturedStderr();
    });
}

// A rewritten file keeps its owner, group and mode, and a symbolic link stays a link whose
// target holds the new content.
TEST(SettingsFiles, RewritesKeepOwnerModeAndLinks)
{
    qztest::runIsolated([] {
        ASSERT_EQ(mkdir("/etc/qz", 0755), 0);
        writeFile("/etc/qz/virt.conf", "virt_mode = 2\n");
        // A relative target is resolved from the directory of the link, so this means
        // /etc/qz/virt.conf.
        ASSERT_EQ(symlink("qz/virt.conf", kConf), 0);
        writeFile(kList, "aaaa 0000:03:00.1 1\n");
        for (const char *path : {"/etc/qz/virt.conf", kList}) {
            ASSERT_EQ(chown(path, 65534, 65534), 0);
            // 0640 and the foreign owner differ from what a file newly created by root would
            // normally get, so they must have been carried over.
            ASSERT_EQ(chmod(path, 0640), 0);
        }
        EXPECT_EQ(configSetSchedInterval(40), QZML_SUCCESS);
        EXPECT_EQ(configAppendVgpu("bbbb", "0000:03:00.2", 2), QZML_SUCCESS);

        EXPECT_TRUE(S_ISLNK(statOf(kConf).mode));
        // The new content is in the target, with the two missing rows filled in.
        EXPECT_EQ(readFile("/etc/qz/virt.conf"), "virt_mode = 2\ncodec_sched_policy = 0\nsched_sched_time = 40\n");
        EXPECT_EQ(readFile(kList), "aaaa 0000:03:00.1 1\nbbbb 0000:03:00.2 2\n");
        for (const char *path : {"/etc/qz/virt.conf", kList}) {
            const Stat st = statOf(path);
            EXPECT_TRUE(S_ISREG(st.mode)) << path;
            EXPECT_EQ(st.mode & 07777, 0640u) << path;
            EXPECT_EQ(st.uid, 65534u) << path;
            EXPECT_EQ(st.gid, 65534u) << path;
        }
        EXPECT_EQ(strayTemporaries(), 0u);
    });
}
