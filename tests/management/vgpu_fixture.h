// Fixture of the vGPU tests on the vGPU host with instances (sim/boards/vgpu-guests.board): the
// library initialised as a client does, guests started on demand and ended with the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "query_fixture.h"
#include "vgpu_records.h"

namespace qztest {

class VgpuTest : public QueryTest {
protected:
    static constexpr const char *kPf = "0000:06:00.0";
    static constexpr const char *kVf1 = "0000:06:00.1";                        // virtfn0: instances 1 and 2, type 1
    static constexpr const char *kVf2 = "0000:06:00.2";                        // virtfn1: instance 3, type 2, busy
    static constexpr const char *kI1 = "6f1c0a52-1b3e-4c7d-9a10-000000000001"; // guest driver running
    static constexpr const char *kI2 = "6f1c0a52-1b3e-4c7d-9a10-000000000002";
    static constexpr const char *kI3 = "6f1c0a52-1b3e-4c7d-9a10-000000000003";

    void SetUp() override
    {
        QueryTest::SetUp();
        board_ = deviceAt(kPf);
        ASSERT_NE(board_, nullptr);
    }
    void TearDown() override
    {
        for (pid_t g : guests_)
            ctl::stopGuest(g);
        QueryTest::TearDown();
    }

    // A QEMU-like guest with the given arguments after the program name.
    pid_t guest(std::vector<std::string> args, int kvmSuffix = 15)
    {
        args.insert(args.begin(), "qemu-system-aarch64");
        const pid_t pid = ctl::startGuest(args, kvmSuffix);
        guests_.push_back(pid);
        return pid;
    }

    static std::string instanceDir(const std::string &uuid) { return "/sys/bus/mdev/devices/" + uuid; }
    static std::string instanceAttr(const std::string &uuid, const std::string &attr)
    {
        return instanceDir(uuid) + "/krt410d_hwmon/" + attr;
    }

    // The board's instance ids, in list order.
    std::vector<qzmlVgpuInstance_t> active()
    {
        qzmlVgpuInstance_t ids[32];
        unsigned int n = 32;
        EXPECT_EQ(qzmlDeviceGetActiveVgpus(board_, &n, ids), QZML_SUCCESS);
        return std::vector<qzmlVgpuInstance_t>(ids, ids + n);
    }

    // The listed instance record of a UUID (after active()).
    const vgpuInstanceRecord_t *record(const std::string &uuid)
    {
        for (qzmlVgpuInstance_t id : active()) {
            vgpuInstanceRecord_t *r = nullptr;
            if (vgpuInstanceFind(id, &r) == QZML_SUCCESS && uuid == r->uuid)
                return r;
        }
        ADD_FAILURE() << "instance " << uuid << " is not listed";
        return nullptr;
    }

    qzmlDevice_t board_ = nullptr;
    std::vector<pid_t> guests_;
};

} // namespace qztest
