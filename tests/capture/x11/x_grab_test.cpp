// The xcb grab on real X servers: the crop of the chosen output read back through MIT-SHM pixel
// for pixel, outputs at an offset and by exact name, a root resize seen by the check, the
// segment's mode and lifetime, and the paths without MIT-SHM and without DRI3 (the stand-in's
// descriptors when it is preloaded).
#include "frame.h"
#include "rect_ops.h"
#include "x_harness.h"

#include "capture/x11/x_backends.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

using qzsim::x11::patternPixel;
using qzsim::x11::XClient;
using qzsim::x11::XServer;
using qzsim::x11::XServerOptions;

bool standInLoaded()
{
    const char *p = getenv("LD_PRELOAD");
    return p && std::strstr(p, "qzsim-dri3");
}

std::vector<uint32_t> pattern(unsigned w, unsigned h, unsigned ox = 0, unsigned oy = 0)
{
    std::vector<uint32_t> px(size_t{w} * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            px[size_t{y} * w + x] = patternPixel(ox + x, oy + y);
    return px;
}

// The frame's pixels (rows of width x 4 bytes, BGRX) against the pattern at a root position.
::testing::AssertionResult showsPattern(const uint8_t *frame, int w, int h, int rootX, int rootY)
{
    if (!frame)
        return ::testing::AssertionFailure() << "no frame";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p;
            std::memcpy(&p, frame + (size_t(y) * w + x) * 4, 4);
            const uint32_t want = patternPixel(rootX + x, rootY + y);
            if ((p & 0xffffff) != want)
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x" << std::hex
                                                     << (p & 0xffffff) << ", drawn 0x" << want;
        }
    return ::testing::AssertionSuccess();
}

class Grab : public ::testing::Test {
protected:
    void serve(XServerOptions o)
    {
        server = std::make_unique<XServer>(o);
        server->exportDisplay();
        client = std::make_unique<XClient>(server->display());
    }
    // One window over the whole root showing the pattern of root coordinates.
    void drawPattern()
    {
        const unsigned w = client->rootWidth(), h = client->rootHeight();
        const xcb_window_t win = client->createWindow(0, 0, w, h);
        client->put(win, 0, 0, w, h, pattern(w, h));
    }
    void TearDown() override { xcbGrabRelease(&g); }
    std::unique_ptr<XServer> server;
    std::unique_ptr<XClient> client;
    XcbGrab g;
};

XServerOptions xvfb(std::vector<std::string> disabled = {})
{
    XServerOptions o;
    o.width = 640;
    o.height = 480;
    o.disabledExtensions = std::move(disabled);
    return o;
}

XServerOptions xorg()
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    return o;
}

TEST_F(Grab, TheCropReadsBackPixelForPixel)
{
    serve(xvfb());
    drawPattern();
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 100, 50, 200, 100), 0);
    EXPECT_EQ(g.cropWidth, 200);
    EXPECT_EQ(g.cropHeight, 100);
    EXPECT_EQ(g.width, 640u);
    EXPECT_EQ(g.pitch, 640u * 4);
    g.readBack = true;
    uint8_t *frame = nullptr;
    int fd = -2;
    ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0);
    EXPECT_TRUE(showsPattern(frame, 200, 100, 100, 50));
    if (fd >= 0)
        close(fd);
    // The next frame holds what was drawn since.
    const xcb_window_t top = client->createWindow(150, 60, 10, 10, 0x123456);
    ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0);
    uint32_t p;
    std::memcpy(&p, frame + (size_t(15) * 200 + 55) * 4, 4); // root (155, 65)
    EXPECT_EQ(p & 0xffffff, 0x123456u);
    if (fd >= 0)
        close(fd);
    client->destroy(top);
}

TEST_F(Grab, ACropOnAnOutputAtAnOffsetReadsThatPartOfTheRoot)
{
    serve(xorg());
    server->layout({{640, 480, 0, 0}, {640, 480, 640, 0}, {320, 240, 1280, 0}});
    drawPattern();
    ASSERT_EQ(xcbGrabSetup(&g, 1, nullptr, 100, 50, 64, 48), 0);
    EXPECT_EQ(g.crtcX, 640);
    EXPECT_EQ(g.crtcWidth, 640);
    g.readBack = true;
    uint8_t *frame = nullptr;
    int fd = -1;
    ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0);
    EXPECT_TRUE(showsPattern(frame, 64, 48, 740, 50));
    if (fd >= 0)
        close(fd);
}

TEST_F(Grab, OutputNamesMatchExactly)
{
    serve(xorg());
    std::vector<qzsim::x11::OutputLayout> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back({64, 64, i * 64, 0});
    server->layout(eleven);
    struct Case {
        const char *name;
        int crtcX;
    } cases[] = {{"DUMMY10", 640}, {"DUMMY1", 64}, {"DUMMY0", 0}};
    for (const Case &c : cases) {
        XcbGrab one;
        ASSERT_EQ(xcbGrabSetup(&one, -1, c.name, -1, -1, 0, 0), 0) << c.name;
        EXPECT_EQ(one.crtcX, c.crtcX) << c.name;
        EXPECT_EQ(one.cropWidth, 64) << "no crop: the whole output";
        xcbGrabRelease(&one);
    }
    XcbGrab none;
    ASSERT_EQ(xcbGrabSetup(&none, -1, "DUMMY", -1, -1, 0, 0), 0);
    EXPECT_EQ(none.crtcX, 0) << "no output of that name: the root window";
    EXPECT_EQ(none.cropWidth, 704);
    xcbGrabRelease(&none);
}

TEST_F(Grab, TheCropIsClampedToTheOutput)
{
    serve(xvfb());
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 600, 400, 200, 200), 0);
    EXPECT_EQ(g.cropWidth, 40);
    EXPECT_EQ(g.cropHeight, 80);
    xcbGrabRelease(&g);
    EXPECT_EQ(xcbGrabSetup(&g, 0, nullptr, 700, 0, 10, 10), -1) << "nothing of it on the output";
}

TEST_F(Grab, TheCheckSeesARootResize)
{
    serve(xorg());
    server->layout({{640, 480, 0, 0}});
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 0, 0, 64, 64), 0);
    EXPECT_EQ(xcbGrabCheck(&g), 0);
    EXPECT_EQ(xcbGrabCheck(&g), 0);
    server->layout({{800, 600, 0, 0}});
    EXPECT_EQ(xcbGrabCheck(&g), 1);
}

TEST_F(Grab, TheSegmentIsPrivateAndGoesWithTheLastDetach)
{
    serve(xvfb());
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 0, 0, 32, 32), 0);
    ASSERT_GE(g.shmId, 0);
    const int id = g.shmId;
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "marked for removal once both sides attached";
    EXPECT_EQ(ds.shm_nattch, 2u) << "this process and the X server";
    xcbGrabRelease(&g);
    EXPECT_EQ(g.shmId, -1);
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the segment is gone";
}

TEST_F(Grab, ReleasingAGrabNeverSetUpRemovesNoSegment)
{
    auto segments = [] {
        std::ifstream f("/proc/sysvipc/shm");
        std::string line;
        size_t n = 0;
        while (std::getline(f, line))
            ++n;
        return n;
    };
    const int own = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(own, 0);
    const size_t before = segments();
    XcbGrab never;
    EXPECT_EQ(xcbGrabRelease(&never), 0);
    EXPECT_EQ(segments(), before);
    shmid_ds ds{};
    EXPECT_EQ(shmctl(own, IPC_STAT, &ds), 0);
    shmctl(own, IPC_RMID, nullptr);
}

TEST_F(Grab, WithoutMitShmFramesAreReadAllTheSame)
{
    serve(xvfb({"MIT-SHM"}));
    drawPattern();
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 10, 20, 64, 32), 0);
    EXPECT_FALSE(g.hasShm);
    EXPECT_EQ(g.shmId, -1);
    g.readBack = true;
    for (int i = 0; i < 3; ++i) {
        uint8_t *frame = nullptr;
        int fd = -1;
        ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0) << "the connection lives";
        EXPECT_TRUE(showsPattern(frame, 64, 32, 10, 20));
        EXPECT_EQ(xcbGrabCheck(&g), 0);
        if (fd >= 0)
            close(fd);
    }
}

TEST_F(Grab, WithoutDri3TheDescriptorIsMinusOneAndGrabsGoOn)
{
    if (standInLoaded())
        GTEST_SKIP() << "the DRI3 stand-in is preloaded";
    serve(xvfb());
    drawPattern();
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 0, 0, 64, 64), 0);
    EXPECT_FALSE(g.hasDri3);
    g.readBack = true;
    for (int i = 0; i < 3; ++i) {
        uint8_t *frame = nullptr;
        int fd = 0;
        ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(xcbGrabCheck(&g), 0) << "a request of the missing extension would have closed the connection";
        EXPECT_TRUE(showsPattern(frame, 64, 64, 0, 0));
    }
}

TEST_F(Grab, TheStandInHandsANewBufferOfTheStagingPixelsEveryFrame)
{
    if (!standInLoaded())
        GTEST_SKIP() << "needs the DRI3 stand-in preloaded";
    serve(xvfb());
    drawPattern();
    ASSERT_EQ(xcbGrabSetup(&g, 0, nullptr, 30, 40, 100, 60), 0);
    EXPECT_TRUE(g.hasDri3);
    std::set<ino_t> buffers;
    for (int i = 0; i < 3; ++i) {
        uint8_t *frame = nullptr;
        int fd = -1;
        ASSERT_EQ(xcbGrabFrame(&g, &frame, &fd), 0);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        buffers.insert(st.st_ino);
        const uint32_t pitch = qzsim::drm::frameGeometry(100, 60, false).pitch;
        ASSERT_GE(static_cast<size_t>(st.st_size), size_t{pitch} * 60);
        void *mem = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(mem, MAP_FAILED);
        std::vector<uint8_t> rows(100 * 60 * 4);
        for (int y = 0; y < 60; ++y)
            std::memcpy(rows.data() + size_t(y) * 400, static_cast<uint8_t *>(mem) + size_t(y) * pitch, 400);
        EXPECT_TRUE(showsPattern(rows.data(), 100, 60, 30, 40));
        munmap(mem, static_cast<size_t>(st.st_size));
        close(fd);
    }
    EXPECT_EQ(buffers.size(), 3u) << "a new buffer each frame";
}

} // namespace
