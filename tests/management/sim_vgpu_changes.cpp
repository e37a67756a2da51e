// vGPU changes: create, remove, reset and heads against the simulated mediated-device framework,
// with the journal showing what reached the kernel. Each case runs in its own process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "vgpu_fixture.h"

using namespace qztest;

namespace {

// Makes the library's changing calls on a simulated sysfs tree and judges them by return code, by
// the attributes left in the tree and by the journal of accesses. The set-up provides three
// instances, kI1 and kI2 on kVf1 and kI3 on kVf2, and the helpers here build paths for a virtual
// function and a type name. The journal keeps growing, so a case that counts accesses from some
// point on clears it there first. The last two tests are a pair: one runs this same program again
// as another user, and the disabled one makes the calls there.
class VgpuChanges : public VgpuTest {
protected:
    // Journal paths are resolved, so compare this one only after ctl::resolve.
    static std::string createPath(const std::string &vf, const std::string &type)
    {
        return pciDir(vf) + "/mdev_supported_types/" + type + "/create";
    }
    static std::string available(const std::string &vf, const std::string &type)
    {
        return ctl::attr(pciDir(vf) + "/mdev_supported_types/" + type + "/available_instances");
    }
    // Keeps the journal's order and also holds writes the kernel refused: in the remove test the
    // refused write for kI3 is entry 0 and the accepted one for kI2 is entry 1.
    static std::vector<qzsim::JournalEntry> allWrites()
    {
        std::vector<qzsim::JournalEntry> out;
        for (auto &e : ctl::journal())
            if (e.op == 'W')
                out.push_back(e);
        return out;
    }
};

// 8-4-4-4-12 lower-case hexadecimal, version 4, variant 10xx
bool isV4Uuid(const std::string &s)
{
    // The length test has to come first, since indexes 14 and 19 are read right after it. In
    // "0a1b2c3d-4e5f-4a6b-8c7d-000000000201" index 14 holds the version digit 4 and index 19 holds
    // 8, one of the four digits whose top bits are 10.
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-') ||
            (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos))
            return false;
    }
    return true;
}

TEST_F(VgpuChanges, CreateOnAFreeVirtualFunctionChoosesBusAndUuid)
{
    // This first query builds the instance list, which is then kept until the library restarts.
    // The later check that the count is still 3 rests on it; a first query after the creations
    // would already count the new instances.
    ASSERT_EQ(active().size(), 3u);
    ctl::clearJournal();
    // type 2: virtfn0 hosts type 1 instances, so the first room is on virtfn1
    char busId[32] = "", uuid[37] = "";
    ASSERT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_SUCCESS);
    EXPECT_STREQ(busId, kVf2);
    EXPECT_TRUE(isV4Uuid(uuid)) << uuid;
    const auto w = allWrites();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].path, ctl::resolve(createPath(kVf2, "krt410d-2")));
    EXPECT_EQ(w[0].bytes, uuid) << "the UUID text, no newline";
    EXPECT_EQ(available(kVf2, "krt410d-2"), "2\n");

    // a second UUID is another one (no reseeded generator repeats it)
    char uuid2[37] = "";
    busId[0] = '\0';
    ASSERT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid2), QZML_SUCCESS);
    EXPECT_STRNE(uuid, uuid2);

    // the list of this initialisation stays; the next one shows the new instances
    EXPECT_EQ(active().size(), 3u);
    restart();
    board_ = deviceAt(kPf);
    EXPECT_EQ(active().size(), 5u);
    EXPECT_NE(record(uuid), nullptr);
}

TEST_F(VgpuChanges, CreateOnAGivenVirtualFunctionUntilItIsFull)
{
    const char *uuids[] = {"0a1b2c3d-4e5f-4a6b-8c7d-000000000201", "0a1b2c3d-4e5f-4a6b-8c7d-000000000202",
                           "0a1b2c3d-4e5f-4a6b-8c7d-000000000203", "0a1b2c3d-4e5f-4a6b-8c7d-000000000204"};
    for (int i = 0; i < 3; ++i) {
        char busId[32], uuid[37];
        strcpy(busId, kVf2);
        strcpy(uuid, uuids[i]);
        EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_SUCCESS) << i;
    }
    EXPECT_EQ(available(kVf2, "krt410d-2"), "0\n");
    char busId[32], uuid[37];
    strcpy(busId, kVf2);
    strcpy(uuid, uuids[3]);
    // With a virtual function named, a lack of room shows up as a failed write and comes back as
    // UNKNOWN. When the library searches by itself it finds no candidate and says NOT_FOUND, as
    // the next call expects.
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_ERROR_UNKNOWN) << "the kernel refuses";
    // without a given VF no virtual function has room for type 2 any more
    busId[0] = '\0';
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_ERROR_NOT_FOUND);

    // the same UUID again: refused before anything is written
    ctl::clearJournal();
    strcpy(busId, kVf2);
    strcpy(uuid, uuids[0]);
    // kVf2 is full here, yet the answer is not UNKNOWN: the duplicate UUID is noticed before the
    // create attribute is tried.
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_ERROR_ALREADY_INITIALIZED);
    EXPECT_TRUE(allWrites().empty());
}

TEST_F(VgpuChanges, CreateRefusesBadTypesAndNullDevice)
{
    char busId[32] = "", uuid[37] = "";
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 0, busId, uuid), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 3, busId, uuid), QZML_ERROR_NOT_FOUND) << "no board describes type 3";
    EXPECT_EQ(qzmlDeviceCreateVgpu(nullptr, 1, busId, uuid), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 1, nullptr, uuid), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(allWrites().empty());
}

TEST_F(VgpuChanges, UnreadableLinkOfTheChosenVirtualFunctionIsNotFound)
{
    // make virtfn1's link unreadable: replace it by a directory
    ctl::removeAttr(pciDir(kPf) + "/virtfn1");
    // The replacement directory must offer type 2 with room. Otherwise the search would pass over
    // it to another virtual function, and the failing link read would not be reached.
    ctl::addDir(pciDir(kPf) + "/virtfn1/mdev_supported_types/krt410d-2");
    ctl::setAttr(pciDir(kPf) + "/virtfn1/mdev_supported_types/krt410d-2/available_instances", "1\n");
    char busId[32] = "", uuid[37] = "";
    EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 2, busId, uuid), QZML_ERROR_NOT_FOUND);
    EXPECT_STREQ(busId, "");
    EXPECT_TRUE(allWrites().empty());
}

// Texts that are no UUID or bus ID in full never become path components.
TEST_F(VgpuChanges, RefusedUuidAndBusIdFormsTouchNothing)
{
    const char *badUuids[] = {
        "../../../../../tmp/x",
        "6f1c0a52-1b3e-4c7d-9a10-00000000000",   // 35 characters
        "6f1c0a52-1b3e-4c7d-9a10-0000000000011", // 37 characters
        "6f1c0a52-1b3e-4c7d-9a10-00000000000g",
        "6f1c0a52+1b3e-4c7d-9a10-000000000001",
        "6f1c0a52-1b3e-4c7d-9a10-000000000/..",
    };
    const char *badBusIds[] = {"06:00.1",      "0000:06:00.1/..", "0000:06:00.10", "0000:6:00.1",
                               "zzzz:06:00.1", "0000:06:00:1",    "../../../../x"};
    for (const char *u : badUuids) {
        // uuid is wider than a UUID needs so that the 37-character text arrives whole. Cut to 36
        // characters it would read 6f1c0a52-1b3e-4c7d-9a10-000000000001, a well-formed UUID, and
        // the test would no longer check the length.
        char busId[32], uuid[64];
        strcpy(busId, kVf1);
        snprintf(uuid, sizeof uuid, "%s", u);
        EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 1, busId, uuid), QZML_ERROR_INVALID_ARGUMENT) << u;
        EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, uuid), QZML_ERROR_INVALID_ARGUMENT) << u;
        EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_ERROR_INVALID_ARGUMENT) << u;
        unsigned int heads = 0;
        EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_ERROR_INVALID_ARGUMENT) << u;
        EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, 1), QZML_ERROR_INVALID_ARGUMENT) << u;
    }
    for (const char *b : badBusIds) {
        char busId[64], uuid[37];
        snprintf(busId, sizeof busId, "%s", b);
        strcpy(uuid, kI2);
        // kI2 already exists, so INVALID_ARGUMENT instead of ALREADY_INITIALIZED shows that the
        // bus ID's form is checked before the UUID is looked up.
        EXPECT_EQ(qzmlDeviceCreateVgpu(board_, 1, busId, uuid), QZML_ERROR_INVALID_ARGUMENT) << b;
        EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_ERROR_INVALID_ARGUMENT) << b;
        unsigned int heads = 0;
        EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_ERROR_INVALID_ARGUMENT) << b;
        EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, 1), QZML_ERROR_INVALID_ARGUMENT) << b;
    }
    char empty[37] = "";
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, empty), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceResetVgpu(board_, empty, empty), QZML_ERROR_INVALID_ARGUMENT);
    // Reads count here as well, and the test does not clear the journal, so the set-up has to
    // leave it empty too.
    EXPECT_TRUE(ctl::journal().empty()) << "nothing was read or written";
}

TEST_F(VgpuChanges, RemoveBusyAliveAbsentAndFree)
{
    char busy[37], alive[37], absent[37], free_[37];
    strcpy(busy, kI3);
    strcpy(alive, kI1);
    strcpy(absent, "0a1b2c3d-4e5f-4a6b-8c7d-0000000002ff");
    strcpy(free_, kI2);
    // A running guest driver is noticed by the library itself, so nothing is written for kI1; for
    // kI3 the write is made and the kernel turns it down.
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, alive), QZML_ERROR_IN_USE);
    EXPECT_TRUE(ctl::writes(instanceDir(kI1) + "/remove").empty());
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, busy), QZML_ERROR_UNKNOWN) << "the driver refuses with EBUSY";
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, absent), QZML_ERROR_NOT_FOUND);

    const std::string remove = ctl::resolve(instanceDir(kI2) + "/remove");
    EXPECT_EQ(qzmlDeviceRemoveVgpu(nullptr, free_), QZML_SUCCESS) << "the board is not needed";
    const auto w = allWrites();
    // Of the calls so far two reached a remove attribute: kI3, refused, then kI2. The alive and
    // the absent instance left no write.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].path, remove);
    EXPECT_EQ(w[1].bytes, "1");
    EXPECT_FALSE(std::filesystem::exists(ctl::treePath(pciDir(kVf1) + "/" + kI2)));
    // an alive attribute that cannot be read counts as not running
    ctl::injectFailure(instanceAttr(kI1, "alive"), {.readErr = EIO});
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board_, alive), QZML_SUCCESS);
}

TEST_F(VgpuChanges, ResetIsCountedAndItsFailuresMapped)
{
    char busId[32], uuid[37];
    strcpy(busId, kVf1);
    strcpy(uuid, kI2);
    const std::string counter = pciDir(kVf1) + "/" + kI2 + "/krt410d_hwmon/reset.@count";
    EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_SUCCESS);
    EXPECT_EQ(ctl::attr(counter), "1\n");
    EXPECT_EQ(ctl::writes(pciDir(kVf1) + "/" + kI2 + "/krt410d_hwmon/reset").at(0).bytes, "1");

    ctl::injectFailure(pciDir(kVf1) + "/" + kI2 + "/krt410d_hwmon/reset", {.writeErr = EIO});
    EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ctl::attr(counter), "1\n");

    strcpy(uuid, kI3); // on the other virtual function
    // busId still names kVf1, while kI3 sits on kVf2. The pair has to match, so a valid UUID alone
    // is not enough.
    EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_ERROR_NOT_FOUND);
}

TEST_F(VgpuChanges, HeadsWithinTheTypesBounds)
{
    char busId[32], uuid[37];
    strcpy(busId, kVf2);
    strcpy(uuid, kI3); // type 2: two heads at most
    unsigned int heads = 0;
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_SUCCESS);
    EXPECT_EQ(heads, 2u);
    EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, 1), QZML_SUCCESS);
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_SUCCESS);
    EXPECT_EQ(heads, 1u);
    EXPECT_EQ(ctl::writes(pciDir(kVf2) + "/" + kI3 + "/krt410d_hwmon/heads").at(0).bytes, "1");

    struct {
        unsigned int heads;
        qzmlReturn_t rc;
    } const sets[] = {{3, QZML_ERROR_INVALID_ARGUMENT}, {0, QZML_ERROR_INVALID_ARGUMENT}, {2, QZML_SUCCESS}};
    for (const auto &c : sets)
        EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, c.heads), c.rc) << c.heads;

    const std::string attr = pciDir(kVf2) + "/" + kI3 + "/krt410d_hwmon/heads";
    ctl::injectFailure(attr, {.writeErr = EIO});
    EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, 1), QZML_ERROR_NOT_SUPPORTED);
    ctl::clearFailure(attr);
    ctl::setAttr(attr, "0\n");
    ctl::setMode(attr, 0644);
    // 7 is a marker no answer here would produce, so finding it again shows that a stored count of
    // 0 is refused without touching the output.
    heads = 7;
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(heads, 7u);
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    strcpy(busId, kVf1); // no such instance there
    // The same mismatch of instance and virtual function gives NOT_FOUND from the reset call but
    // NOT_SUPPORTED from both heads calls.
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlDeviceSetVgpuHeads(board_, busId, uuid, 1), QZML_ERROR_NOT_SUPPORTED);
}

// A generated UUID leaves the process's C generator alone: the random failure injection keeps the
// sequence its seed gives. Each half is a fresh library life; the parent never calls the library.
TEST(VgpuUuids, RandomFailureInjectionKeepsItsSequence)
{
    constexpr int kRate = 50, kCalls = 40;
    // a seed whose first two draws (initialisation, creation) let the calls through
    unsigned int seed = 1;
    // Leaves the loop with the generator exactly two draws past srand(seed). The expected text
    // below goes on from there, so no srand or extra rand may come between.
    for (;; ++seed) {
        srand(seed);
        const int a = rand() % 100, b = rand() % 100;
        if (a >= kRate && b >= kRate)
            break;
    }
    std::string expected;
    for (int i = 0; i < kCalls; ++i)
        expected += rand() % 100 < kRate ? 'x' : '.';

    // Runs one library life in a child process and returns what it saw. A child cannot hand back a
    // string through memory, so the pattern travels in a file, one per variant.
    auto pattern = [&](bool generate) {
        const std::string file = logPathFor(generate ? "pattern-generated" : "pattern-given");
        runIsolated([&] {
            // Both variables have to be set before qzmlInit, whose own call already takes the
            // first draw.
            setenv("__QZML_TESTING_FAIL_RANDOM", std::to_string(kRate).c_str(), 1);
            setenv("__QZML_TESTING_FAIL_RANDOM_SEED", std::to_string(seed).c_str(), 1);
            ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
            char busId[32] = "", uuid[37] = "";
            if (!generate)
                strcpy(uuid, "0a1b2c3d-4e5f-4a6b-8c7d-000000000301");
            // the board without a handle query, so that no other call draws from the generator
            EXPECT_EQ(qzmlDeviceCreateVgpu(&globals.devices[0], 1, busId, uuid), QZML_SUCCESS);
            std::string seen;
            unsigned int n = 0;
            for (int i = 0; i < kCalls; ++i)
                seen += qzmlDeviceGetCount(&n) == QZML_SUCCESS ? '.' : 'x';
            FILE *f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(seen.c_str(), f);
            fclose(f);
            qzmlShutdown();
        });
        return readFile(file);
    };
    // Both runs are compared with the sequence worked out here, not just with each other, so a
    // shift common to both would also fail. One extra draw for the UUID would move the whole
    // pattern by a place.
    EXPECT_EQ(pattern(false), expected);
    EXPECT_EQ(pattern(true), expected);
}

// The non-root half of NonRootCallsAreRefusedBeforeAnyRead, run under setpriv.
TEST(VgpuAsNobody, DISABLED_Calls)
{
    // Stops at once if the disabled tests are run as root, where the calls could go through and
    // change the tree.
    ASSERT_NE(getuid(), 0u);
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    qzmlDevice_t board = deviceAt("0000:06:00.0");
    char busId[32] = "", uuid[37] = "", vf[32] = "0000:06:00.1", inst[37] = "6f1c0a52-1b3e-4c7d-9a10-000000000002";
    unsigned int heads = 0;
    EXPECT_EQ(qzmlDeviceCreateVgpu(board, 1, busId, uuid), QZML_ERROR_NO_PERMISSION);
    EXPECT_EQ(qzmlDeviceResetVgpu(board, vf, inst), QZML_ERROR_NO_PERMISSION);
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board, vf, inst, &heads), QZML_ERROR_NO_PERMISSION);
    EXPECT_EQ(qzmlDeviceSetVgpuHeads(board, vf, inst, 1), QZML_ERROR_NO_PERMISSION);
    // remove has no root check: the write-only attribute refuses the other user
    EXPECT_EQ(qzmlDeviceRemoveVgpu(board, inst), QZML_ERROR_UNKNOWN);
    qzmlShutdown();
}

TEST_F(VgpuChanges, NonRootCallsAreRefusedBeforeAnyRead)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ctl::clearJournal();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("__QZML_DBG_LVL");
        unsetenv("__QZML_DBG_FILE");
        // Changing the uid needs privilege, so this test itself has to run as root. DISABLED_Calls
        // is skipped by default, hence the flag beside the filter.
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
              "--gtest_also_run_disabled_tests", "--gtest_filter=VgpuAsNobody.DISABLED_Calls", (char *)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers copied from the parent, and
        // 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the calls as uid 65534 failed";
    // only remove reached an instance: its alive read and its refused write
    const std::string removed = ctl::resolve(instanceDir(kI2));
    for (const auto &e : ctl::journal()) {
        EXPECT_EQ(e.path.find("mdev_supported_types"), std::string::npos) << e.path;
        // The text -9a10- comes from the UUID of the instance the child names, so it picks out
        // paths that lead into an instance.
        if (e.path.find("-9a10-") != std::string::npos) {
            EXPECT_TRUE(e.path == removed + "/krt410d_hwmon/alive" || e.path == removed + "/remove") << e.path;
        }
    }
}

} // namespace
