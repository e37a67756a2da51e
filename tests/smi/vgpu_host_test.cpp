// A board bound to the virtualisation driver is a vGPU host.
#include <gtest/gtest.h>

#include "isolated.h"
#include "qzml.h"

// In a forked child, opens board index 0 and expects both virtualisation queries to succeed and
// report 1.
TEST(VgpuHost, ModeFromDriverBinding)
{
    qztest::runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        qzmlDevice_t d = nullptr;
        ASSERT_EQ(qzmlDeviceGetHandleByIndex(0, &d), QZML_SUCCESS);
        // Starts at 0, not the expected 1, so a query that succeeds without writing its output
        // fails.
        qzmlGpuVirtualizationMode_t mode = 0;
        EXPECT_EQ(qzmlDeviceGetVirtualizationMode(d, &mode), QZML_SUCCESS);
        EXPECT_EQ(mode, 1u);
        qzmlHostVgpuMode_t host = 0;
        EXPECT_EQ(qzmlDeviceGetHostVgpuMode(d, &host), QZML_SUCCESS);
        EXPECT_EQ(host, 1u);
        EXPECT_EQ(qzmlShutdown(), QZML_SUCCESS);
    });
}
