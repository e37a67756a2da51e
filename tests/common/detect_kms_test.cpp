// Back-end detection on the CRTCs of described KMS devices (one board per CTest entry, named in
// QZFBC_EXPECT_KIND). No X display answers, so the kind shows the CRTC sample alone.
#include "qzgpu_detect.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

TEST(DetectKind, FromTheScannedOutFramebuffers)
{
    setenv("DISPLAY", ":999", 1); // no server; /tmp/.X11-unix is not looked at
    int fd = -1;
    char node[128] = "";
    ASSERT_EQ(qzgpu_detect_open(&fd, "HDMI-A-1", node, sizeof(node)), 0);
    const char *expect = getenv("QZFBC_EXPECT_KIND");
    ASSERT_NE(expect, nullptr);
    EXPECT_EQ(detect_kind(fd), atoi(expect));
    EXPECT_EQ(detect_capture_backend(fd), atoi(expect) == DETECT_KIND_SEPARATE_FBS);
    close(fd);
}
