// vGPU utilisation samples: one reading per instance, folded by guest process. Each case runs in
// its own process on vgpu-guests.board (instance 1: 40/7/12%/12/3, instances 2 and 3: zeros).
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "hashtable.h"
#include "hashtable_private.h"
#include "timelib.h"
#include "vgpu_fixture.h"

using namespace qztest;

namespace {

// These cases set up vGPU instances and guest processes, ask the library for utilisation and
// compare what comes back with the attributes behind it. Most go through the public query by way
// of sample(), which turns the returned array into a map by instance id; others call the per-VM
// bridge or the guest hash table underneath it directly. Guests, attribute changes and injected
// failures have to be in place before the query, because readings are taken while it runs. The ids
// from active() give the order in which the expectations name the instances. The cases at the end
// use other boards and do their own init and shutdown.
class VgpuSamples : public VgpuTest {
protected:
    struct Sample {
        unsigned long long timeStamp;
        // The order is 3D, 2D, memory, encoder, decoder, and the U lists in the cases follow it.
        std::vector<unsigned int> usage;
    };
    // The instance query with room for every instance, by instance id.
    std::map<qzmlVgpuInstance_t, Sample> sample(unsigned long long lastSeen, qzmlReturn_t expect = QZML_SUCCESS)
    {
        qzmlVgpuInstanceUtilizationSample_t s[8];
        // The all-ones fill makes untouched bytes recognisable: the check of the upper half of
        // usage3d below depends on it.
        memset(s, 0xff, sizeof s);
        // Capacity on the way in, number of entries written on the way out; the loop below relies
        // on the second meaning.
        unsigned int n = 8;
        qzmlValueType_t type = 0;
        EXPECT_EQ(qzmlDeviceGetVgpuUtilization(board_, lastSeen, &type, &n, s), expect);
        std::map<qzmlVgpuInstance_t, Sample> out;
        // After an expected failure the array still holds the fill pattern, so no entry is read
        // and the map stays empty.
        if (expect != QZML_SUCCESS)
            return out;
        EXPECT_EQ(type, 1u);
        for (unsigned int i = 0; i < n; ++i) {
            EXPECT_EQ(s[i].usage3d.ullVal >> 32, 0xffffffffu) << "only the low half is written";
            // Two entries with the same id would collapse into one here, so a check of the map's
            // size also shows that the ids are distinct.
            out[s[i].vgpuInstance] = {s[i].timeStamp,
                                      {s[i].usage3d.uiVal, s[i].usage2d.uiVal, s[i].usageMemory.uiVal,
                                       s[i].usageEnc.uiVal, s[i].usageDec.uiVal}};
        }
        return out;
    }
    using U = std::vector<unsigned int>;
};

TEST_F(VgpuSamples, GuestsReportTheirReadingsAndTheRestLastSeen)
{
    // The device is given as JSON here, while the other cases use the comma-separated form; both
    // must lead to the PCI address.
    guest({"-name", "guest=vm3", "-device", R"({"driver":"vfio-pci","host":"0000:06:00.2"})"});
    ctl::setAttr(instanceAttr(kI3, "usage_3d0"), "33\n"); // the per-instance name first
    ctl::setAttr(instanceAttr(kI3, "usage_2d"), "4\n");
    // 536870912 bytes are 512 MiB, and 512 / 2048 gives the 25 expected as the third value.
    ctl::setAttr(instanceAttr(kI3, "fb_memory_used"), "536870912\n"); // of 2 GiB
    ctl::setAttr(instanceAttr(kI3, "usage_enc"), "5\n");
    ctl::setAttr(instanceAttr(kI3, "usage_dec"), "6\n");
    const auto ids = active();
    const unsigned long long before = timelib_usecSince1970();
    // 12345 is far from any present time in microseconds, so a timestamp echoed from lastSeen
    // can't be mistaken for a real reading.
    auto s = sample(12345);
    const unsigned long long after = timelib_usecSince1970();
    ASSERT_EQ(s.size(), 3u);
    // Instance 1 has non-zero readings on the board, so these zeros show that its values are
    // withheld while no guest owns it.
    EXPECT_EQ(s[ids[0]].usage, (U{0, 0, 0, 0, 0})) << "no guest";
    EXPECT_EQ(s[ids[0]].timeStamp, 12345u);
    EXPECT_EQ(s[ids[1]].timeStamp, 12345u);
    EXPECT_EQ(s[ids[2]].usage, (U{33, 4, 25, 5, 6}));
    // The clock is read on both sides of the query, and the stamp has to fall between the two
    // values.
    EXPECT_GE(s[ids[2]].timeStamp, before) << "stamped at its reading";
    EXPECT_LE(s[ids[2]].timeStamp, after);
}

TEST_F(VgpuSamples, InstancesOfOneGuestReportTheLaterOne)
{
    guest({"-name", "guest=vm1", "-device", "vfio-pci,host=0000:06:00.1"});
    ctl::setAttr(instanceAttr(kI2, "usage_3d"), "21\n");
    const auto ids = active();
    auto s = sample(0);
    // Instance 1's own 40/7/12/12/3 is gone completely: the later row replaces the earlier one,
    // zeros included, rather than being added or merged by maximum.
    EXPECT_EQ(s[ids[0]].usage, (U{21, 0, 0, 0, 0}));
    EXPECT_EQ(s[ids[1]].usage, (U{21, 0, 0, 0, 0}));
    // Both instances are answered from the one record kept for their guest, hence the identical
    // stamp.
    EXPECT_EQ(s[ids[0]].timeStamp, s[ids[1]].timeStamp);
}

TEST_F(VgpuSamples, FailedReadings)
{
    guest({"-name", "guest=vm1", "-device", "vfio-pci,host=0000:06:00.1"});
    ctl::injectFailure(instanceAttr(kI2, "usage_3d"), {.readErr = EIO});
    // A non-zero encoder value proves that the readings after the failed 3D one are still taken.
    ctl::setAttr(instanceAttr(kI2, "usage_enc"), "9\n");
    // The mark precedes the query so that the log check below sees just the messages written from
    // here on.
    const size_t m = mark();
    const auto ids = active();
    auto s = sample(0);
    EXPECT_EQ(s[ids[1]].usage, (U{0, 0, 0, 9, 0})) << "a failed 3D reading only leaves 0";
    EXPECT_EQ(since(m, "WARNING", "vgpuGetUtilizationSample"), std::vector<std::string>{"Fail to get 3d utilization"});
    // without a decoder reading the last instance fails the call
    ctl::removeAttr(instanceAttr(kI3, "usage_dec"));
    sample(0, QZML_ERROR_NOT_FOUND);
}

// A failed reading leaves its slot to the next instance, which starts from a clean one.
TEST_F(VgpuSamples, NextReadingDoesNotInheritAFailedOne)
{
    guest({"-name", "guest=vm1", "-device", "vfio-pci,host=0000:06:00.1"});
    ctl::removeAttr(instanceAttr(kI1, "usage_dec")); // instance 1 (3D 40) gets no reading
    // With the 3D read failing, the slot keeps whatever 3D value it already had. Only a slot
    // cleared after instance 1 gives 0 here; a stale one would give 40.
    ctl::injectFailure(instanceAttr(kI2, "usage_3d"), {.readErr = EIO});
    const auto ids = active();
    auto s = sample(0);
    EXPECT_EQ(s[ids[0]].usage, (U{0, 0, 0, 0, 0})) << "instance 2's reading, not instance 1's 3D value";
}

// The per-VM bridge never fills more entries than the caller has.
TEST_F(VgpuSamples, BridgeStaysInsideTheCallersArray)
{
    active();
    // The heap block holds exactly one entry, so a second write would leave the allocation, where
    // an address sanitizer can report it.
    auto one = std::make_unique<vgpuSampleEntry_t[]>(1);
    unsigned int n = 1;
    EXPECT_EQ(deviceGetPerProcessUtilizationSamples(board_, 0, &n, one.get()), QZML_SUCCESS);
    EXPECT_EQ(n, 1u);
    const size_t m = mark();
    n = 64;
    auto all = std::make_unique<vgpuSampleEntry_t[]>(64);
    EXPECT_EQ(deviceGetPerProcessUtilizationSamples(board_, 0, &n, all.get()), QZML_SUCCESS);
    // With room to spare there is one entry per instance, whether or not a guest owns it; the
    // folding by guest happens after this call.
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(since(m, "INFO", "vgpuGetUtilizationSamples").empty());
}

TEST_F(VgpuSamples, CountsOfBothQueries)
{
    // Exactly as many entries as the board has instances, which makes the last row of the table
    // the tightest fit that succeeds.
    qzmlVgpuInstanceUtilizationSample_t s[3];
    qzmlValueType_t type = 0;
    struct {
        unsigned int count;
        bool array;
        qzmlReturn_t rc;
        unsigned int after;
    } const cases[] = {
        {0, true, QZML_ERROR_INVALID_ARGUMENT, 0},
        {5, false, QZML_ERROR_INSUFFICIENT_SIZE, 3},
        {2, true, QZML_ERROR_INSUFFICIENT_SIZE, 3},
        {3, true, QZML_SUCCESS, 3},
    };
    // A count of 0 with an array is rejected and left alone. A missing array is a size query even
    // when the count, 5, would be enough, and 2 is too small; both report the 3 that are needed.
    for (const auto &c : cases) {
        unsigned int n = c.count;
        EXPECT_EQ(qzmlDeviceGetVgpuUtilization(board_, 0, &type, &n, c.array ? s : nullptr), c.rc) << c.count;
        EXPECT_EQ(n, c.after) << c.count;
    }
    unsigned int n = 3;
    EXPECT_EQ(qzmlDeviceGetVgpuUtilization(board_, 0, nullptr, &n, s), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetVgpuUtilization(nullptr, 0, &type, &n, s), QZML_ERROR_INVALID_ARGUMENT);

    // no guest process is ever sampled: room for 64 and no record
    std::vector<qzmlVgpuProcessUtilizationSample_t> p(64);
    // One below the required 64, to pin the boundary.
    n = 63;
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(board_, 0, &n, p.data()), QZML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(n, 64u);
    n = 0;
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(board_, 0, &n, nullptr), QZML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(n, 64u);
    // n still holds the 64 reported by the size query, which is the capacity this call needs; on
    // success it becomes the number of records, 0.
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(board_, 0, &n, p.data()), QZML_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(board_, 0, nullptr, p.data()), QZML_ERROR_INVALID_ARGUMENT);
}

// Guests whose process id cannot be a guest's are folded away; a later reading of a guest wins.
TEST_F(VgpuSamples, FoldKeepsValidGuestsOnly)
{
    vgpuSampleEntry_t e[4] = {};
    // 2 and 999999 must be dropped, and 1234 appears twice, so four entries end up as a single
    // key.
    const uint32_t pids[] = {2, 999999, 1234, 1234};
    for (int i = 0; i < 4; ++i) {
        e[i].timeStamp = 100 + i;
        for (auto &engine : e[i].engines) {
            engine.vmPid = pids[i];
            // The upper half is noise that has to be cut off before the conversion to double; the
            // low halves run from 10 to 13.
            engine.value = 0xABCD00000000ull | (uint64_t)(10 + i);
        }
    }
    hashtable_t *t = hashtable_create(vgpuInstanceHtIntKeyHashCB, vgpuInstanceHtIntKeyCmpCB, vgpuInstanceHtKeyFreeCB,
                                      vgpuInstanceHtValueFreeCB);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(updateVgpuInstanceHashTable(t, e, 4), QZML_SUCCESS);
    EXPECT_EQ(t->size, 1u);
    // The value belongs to the table, so it has to be examined before hashtable_destroy.
    const vgpuInstanceHtValue_t *v = vgpuInstanceHtIntKeyValGet(t, 1234);
    ASSERT_NE(v, nullptr);
    // The last entry has index 3, hence time 100 + 3 and value 10 + 3: stamp and values come from
    // the same entry.
    EXPECT_EQ(v->timeStamp, 103u);
    EXPECT_EQ(v->values[VGPU_ENGINE_DEC], 13.0) << "the low 32 bits of the later entry";
    hashtable_destroy(t);
}

// The vGPU host without instances (vgpu-host.board).
TEST(NoInstances, EveryListIsEmpty)
{
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    qzmlDevice_t d = deviceAt("0000:06:00.0");
    // A non-zero count without an array is an error for this query even when there is nothing to
    // list, whereas a count of 0 succeeds.
    unsigned int n = 5;
    EXPECT_EQ(qzmlDeviceGetActiveVgpus(d, &n, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    n = 0;
    EXPECT_EQ(qzmlDeviceGetActiveVgpus(d, &n, nullptr), QZML_SUCCESS);
    EXPECT_EQ(n, 0u);
    qzmlValueType_t type = 0;
    // Starting from 7 shows that the call itself writes the 0. With no instances a null array is a
    // success, not the size query it is on a populated board.
    n = 7;
    EXPECT_EQ(qzmlDeviceGetVgpuUtilization(d, 0, &type, &n, nullptr), QZML_SUCCESS);
    EXPECT_EQ(n, 0u);
    n = 7;
    EXPECT_EQ(qzmlDeviceGetVgpuProcessUtilization(d, 0, &n, nullptr), QZML_SUCCESS);
    EXPECT_EQ(n, 0u);
    qzmlShutdown();
}

} // namespace

namespace {

// A QZ5500 vGPU host (qz5500-vgpu.board): the board reads its own krt410_hwmon, its instances
// the virtualisation driver's krt410d_hwmon.
class Qz5500Vgpu : public ::testing::Test {
protected:
    // The same address is on the guest's command line in SetUp, which ties the instance to that
    // guest.
    static constexpr const char *kVf = "0000:07:00.1";
    static constexpr const char *kUuid = "5a5e0000-0000-4000-8000-000000005501";
    void SetUp() override
    {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        board_ = deviceAt("0000:07:00.0");
        // The guest has to run before any sampling, since an instance without one reports zeros.
        guest_ =
            ctl::startGuest({"qemu-system-aarch64", "-name", "guest=q55", "-device", "vfio-pci,host=0000:07:00.1"});
    }
    void TearDown() override
    {
        // The guest is a real process started by SetUp and has to be ended for each case.
        ctl::stopGuest(guest_);
        qzmlShutdown();
    }
    // Returns the id of the board's single instance, or 0 with a recorded failure if the query
    // doesn't succeed.
    qzmlVgpuInstance_t only()
    {
        unsigned int n = 1;
        qzmlVgpuInstance_t id = 0;
        EXPECT_EQ(qzmlDeviceGetActiveVgpus(board_, &n, &id), QZML_SUCCESS);
        return id;
    }
    qzmlDevice_t board_ = nullptr;
    pid_t guest_ = 0;
};

TEST_F(Qz5500Vgpu, BoardAndInstancesReadTheirOwnDirectories)
{
    qzmlUtilization_t u{};
    ASSERT_EQ(qzmlDeviceGetUtilizationRates(board_, &u), QZML_SUCCESS);
    // The board's 2 and the instance's 9 further down differ on purpose: a read from the wrong
    // directory would show the other number.
    EXPECT_EQ(u.gpu, 2u);
    const qzmlVgpuInstance_t id = only();
    char version[16];
    EXPECT_EQ(qzmlVgpuInstanceGetVmDriverVersion(id, version, sizeof version), QZML_SUCCESS);
    EXPECT_STREQ(version, "2.1.0");
    qzmlVgpuInstanceUtilizationSample_t s{};
    unsigned int n = 1;
    qzmlValueType_t type = 0;
    ASSERT_EQ(qzmlDeviceGetVgpuUtilization(board_, 0, &type, &n, &s), QZML_SUCCESS);
    EXPECT_EQ(s.usage3d.uiVal, 9u);
    // 37 bytes hold the 36 characters of a UUID and its terminator.
    char busId[32], uuid[37];
    strcpy(busId, kVf);
    strcpy(uuid, kUuid);
    unsigned int heads = 0;
    EXPECT_EQ(qzmlDeviceGetVgpuHeads(board_, busId, uuid, &heads), QZML_SUCCESS);
    EXPECT_EQ(heads, 1u);
    EXPECT_EQ(qzmlDeviceResetVgpu(board_, busId, uuid), QZML_SUCCESS);
}

} // namespace
