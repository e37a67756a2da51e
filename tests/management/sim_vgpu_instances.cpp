// vGPU types and instances: type descriptions, the instance list with its guests, and what is
// left out of it. Each case runs in its own process on vgpu-guests.board.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "vgpu_fixture.h"

using namespace qztest;

namespace {

class VgpuInstances : public VgpuTest {};

TEST_F(VgpuInstances, GuestsInBothDeviceFormsAreTiedToTheirInstances)
{
    const pid_t legacy = guest(
        {"-name", "guest=vm1,debug-threads=on", "-uuid", kI1, "-device", "vfio-pci,host=0000:06:00.1,id=hostdev0"});
    // the JSON form with the short address, and a plain quoted name
    const pid_t json =
        guest({"-name", "\"vm2\"", "-device", R"({"driver":"vfio-pci","host":"06:00.2","id":"hostdev1"})"});

    ASSERT_EQ(active().size(), 3u);
    const vgpuInstanceRecord_t *r1 = record(kI1), *r2 = record(kI2), *r3 = record(kI3);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r1->vmPid, (uint32_t)legacy);
    EXPECT_EQ(r2->vmPid, (uint32_t)legacy); // the same virtual function
    EXPECT_EQ(r3->vmPid, (uint32_t)json);
    EXPECT_STREQ(r1->vmId, "vm1");
    EXPECT_STREQ(r3->vmId, "vm2");
    EXPECT_EQ(r1->vmIdType, 2u);
    EXPECT_STREQ(r1->vfPci.busId, kVf1);
    EXPECT_EQ(r1->vfPci.function, 1u);
    EXPECT_STREQ(r3->vfPci.busId, kVf2);

    // guest attributes: only the running guest driver reports a version and its frame-buffer use
    EXPECT_EQ(r1->guestAlive, 1);
    EXPECT_EQ(r1->guestInfoValid, 1u);
    EXPECT_STREQ(r1->vmDriverVersion, "1.2.3");
    EXPECT_EQ(r1->fbUsage, 134217728u);
    EXPECT_EQ(r2->guestAlive, 0);
    EXPECT_EQ(r2->guestInfoValid, 0u);
    EXPECT_STREQ(r2->vmDriverVersion, "");
    EXPECT_EQ(r2->fbUsage, 0u);

    // types: by description on VF 1, by the id file on VF 2
    EXPECT_EQ(r1->typeId, 1u);
    EXPECT_EQ(r3->typeId, 2u);
    ASSERT_NE(r3->typeInfo, nullptr);
    EXPECT_EQ(r3->typeInfo->typeId, 2u);
    EXPECT_EQ(r1->device, board_);

    // command lines can carry secrets: the debug log shows none of them
    const std::string text = readFile(log_);
    for (const char *arg : {"debug-threads", "hostdev0", "hostdev1"})
        EXPECT_EQ(text.find(arg), std::string::npos) << arg;
}

TEST_F(VgpuInstances, IdFileOfTheTypeWinsOverItsDescription)
{
    ctl::setAttr(pciDir(kVf2) + "/mdev_supported_types/krt410d-2/id", "0x3\n");
    const vgpuInstanceRecord_t *r3 = record(kI3);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(r3->typeId, 3u);
}

TEST_F(VgpuInstances, GuestUnknownToKvmOrWithoutVfioIsNotMatched)
{
    guest({"-name", "guest=hidden", "-device", "vfio-pci,host=0000:06:00.1"}, -1);
    guest({"-name", "guest=novfio", "-device", "virtio-net-pci,host=0000:06:00.2"});
    for (const char *uuid : {kI1, kI3}) {
        const vgpuInstanceRecord_t *r = record(uuid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->vmPid, 0u) << uuid;
        EXPECT_EQ(r->vmIdType, 0u) << uuid;
        EXPECT_STREQ(r->vmId, "") << uuid;
    }
}

// An instance whose type cannot be known is left out; the count is what the list holds.
TEST_F(VgpuInstances, InstanceOfUnknownTypeIsSkippedAndTheOthersStay)
{
    const std::string types = pciDir(kVf1) + "/mdev_supported_types";
    ctl::addDir(types + "/krt410d-9");
    ctl::setAttr(types + "/krt410d-9/description", "framebuffer=512, num_heads=1\n");
    const std::string link = pciDir(kVf1) + "/" + kI2 + "/mdev_type";
    ctl::removeAttr(link);
    ctl::addLink(link, "../mdev_supported_types/krt410d-9");
    const size_t m = mark();

    const auto ids = active();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(record(kI1), nullptr);
    EXPECT_NE(record(kI3), nullptr);
    EXPECT_EQ(board_->vgpuContext->instanceCount, 2u);
    EXPECT_EQ(since(m, "DEBUG", "deviceGetVgpuGuestInstancesInfo"),
              std::vector<std::string>{std::string("Skipping vgpu instance ") + kI2 + ": its type is unknown"});
    // the samples agree with the list
    qzmlVgpuInstanceUtilizationSample_t samples[4];
    unsigned int n = 4;
    qzmlValueType_t type = 0;
    EXPECT_EQ(qzmlDeviceGetVgpuUtilization(board_, 0, &type, &n, samples), QZML_SUCCESS);
    EXPECT_EQ(n, 2u);
}

TEST_F(VgpuInstances, DevicesOutsideTheBoardAreNotListed)
{
    ctl::removeAttr(pciDir(kVf2) + "/physfn"); // its parent is no virtual function any more
    const auto ids = active();
    EXPECT_EQ(ids.size(), 2u);
    vgpuInstanceRecord_t *r = nullptr;
    for (auto id : ids)
        EXPECT_EQ(vgpuInstanceFind(id, &r) == QZML_SUCCESS ? std::string(r->uuid) : "", id == ids[0] ? kI1 : kI2);
}

TEST_F(VgpuInstances, ListIsBuiltOnceAndAgainWithNewIdsAfterRestart)
{
    const auto first = active();
    ASSERT_EQ(first.size(), 3u);
    ctl::clearJournal();
    EXPECT_EQ(active(), first);
    EXPECT_EQ(readsOf(instanceAttr(kI1, "alive")), 0u) << "the list is read once";

    restart();
    board_ = deviceAt(kPf);
    const auto second = active();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], first[2] + 1);
    EXPECT_EQ(second[2], first[2] + 3);
}

TEST_F(VgpuInstances, EmptyBusIsTriedAgainAndNoBusIsNotFound)
{
    for (const char *u : {kI1, kI2, kI3})
        ctl::removeAttr(instanceDir(u));
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(board_->vgpuContext->instancesLoaded, 0u) << "an empty bus is not an enumeration";

    ctl::addLink(instanceDir(kI1), "../../../devices/pci0000:00/0000:06:00.1/" + std::string(kI1));
    EXPECT_EQ(active().size(), 1u);

    restart();
    board_ = deviceAt(kPf);
    const size_t m = mark();
    std::filesystem::rename(ctl::treePath("/sys/bus/mdev"), ctl::treePath("/sys/bus/mdev-off"));
    unsigned int n = 0;
    EXPECT_EQ(qzmlDeviceGetActiveVgpus(board_, &n, nullptr), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(since(m, "ERROR", "deviceGetVgpuGuestInstances"), std::vector<std::string>{"Failed to get mdev bus."});
}

// Racing first queries build one list and one type record per id.
TEST_F(VgpuInstances, RacingFirstQueriesBuildOneList)
{
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            unsigned int n = 32;
            qzmlVgpuInstance_t ids[32];
            EXPECT_EQ(qzmlDeviceGetActiveVgpus(board_, &n, ids), QZML_SUCCESS);
            EXPECT_EQ(n, 3u);
        });
    go = 1;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(board_->vgpuContext->instanceCount, 3u);
    unsigned int records = 0;
    for (qzmlListLink_t *l = board_->vgpuContext->instances.next; l != &board_->vgpuContext->instances; l = l->next)
        ++records;
    EXPECT_EQ(records, 3u);
    unsigned int types = 0;
    for (qzmlListLink_t *l = globals.vgpuTypes.next; l != &globals.vgpuTypes; l = l->next)
        ++types;
    EXPECT_EQ(types, 2u) << "types 1 and 2";
}

} // namespace
