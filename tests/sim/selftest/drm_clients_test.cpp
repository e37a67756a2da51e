// ffmpeg's KMS grab against the simulated device: the frame it downloads equals the described
// framebuffer pixel for pixel, and follows what a test draws into it and flips to.
// Runs under `qzsim run drm.board`.
#include "drmctl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ctl = qzsim::drm::ctl;
using qzsim::drm::sourcePixel;

namespace {

// One frame of the first plane as ffmpeg downloads it (bgr0: B, G, R, X per pixel).
std::vector<uint32_t> grab()
{
    std::string out = std::string(std::getenv("QZSIM_STATE")) + "/grab.raw";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -device /dev/dri/card0 -f kmsgrab -i - "
                      "-frames:v 1 -vf hwdownload,format=bgr0 -f rawvideo -y " +
                      out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> px(bytes.size() / 4);
    std::memcpy(px.data(), bytes.data(), px.size() * 4);
    return px;
}

TEST(DrmClients, KmsgrabDownloadsTheFramebuffer)
{
    auto desk = ctl::framebuffer("card0", "desk");
    auto px = grab();
    ASSERT_EQ(px.size(), size_t(640) * 480);
    size_t wrong = 0;
    for (unsigned y = 0; y < 480; ++y)
        for (unsigned x = 0; x < 640; ++x)
            wrong += (px[y * 640 + x] & 0xffffff) != (sourcePixel("pattern", x, y) & 0xffffff);
    EXPECT_EQ(wrong, 0u);

    // Drawing into the framebuffer shows in the next grab.
    int fd = ::open(desk.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto *mem = static_cast<uint32_t *>(::mmap(nullptr, desk.geometry.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    mem[10 * desk.geometry.pitch / 4 + 20] = 0xff123456;
    ::munmap(mem, desk.geometry.size);
    ::close(fd);
    px = grab();
    ASSERT_EQ(px.size(), size_t(640) * 480);
    EXPECT_EQ(px[10 * 640 + 20] & 0xffffff, 0x123456u);

    // So does a flip.
    ctl::flip("card0", 0, "other");
    px = grab();
    ASSERT_EQ(px.size(), size_t(640) * 480);
    EXPECT_EQ(px[0] & 0xffffff, 0x204080u);
    EXPECT_EQ(px.back() & 0xffffff, 0x204080u);
}

} // namespace
