// The read-only vGPU API: every per-board, per-type and per-instance query as one table of
// (entry, arguments, expected code and outputs), with their size conventions.
#include <cstring>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include "vgpu_fixture.h"

using namespace qztest;

namespace {

// Checks the queries that change nothing, mostly through one table. Small lambda factories bind
// the arguments of a call and give back a function that makes the call, writes its outputs into
// one string and returns the code; the loop then compares code and string with the row. The
// fixture must start its guest before the first instance query, because the library ties guests to
// instances while it builds a list it then keeps. Separate tests cover state left by earlier
// calls, read counts, a board without a vGPU context, the log lines of each entry and the ring
// walk.
std::string join(const unsigned int *v, unsigned int n)
{
    std::string s;
    for (unsigned int i = 0; i < n; ++i)
        s += (i ? " " : "") + std::to_string(v[i]);
    return s;
}

// The ids come in the order of the set-up's instances: i1 is kI1, i2 shares its virtual function,
// and i3 is kI3 on the other one. The single guest therefore belongs to i1 and i2, while i3 serves
// as the instance without a guest.
class VgpuQueries : public VgpuTest {
protected:
    void SetUp() override
    {
        VgpuTest::SetUp();
        guest({"-name", "guest=vm1", "-device", "vfio-pci,host=0000:06:00.1"}); // instances 1 and 2
        const auto ids = active();
        ASSERT_EQ(ids.size(), 3u);
        i1 = ids[0], i2 = ids[1], i3 = ids[2];
        char version[32];
        ASSERT_EQ(qzmlSystemGetDriverVersion(version, sizeof version), QZML_SUCCESS);
        driver = version;
    }
    qzmlVgpuInstance_t i1 = 0, i2 = 0, i3 = 0;
    std::string driver;
};

// One row of the table. call makes the library call when the loop runs it, not when the row is
// built, and puts the outputs into its argument.
struct Case {
    const char *what;
    std::function<qzmlReturn_t(std::string &out)> call;
    qzmlReturn_t code;
    std::string out; // the outputs as text, checked when the code matches
};

TEST_F(VgpuQueries, EveryEntryAsOneTable)
{
    qzmlDevice_t d = board_;
    // Gives the ids on success and otherwise the count the library wrote back. array is separate
    // from count so that a non-zero count with a null array can be tried. count must not exceed
    // the eight places of ids.
    auto supported = [d](unsigned int count, bool array) {
        return [=](std::string &o) {
            unsigned int n = count, ids[8] = {};
            const qzmlReturn_t rc = qzmlDeviceGetSupportedVgpus(d, &n, array ? ids : nullptr);
            o = rc == QZML_SUCCESS ? join(ids, n) : std::to_string(n);
            return rc;
        };
    };
    auto creatable = [d](unsigned int count) {
        return [=](std::string &o) {
            unsigned int n = count, ids[32] = {};
            const qzmlReturn_t rc = qzmlDeviceGetCreatableVgpus(d, &n, count ? ids : nullptr);
            o = rc == QZML_SUCCESS ? join(ids, n) : std::to_string(n);
            return rc;
        };
    };
    auto maxInstances = [d](unsigned int type) {
        return [=](std::string &o) {
            unsigned int n = 0;
            const qzmlReturn_t rc = qzmlVgpuTypeGetMaxInstances(d, type, &n);
            o = std::to_string(n);
            return rc;
        };
    };
    auto activeCount = [d](unsigned int count) {
        return [=](std::string &o) {
            unsigned int n = count, ids[32] = {};
            const qzmlReturn_t rc = qzmlDeviceGetActiveVgpus(d, &n, count ? ids : nullptr);
            o = std::to_string(n);
            return rc;
        };
    };
    // record and size vary independently, so a null record can be tried with the full size and
    // with 0. A size error yields the size the library asks for, which is 380 after an offer of
    // 379.
    auto pgpuMetadata = [d](unsigned int size, bool record) {
        return [=](std::string &o) {
            qzmlVgpuPgpuMetadata_t m{};
            unsigned int n = size;
            const qzmlReturn_t rc = qzmlDeviceGetVgpuMetadata(d, record ? &m : nullptr, &n);
            // data is cut out as 64 bytes and ended at its first zero byte by c_str(). Going
            // through std::string puts a terminator behind the 64 bytes, so the text cannot run on
            // past them.
            o = rc != QZML_SUCCESS
                    ? std::to_string(n)
                    : std::to_string(m.version) + " " + std::to_string(m.revision) + " " + m.hostDriverVersion + " " +
                          std::to_string(m.vgpuVersionMin) + " " + std::to_string(m.vgpuVersionMax) + " " +
                          std::to_string(m.dataLength) + " " + std::string(m.data, 64).c_str();
            return rc;
        };
    };
    // The two outcomes give n different meanings: on success it is the length of the text without
    // its terminator, 10 for "qzgpu 2200", and on a size error it is the buffer size wanted, 256.
    auto pgpuString = [d](unsigned int size, bool buffer) {
        return [=](std::string &o) {
            char text[256] = "";
            unsigned int n = size;
            const qzmlReturn_t rc = qzmlDeviceGetPgpuMetadataString(d, buffer ? text : nullptr, &n);
            o = rc == QZML_SUCCESS ? std::string(text) + " " + std::to_string(n) : std::to_string(n);
            return rc;
        };
    };
    auto encoderCapacity = [d](unsigned int type) {
        return [=](std::string &o) {
            // 99 is no expected answer, so the row that wants 0 passes only if the call really
            // stores it.
            unsigned int c = 99;
            const qzmlReturn_t rc = qzmlDeviceGetEncoderCapacity(d, type, &c);
            o = std::to_string(c);
            return rc;
        };
    };
    using TextEntry = qzmlReturn_t (*)(qzmlVgpuTypeId_t, char *, unsigned int *);
    // The entries with this signature share one factory, and the entry is passed as a pointer.
    // After the text comes a bar and the size that was written back: "KRT-2Q|64" for type 2, where
    // 80 was offered.
    auto typeText = [](TextEntry entry, unsigned int type, unsigned int size, bool buffer) {
        return [=](std::string &o) {
            char text[64];
            // Filled with a byte that is no terminator, so that the empty class, expected as
            // "|64", shows that the library ended the text itself.
            memset(text, 'x', sizeof text);
            unsigned int n = size;
            const qzmlReturn_t rc = entry(type, buffer ? text : nullptr, &n);
            o = rc == QZML_SUCCESS ? std::string(text, 64).c_str() + std::string("|") + std::to_string(n)
                                   : std::to_string(n);
            return rc;
        };
    };
    // Serves entries that store an unsigned long long. typeUint below does the same for unsigned
    // int; the pointer type has to match the entry, so one factory with a fixed variable cannot
    // serve both.
    auto typeNumber = [](auto entry, unsigned int type) {
        return [=](std::string &o) {
            unsigned long long v = 0;
            const qzmlReturn_t rc = entry(type, &v);
            o = std::to_string(v);
            return rc;
        };
    };
    auto typeUint = [](auto entry, unsigned int type) {
        return [=](std::string &o) {
            unsigned int v = 0;
            const qzmlReturn_t rc = entry(type, &v);
            o = std::to_string(v);
            return rc;
        };
    };
    // Heads count from 0: type 2 has two of them, so head 1 is the last one answered and head 2 is
    // refused.
    auto resolution = [](unsigned int type, unsigned int head) {
        return [=](std::string &o) {
            unsigned int x = 0, y = 0;
            const qzmlReturn_t rc = qzmlVgpuTypeGetResolution(type, head, &x, &y);
            o = std::to_string(x) + "x" + std::to_string(y);
            return rc;
        };
    };
    auto deviceId = [](unsigned int type) {
        return [=](std::string &o) {
            unsigned long long dev = 9, sub = 9;
            const qzmlReturn_t rc = qzmlVgpuTypeGetDeviceID(type, &dev, &sub);
            o = std::to_string(dev) + " " + std::to_string(sub);
            return rc;
        };
    };
    // id is held by reference, unlike size, so the argument must outlive the table. i1 to i3 are
    // members, and none and unknown are locals of this test; a literal such as 999 would leave a
    // dangling reference by the time the loop runs. The other factories that take an instance id
    // do the same.
    auto vmId = [](const qzmlVgpuInstance_t &id, unsigned int size) {
        return [&id, size](std::string &o) {
            // The markers show whether a refused call wrote anything: offered 79 bytes, the call
            // must leave "9 untouched". On success without a guest it gives type 0 and the text
            // "0".
            char text[96] = "untouched";
            qzmlVgpuVmIdType_t kind = 9;
            const qzmlReturn_t rc = qzmlVgpuInstanceGetVmID(id, text, size, &kind);
            o = std::to_string(kind) + " " + text;
            return rc;
        };
    };
    using InstanceText = qzmlReturn_t (*)(qzmlVgpuInstance_t, char *, unsigned int);
    // The buffer's text is taken whatever the code is, so a row can demand that a failed call left
    // it alone, as the UUID row with 36 bytes does.
    auto instanceText = [](InstanceText entry, const qzmlVgpuInstance_t &id, unsigned int size) {
        return [=, &id](std::string &o) {
            char text[96] = "untouched";
            const qzmlReturn_t rc = entry(id, text, size);
            o = text;
            return rc;
        };
    };
    auto instanceUint = [](auto entry, const qzmlVgpuInstance_t &id) {
        return [=, &id](std::string &o) {
            unsigned int v = 99;
            const qzmlReturn_t rc = entry(id, &v);
            o = std::to_string(v);
            return rc;
        };
    };
    auto metadata = [](const qzmlVgpuInstance_t &id, unsigned int size) {
        return [=, &id](std::string &o) {
            qzmlVgpuMetadata_t m{};
            unsigned int n = size;
            const qzmlReturn_t rc = qzmlVgpuInstanceGetMetadata(id, &m, &n);
            // Same cut at the first zero byte as for the board's metadata. A guest driver that is
            // not running makes the whole call fail with UNKNOWN, so no partly filled record is
            // turned into text.
            o = rc != QZML_SUCCESS ? std::to_string(n)
                                   : std::to_string(m.version) + " " + std::to_string(m.revision) + " " +
                                         std::to_string(m.guestInfoState) + " " + m.guestDriverVersion + " " +
                                         m.hostDriverVersion + " " + std::to_string(m.dataLength) + " " +
                                         std::to_string(m.vgpuTypeId) + " " + std::string(m.data, 64).c_str();
            return rc;
        };
    };
    auto inUse = [](const qzmlVgpuInstance_t &id) {
        return [&id](std::string &o) {
            // 9 is neither of the two answers. In use means a matched guest: i2 gives 1 although
            // its guest driver does not run, because it lies on the same virtual function as i1.
            int v = 9;
            const qzmlReturn_t rc = qzmlVgpuInstanceGetInUse(id, &v);
            o = std::to_string(v);
            return rc;
        };
    };
    auto pciId = [](const qzmlVgpuInstance_t &id) {
        return [&id](std::string &o) {
            char text[32] = "";
            const qzmlReturn_t rc = qzmlVgpuInstanceGetPciId(id, text);
            o = text;
            return rc;
        };
    };
    auto encoderStats = [](const qzmlVgpuInstance_t &id) {
        return [&id](std::string &) {
            unsigned int n = 0, fps = 0, latency = 0;
            return qzmlVgpuInstanceGetEncoderStats(id, &n, &fps, &latency);
        };
    };
    auto encoderSessions = [](const qzmlVgpuInstance_t &id) {
        return [&id](std::string &) {
            unsigned int n = 0;
            return qzmlVgpuInstanceGetEncoderSessions(id, &n, nullptr);
        };
    };
    // 0 is refused as an argument, while 999 passes that check and is then not found in the list.
    // They are named objects because the factories keep references to them.
    const qzmlVgpuInstance_t none = 0, unknown = 999;
    const std::string pgpu = "3 1 " + driver + " 1 1 256 qzgpu 2200";

    // The order of the rows matters, as they share one library life: the supported-types rows make
    // the type records that let type 3 answer NOT_FOUND further down instead of INVALID_ARGUMENT.
    // Size limits are probed in pairs, the smallest accepted size and one less, such as 380 and
    // 379, 64 and 63, or 468 and 467.
    const Case cases[] = {
        // per board
        {"supported, size query", supported(0, false), QZML_ERROR_INSUFFICIENT_SIZE, "4"},
        {"supported, too small", supported(3, true), QZML_ERROR_INSUFFICIENT_SIZE, "4"},
        {"supported, no array", supported(2, false), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"supported", supported(4, true), QZML_SUCCESS, "1 2 3 4"},
        {"creatable: the first VF with room", creatable(32), QZML_SUCCESS, "1"},
        {"creatable, size query", creatable(0), QZML_ERROR_INSUFFICIENT_SIZE, "1"},
        {"max instances of type 2", maxInstances(2), QZML_SUCCESS, "4"},
        {"max instances of an unsupported type", maxInstances(5), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"max instances of type 0", maxInstances(0), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"active, size query", activeCount(0), QZML_ERROR_INSUFFICIENT_SIZE, "3"},
        {"active, too small", activeCount(2), QZML_ERROR_INSUFFICIENT_SIZE, "3"},
        {"board metadata", pgpuMetadata(380, true), QZML_SUCCESS, pgpu},
        {"board metadata, 379", pgpuMetadata(379, true), QZML_ERROR_INSUFFICIENT_SIZE, "380"},
        {"board metadata, size query", pgpuMetadata(0, false), QZML_ERROR_INSUFFICIENT_SIZE, "380"},
        {"board metadata, no record", pgpuMetadata(380, false), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"metadata text", pgpuString(256, true), QZML_SUCCESS, "qzgpu 2200 10"},
        {"metadata text, 255", pgpuString(255, true), QZML_ERROR_INSUFFICIENT_SIZE, "256"},
        {"metadata text, size query", pgpuString(0, false), QZML_ERROR_INSUFFICIENT_SIZE, "256"},
        {"encoder capacity type 1", encoderCapacity(1), QZML_SUCCESS, "0"},
        {"encoder capacity type 2", encoderCapacity(2), QZML_ERROR_INVALID_ARGUMENT, ""},
        // per type
        {"class, size query", typeText(qzmlVgpuTypeGetClass, 1, 0, false), QZML_ERROR_INSUFFICIENT_SIZE, "64"},
        {"class", typeText(qzmlVgpuTypeGetClass, 1, 64, true), QZML_SUCCESS, "|64"},
        {"class, 63", typeText(qzmlVgpuTypeGetClass, 1, 63, true), QZML_ERROR_INSUFFICIENT_SIZE, "64"},
        {"class, no buffer", typeText(qzmlVgpuTypeGetClass, 1, 64, false), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"name of type 1", typeText(qzmlVgpuTypeGetName, 1, 64, true), QZML_SUCCESS, "KRT-1Q|64"},
        {"name of type 2", typeText(qzmlVgpuTypeGetName, 2, 80, true), QZML_SUCCESS, "KRT-2Q|64"},
        {"name of type 0", typeText(qzmlVgpuTypeGetName, 0, 64, true), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"name of a type no board describes", typeText(qzmlVgpuTypeGetName, 3, 64, true), QZML_ERROR_NOT_FOUND, ""},
        {"board of type 1", deviceId(1), QZML_SUCCESS, "0 0"},
        {"frame buffer of type 2", typeNumber(qzmlVgpuTypeGetFramebufferSize, 2), QZML_SUCCESS, "2147483648"},
        {"heads of type 2", typeUint(qzmlVgpuTypeGetNumDisplayHeads, 2), QZML_SUCCESS, "2"},
        {"resolution of head 1", resolution(2, 1), QZML_SUCCESS, "3840x2160"},
        {"resolution of head 2 of 2", resolution(2, 2), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"frame-rate limit of a type", typeUint(qzmlVgpuTypeGetFrameRateLimit, 1), QZML_ERROR_NOT_SUPPORTED, ""},
        {"instances per VM", typeUint(qzmlVgpuTypeGetMaxInstancesPerVm, 7), QZML_SUCCESS, "1"},
        {"instances per VM of type 0", typeUint(qzmlVgpuTypeGetMaxInstancesPerVm, 0), QZML_ERROR_INVALID_ARGUMENT, ""},
        // per instance
        {"VM id of a guest", vmId(i1, 80), QZML_SUCCESS, "2 vm1"},
        {"VM id without a guest", vmId(i3, 80), QZML_SUCCESS, "0 0"},
        {"VM id, 79", vmId(i1, 79), QZML_ERROR_INSUFFICIENT_SIZE, "9 untouched"},
        {"VM id of instance 0", vmId(none, 80), QZML_ERROR_INVALID_ARGUMENT, ""},
        {"VM id of an unlisted instance", vmId(unknown, 80), QZML_ERROR_NOT_FOUND, ""},
        {"UUID", instanceText(qzmlVgpuInstanceGetUUID, i1, 37), QZML_SUCCESS, kI1},
        {"UUID, 36", instanceText(qzmlVgpuInstanceGetUUID, i1, 36), QZML_ERROR_INSUFFICIENT_SIZE, "untouched"},
        {"vGPU UUID", instanceText(qzmlVgpuInstanceGetVgpuUUID, i3, 37), QZML_SUCCESS, kI3},
        {"vGPU UUID, 36", instanceText(qzmlVgpuInstanceGetVgpuUUID, i3, 36), QZML_ERROR_INSUFFICIENT_SIZE, ""},
        {"guest driver", instanceText(qzmlVgpuInstanceGetVmDriverVersion, i1, 6), QZML_SUCCESS, "1.2.3"},
        {"guest driver, 5", instanceText(qzmlVgpuInstanceGetVmDriverVersion, i1, 5), QZML_ERROR_INSUFFICIENT_SIZE, ""},
        {"guest driver not running", instanceText(qzmlVgpuInstanceGetVmDriverVersion, i2, 80), QZML_ERROR_NOT_FOUND,
         ""},
        {"metadata", metadata(i1, 468), QZML_SUCCESS, "3 1 1 1.2.3 " + driver + " 260 1 qzgpu 2200"},
        {"metadata, 467", metadata(i1, 467), QZML_ERROR_INSUFFICIENT_SIZE, "468"},
        {"metadata, guest driver not running", metadata(i2, 468), QZML_ERROR_UNKNOWN, ""},
        {"type", instanceUint(qzmlVgpuInstanceGetType, i3), QZML_SUCCESS, "2"},
        {"type of an unlisted instance", instanceUint(qzmlVgpuInstanceGetType, unknown), QZML_ERROR_NOT_FOUND, ""},
        {"frame-rate limit", instanceUint(qzmlVgpuInstanceGetFrameRateLimit, i1), QZML_ERROR_NOT_SUPPORTED, ""},
        {"encoder capacity", instanceUint(qzmlVgpuInstanceGetEncoderCapacity, i1), QZML_ERROR_NOT_SUPPORTED, ""},
        {"encoder statistics", encoderStats(i1), QZML_ERROR_NOT_SUPPORTED, ""},
        {"encoder sessions", encoderSessions(i1), QZML_ERROR_NOT_SUPPORTED, ""},
        {"virtual function", pciId(i3), QZML_SUCCESS, kVf2},
        {"in use: guest driver running", inUse(i1), QZML_SUCCESS, "1"},
        {"in use: guest matched, driver not running", inUse(i2), QZML_SUCCESS, "1"},
        {"in use: no guest", inUse(i3), QZML_SUCCESS, "0"},
    };
    // Non-fatal checks, so one failing row does not hide the others. The text is compared only
    // after the code matched, because a different outcome fills it with something else.
    for (const auto &c : cases) {
        std::string out;
        const qzmlReturn_t rc = c.call(out);
        EXPECT_EQ(rc, c.code) << c.what;
        if (rc == c.code && !c.out.empty()) {
            EXPECT_EQ(out, c.out) << c.what;
        }
    }
}

TEST_F(VgpuQueries, TypeQueriesNeedATypeRecordFirst)
{
    restart(); // no query has made a type record yet
    char name[64];
    unsigned int size = sizeof name;
    EXPECT_EQ(qzmlVgpuTypeGetName(4, name, &size), QZML_ERROR_INVALID_ARGUMENT);
    unsigned int n = 4, ids[4];
    board_ = deviceAt(kPf);
    // Makes a record for each of the four supported types. The answer for type 4 then moves from
    // INVALID_ARGUMENT to NOT_FOUND, while type 2 has a description and can be named.
    ASSERT_EQ(qzmlDeviceGetSupportedVgpus(board_, &n, ids), QZML_SUCCESS);
    EXPECT_EQ(qzmlVgpuTypeGetName(4, name, &size), QZML_ERROR_NOT_FOUND) << "a record, but no description";
    EXPECT_EQ(qzmlVgpuTypeGetName(2, name, &size), QZML_SUCCESS);
    EXPECT_STREQ(name, "KRT-2Q");
}

// One refresh time for all instances: within a second nothing is read again, for any instance.
TEST_F(VgpuQueries, FrameBufferUseIsReadAtMostOnceASecond)
{
    unsigned long long used = 0;
    // The new values differ from the ones stored when the list was built, so 1000 can only come
    // from a fresh read and 0 for i3 only from the stored record.
    ctl::setAttr(instanceAttr(kI1, "fb_memory_used"), "1000\n");
    ctl::setAttr(instanceAttr(kI3, "fb_memory_used"), "3000\n");
    ctl::clearJournal();
    EXPECT_EQ(qzmlVgpuInstanceGetFbUsage(i1, &used), QZML_SUCCESS);
    EXPECT_EQ(used, 1000u);
    // The read for i1 just now started the second for all instances, so this call reads nothing
    // although i3's own attribute was not refreshed. The three calls have to finish within that
    // second.
    EXPECT_EQ(qzmlVgpuInstanceGetFbUsage(i3, &used), QZML_SUCCESS);
    EXPECT_EQ(used, 0u) << "the stored value of an instance whose guest driver never ran";
    EXPECT_EQ(qzmlVgpuInstanceGetFbUsage(i1, &used), QZML_SUCCESS);
    EXPECT_EQ(used, 1000u);
    EXPECT_EQ(readsOf(instanceAttr(kI1, "fb_memory_used")), 1u);
    EXPECT_EQ(readsOf(instanceAttr(kI3, "fb_memory_used")), 0u);
    EXPECT_EQ(qzmlVgpuInstanceGetFbUsage(i1, nullptr), QZML_ERROR_INVALID_ARGUMENT);
}

// A board in another virtualisation mode has no vGPU context (default boards).
TEST(OffHost, PerBoardEntriesAreNotSupported)
{
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    qzmlDevice_t d = deviceAt("0000:03:00.0");
    unsigned int n = 4, ids[32] = {};
    qzmlVgpuPgpuMetadata_t m;
    char text[256];
    qzmlValueType_t type;
    qzmlVgpuInstanceUtilizationSample_t s[4];
    qzmlVgpuProcessUtilizationSample_t p[64];
    EXPECT_EQ(qzmlDeviceGetSupportedVgpus(d, &n, ids), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlDeviceGetCreatableVgpus(d, &n, ids), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlVgpuTypeGetMaxInstances(d, 1, &n), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlDeviceGetActiveVgpus(d, &n, ids), QZML_ERROR_NOT_SUPPORTED);
    // n is both input and output, so it is set to what each entry wants before the call; a wrong
    // size could bring up a size error instead of the missing context.
    n = sizeof m;
    EXPECT_EQ(qzmlDeviceGetVgpuMetadata(d, &m, &n), QZML_ERROR_NOT_SUPPORTED);
    n = sizeof text;
    EXPECT_EQ(qzmlDeviceGetPgpuMetadataString(d, text, &n), QZML_ERROR_NOT_SUPPORTED);
    n = 4;
    EXPECT_EQ(qzmlDeviceGetVgpuUtilization(d, 0, &type, &n, s), QZML_ERROR_NOT_SUPPORTED);
    n = 64;
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(d, 0, &n, p), QZML_ERROR_NOT_SUPPORTED);
    n = 0;
    // The one per-board entry here that succeeds without a vGPU context.
    EXPECT_EQ(qzmlDeviceGetEncoderCapacity(d, 0, &n), QZML_SUCCESS);
    EXPECT_EQ(d->vgpuContext, nullptr);
    unsigned int perVm = 0;
    // Needs no board and no type record. The name query does need a record, and nothing in this
    // process has made one, so it gives INVALID_ARGUMENT; with no list either, instance 1 is not
    // found.
    EXPECT_EQ(qzmlVgpuTypeGetMaxInstancesPerVm(1, &perVm), QZML_SUCCESS);
    char name[64];
    unsigned int size = 64;
    EXPECT_EQ(qzmlVgpuTypeGetName(1, name, &size), QZML_ERROR_INVALID_ARGUMENT);
    int inUse = 0;
    EXPECT_EQ(qzmlVgpuInstanceGetInUse(1, &inUse), QZML_ERROR_NOT_FOUND);
    qzmlShutdown();
}

} // namespace

namespace {

// Every vGPU entry runs in the call frame: its entry and return lines, and apiEnter's answer
// once the library is shut down.
TEST(VgpuFrame, EveryEntryWritesItsLinesAndNeedsTheLibrary)
{
    const std::string log = debugLogTo(logPathFor("vgpu-frame"));
    // Each call passes null or zero arguments that the entry must refuse, so one expected code
    // fits the table. The name also serves as the key for finding the entry's log lines.
    // qzmlVgpuInstanceGetVmID gets 80, the smallest size it accepts, so that its id and null
    // pointers are what is wrong.
    const std::vector<std::pair<const char *, std::function<qzmlReturn_t()>>> entries = {
        {"qzmlDeviceCreateVgpu", [] { return qzmlDeviceCreateVgpu(nullptr, 0, nullptr, nullptr); }},
        {"qzmlDeviceRemoveVgpu", [] { return qzmlDeviceRemoveVgpu(nullptr, nullptr); }},
        {"qzmlDeviceResetVgpu", [] { return qzmlDeviceResetVgpu(nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetVgpuHeads", [] { return qzmlDeviceGetVgpuHeads(nullptr, nullptr, nullptr, nullptr); }},
        {"qzmlDeviceSetVgpuHeads", [] { return qzmlDeviceSetVgpuHeads(nullptr, nullptr, nullptr, 0); }},
        {"qzmlDeviceGetSupportedVgpus", [] { return qzmlDeviceGetSupportedVgpus(nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetCreatableVgpus", [] { return qzmlDeviceGetCreatableVgpus(nullptr, nullptr, nullptr); }},
        {"qzmlVgpuTypeGetMaxInstances", [] { return qzmlVgpuTypeGetMaxInstances(nullptr, 0, nullptr); }},
        {"qzmlDeviceGetActiveVgpus", [] { return qzmlDeviceGetActiveVgpus(nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetVgpuMetadata", [] { return qzmlDeviceGetVgpuMetadata(nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetPgpuMetadataString", [] { return qzmlDeviceGetPgpuMetadataString(nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetEncoderCapacity", [] { return qzmlDeviceGetEncoderCapacity(nullptr, 0, nullptr); }},
        {"qzmlVgpuTypeGetClass", [] { return qzmlVgpuTypeGetClass(0, nullptr, nullptr); }},
        {"qzmlVgpuTypeGetName", [] { return qzmlVgpuTypeGetName(0, nullptr, nullptr); }},
        {"qzmlVgpuTypeGetDeviceID", [] { return qzmlVgpuTypeGetDeviceID(0, nullptr, nullptr); }},
        {"qzmlVgpuTypeGetFramebufferSize", [] { return qzmlVgpuTypeGetFramebufferSize(0, nullptr); }},
        {"qzmlVgpuTypeGetNumDisplayHeads", [] { return qzmlVgpuTypeGetNumDisplayHeads(0, nullptr); }},
        {"qzmlVgpuTypeGetResolution", [] { return qzmlVgpuTypeGetResolution(0, 0, nullptr, nullptr); }},
        {"qzmlVgpuTypeGetFrameRateLimit", [] { return qzmlVgpuTypeGetFrameRateLimit(0, nullptr); }},
        {"qzmlVgpuTypeGetMaxInstancesPerVm", [] { return qzmlVgpuTypeGetMaxInstancesPerVm(0, nullptr); }},
        {"qzmlVgpuInstanceGetVmID", [] { return qzmlVgpuInstanceGetVmID(0, nullptr, 80, nullptr); }},
        {"qzmlVgpuInstanceGetUUID", [] { return qzmlVgpuInstanceGetUUID(0, nullptr, 0); }},
        {"qzmlVgpuInstanceGetVgpuUUID", [] { return qzmlVgpuInstanceGetVgpuUUID(0, nullptr, 0); }},
        {"qzmlVgpuInstanceGetVmDriverVersion", [] { return qzmlVgpuInstanceGetVmDriverVersion(0, nullptr, 0); }},
        {"qzmlVgpuInstanceGetFbUsage", [] { return qzmlVgpuInstanceGetFbUsage(0, nullptr); }},
        {"qzmlVgpuInstanceGetType", [] { return qzmlVgpuInstanceGetType(0, nullptr); }},
        {"qzmlVgpuInstanceGetFrameRateLimit", [] { return qzmlVgpuInstanceGetFrameRateLimit(0, nullptr); }},
        {"qzmlVgpuInstanceGetEncoderCapacity", [] { return qzmlVgpuInstanceGetEncoderCapacity(0, nullptr); }},
        {"qzmlVgpuInstanceGetMetadata", [] { return qzmlVgpuInstanceGetMetadata(0, nullptr, nullptr); }},
        {"qzmlVgpuInstanceGetEncoderStats",
         [] { return qzmlVgpuInstanceGetEncoderStats(0, nullptr, nullptr, nullptr); }},
        {"qzmlVgpuInstanceGetEncoderSessions", [] { return qzmlVgpuInstanceGetEncoderSessions(0, nullptr, nullptr); }},
        {"qzmlVgpuInstanceGetPciId", [] { return qzmlVgpuInstanceGetPciId(0, nullptr); }},
        {"qzmlVgpuInstanceGetInUse", [] { return qzmlVgpuInstanceGetInUse(0, nullptr); }},
        {"qzmlDeviceGetVgpuUtilization",
         [] { return qzmlDeviceGetVgpuUtilization(nullptr, 0, nullptr, nullptr, nullptr); }},
        {"qzmlDeviceGetVgpuProcessUtilization",
         [] { return qzmlDeviceGetVgpuProcessUtilization(nullptr, 0, nullptr, nullptr); }},
    };
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    for (const auto &[name, call] : entries)
        EXPECT_EQ(call(), QZML_ERROR_INVALID_ARGUMENT) << name;
    // Read before the second round, so the last line of each entry still belongs to the call that
    // was refused for its arguments.
    const auto lines = readLog(log);
    for (const auto &[name, call] : entries) {
        const auto mine = messagesOf(lines, "DEBUG", name);
        ASSERT_GE(mine.size(), 2u) << name;
        EXPECT_EQ(mine.front().rfind(std::string("Entering ") + name + "(", 0), 0u) << name << ": " << mine.front();
        EXPECT_EQ(mine.back(), "Returning 2 (Invalid Argument)") << name;
    }
    qzmlShutdown();
    // The arguments are still wrong, yet the answer changes: the library's state is checked before
    // the arguments.
    for (const auto &[name, call] : entries)
        EXPECT_EQ(call(), QZML_ERROR_UNINITIALIZED) << name;
}

// The per-VM ring walk starts after `last`, ends when it comes back to it, and copies whole entries
// while there is room.
TEST(VgpuFrame, PerVmRingWalk)
{
    vgpuSampleEntry_t ring[3] = {};
    for (int i = 0; i < 3; ++i)
        ring[i].timeStamp = 10 + i;
    vgpuSampleEntry_t out[3] = {};
    // n goes in as the room and comes out as the number copied. From last = 0 the walk takes
    // indexes 1 and 2 and stops on reaching 0 again, so the entry at last is left out and n drops
    // from 5 to 2.
    unsigned int n = 5;
    EXPECT_EQ(getPerProcessSampleEntries(ring, 0, 3, &n, out), QZML_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0].timeStamp, 11u);
    EXPECT_EQ(out[1].timeStamp, 12u);
    n = 2;
    // From last = 2 the walk wraps round to index 0 and then 1, so out[1] holds 11. It held 12
    // from the call before, which shows that it was written anew.
    EXPECT_EQ(getPerProcessSampleEntries(ring, 2, 3, &n, out), QZML_SUCCESS);
    EXPECT_EQ(out[1].timeStamp, 11u);
    n = 0;
    EXPECT_EQ(getPerProcessSampleEntries(ring, 0, 3, &n, out), QZML_ERROR_NOT_FOUND);
}

} // namespace
