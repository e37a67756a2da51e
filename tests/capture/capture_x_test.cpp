// The capture session on a desktop: a real X server draws, the simulated card scans the X screen
// out (Xvfb's -fbdir file), and what an X client drew is what the grabs return, with the damage X
// reports. Xorg with the dummy driver gives a second output at an offset.
#include "capture_fixture.h"
#include "syslog_lines.h"
#include "x_harness.h"

#include <sys/stat.h>

#include <algorithm>

using namespace captest;
namespace ctl = qzsim::drm::ctl;
namespace x11 = qzsim::x11;

namespace {

constexpr int kX = 300, kY = 400, kW = 200, kH = 100;

std::vector<uint32_t> patternBlock(unsigned w, unsigned h)
{
    std::vector<uint32_t> px(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            px[size_t(y) * w + x] = x11::patternPixel(x, y);
    return px;
}

bool covers(const QZ_FBC_RECT *rects, int count, int x, int y, int w, int h)
{
    for (int i = 0; i < count; ++i)
        if (rects[i].x <= x && rects[i].y <= y && rects[i].x + rects[i].width >= x + w &&
            rects[i].y + rects[i].height >= y + h)
            return true;
    return false;
}

// Whether the first pixel of an Xvfb screen file (XWD: a 3232-byte header at 1920 wide) shows
// `pixel` within a second.
bool shows(const std::string &xwd, uint32_t pixel)
{
    for (int i = 0; i < 100; ++i) {
        if (FILE *f = fopen(xwd.c_str(), "rb")) {
            uint32_t v = 0;
            const bool read = fseek(f, 3232, SEEK_SET) == 0 && fread(&v, 4, 1, f) == 1;
            fclose(f);
            if (read && (v & 0xffffff) == pixel)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Xvfb at the framebuffer's size whose screen the card's framebuffer "desktop" shows.
class Desktop : public DeviceTest {
protected:
    void SetUp() override
    {
        const std::string fbdir = std::string(getenv("QZSIM_STATE")) + "/xvfb";
        mkdir(fbdir.c_str(), 0700);
        x11::XServerOptions o;
        o.width = 1920;
        o.height = 1080;
        o.fbdir = fbdir;
        // Parallel runs may race for a display number: the server is ours once a window drawn on
        // it shows in our screen file.
        for (int attempt = 0; attempt < 5 && !client; ++attempt) {
            client.reset();
            server = std::make_unique<x11::XServer>(o);
            client = std::make_unique<x11::XClient>(server->display());
            const xcb_window_t probe = client->createWindow(0, 0, 4, 4, 0x123456);
            client->sync();
            if (!shows(fbdir + "/Xvfb_screen0", 0x123456))
                client.reset();
            else
                client->destroy(probe);
        }
        ASSERT_TRUE(client) << "no X server of our own";
        client->sync();
        server->exportDisplay();
        ctl::inject("desktop=desktop:" + fbdir + "/Xvfb_screen0");
        setenv("QZFBC_XORG_UTILS", "1", 1);
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        client.reset();
        server.reset();
    }
    // A window at (kX, kY) showing the pattern block.
    void draw()
    {
        window = client->createWindow(kX, kY, kW, kH, 0x000000);
        client->put(window, 0, 0, kW, kH, patternBlock(kW, kH));
        client->sync();
    }
    std::unique_ptr<x11::XServer> server;
    std::unique_ptr<x11::XClient> client;
    xcb_window_t window = 0;
};

} // namespace

TEST_F(Desktop, DrmPathFramesAreWhatTheClientDrewWithItsDamage)
{
    ASSERT_EQ(cap.open(), 0);
    QZ_FBC_GET_STATUS_PARAMS st = cap.status();
    EXPECT_EQ(st.screenWidth, 1920u);
    EXPECT_EQ(st.screenHeight, 1080u);
    ASSERT_EQ(st.outputNum, 1u);
    SessionOptions o;
    o.captureType = QZ_FBC_CAPTURE_TO_DRM | QZ_FBC_CAPTURE_TO_SYS;
    ASSERT_EQ(cap.session(o), 0);
    ASSERT_EQ(cap.setUp(QZ_FBC_DIFFMAP_BOX_SIZE, 0x00100010), 0);
    ASSERT_EQ(cap.grab(), 0); // the warm-up frame
    draw();
    ASSERT_EQ(cap.grab(0, 3000), 0);
    EXPECT_TRUE(covers(cap.grabbed.dirtyRects, cap.grabbed.dirtyRectCount, kX, kY, kW, kH));
    const auto g = geometry("desktop");
    {
        Mapped m(cap.fd());
        ASSERT_NE(m.data(), nullptr);
        EXPECT_EQ(firstDifference(
                      kW, kH, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x + kX, y + kY); },
                      x11::patternPixel),
                  "");
    }
    const uint8_t *rows = *cap.setup.ppSysBuffer;
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(firstDifference(
                  kW, kH, [&](unsigned x, unsigned y) { return rowPixel(rows, 1920 * 4, x + kX, y + kY); },
                  x11::patternPixel),
              "");
    // The change map marks the boxes the damage touched and only those.
    const uint8_t *map = *cap.setup.diffMap;
    for (unsigned j = 0; j < cap.setup.diffMapRows; ++j)
        for (unsigned k = 0; k < cap.setup.diffMapColumns; ++k) {
            const bool inside = map[j * cap.setup.diffMapColumns + k];
            const bool touched = std::any_of(
                cap.grabbed.dirtyRects, cap.grabbed.dirtyRects + cap.grabbed.dirtyRectCount, [&](const QZ_FBC_RECT &r) {
                    return unsigned(r.x) < k * 16 + 16 && unsigned(r.x + r.width) >= k * 16 &&
                           unsigned(r.y) < j * 16 + 16 && unsigned(r.y + r.height) >= j * 16;
                });
            ASSERT_EQ(inside, touched) << k << "," << j;
        }
    EXPECT_EQ(map[(kY / 16 + 1) * cap.setup.diffMapColumns + kX / 16 + 1], 1);
    // A grab that does not wait hands back the last wait's rectangles through the DRM entries,
    // none through the system-memory entry.
    const std::vector<QZ_FBC_RECT> waited(cap.grabbed.dirtyRects, cap.grabbed.dirtyRects + cap.grabbed.dirtyRectCount);
    for (PQZFBCGRABFRAME entry : {cap.fn.qzFBCGrabFrame, cap.fn.qzFBCToDrmGrabFrame}) {
        ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT, 0, entry), 0);
        ASSERT_EQ(cap.grabbed.dirtyRectCount, static_cast<int32_t>(waited.size()));
        EXPECT_EQ(std::memcmp(cap.grabbed.dirtyRects, waited.data(), waited.size() * sizeof(QZ_FBC_RECT)), 0);
    }
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT, 0, cap.fn.qzFBCToSysGrabFrame), 0);
    EXPECT_EQ(cap.grabbed.dirtyRectCount, 0);
    // Nothing more changes: the next wait times out.
    EXPECT_EQ(cap.grab(0, 200), 10);
}

TEST_F(Desktop, XcbPathFramesAreTheCroppedScreen)
{
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    SessionOptions o;
    o.captureType = QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_GL;
    o.cropX = kX - 50;
    o.cropY = kY - 50;
    o.cropWidth = 400;
    o.cropHeight = 200;
    ASSERT_EQ(cap.session(o), 0);
    ASSERT_EQ(cap.setUp(QZ_FBC_DIFFMAP_BOX_COUNT, 0x00040002), 0);
    EXPECT_EQ(cap.setup.diffMapColumns, 4u);
    EXPECT_EQ(cap.setup.diffMapRows, 2u);
    // The boxes are laid over the delivered (cropped) frame.
    EXPECT_TRUE(qztest::syslogHas("diffmap type (2), cap size (400x200), diffmap factor (4x2), box size (100x100), "
                                  "tail size (100x100), diffmap size (4x2)"));
    ASSERT_EQ(cap.grab(), 0);
    draw();
    ASSERT_EQ(cap.grab(0, 3000), 0);
    EXPECT_EQ(cap.frame.width, 400u);
    EXPECT_EQ(cap.frame.height, 200u);
    EXPECT_EQ(cap.frame.pitch, 1600u);
    EXPECT_EQ(static_cast<int64_t>(cap.grabbed.dmaBufFd), -1); // no DRI3 on Xvfb
    // ... and so no texture: the record's texture is cleared, not left as the client had it.
    {
        QZ_FBC_FRAME_INFO fi{};
        QZ_FBC_GRAB_FRAME_PARAMS g{};
        g.frameInfo = &fi;
        g.grabFlags = QZ_FBC_GRAB_FLAGS_NOWAIT;
        g.glTexture = 77;
        ASSERT_EQ(cap.fn.qzFBCGrabFrame(cap.handle, &g), 0);
        EXPECT_EQ(g.glTexture, 0u);
    }
    const uint8_t *rows = *cap.setup.ppSysBuffer;
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(
        firstDifference(
            kW, kH, [&](unsigned x, unsigned y) { return rowPixel(rows, 1600, x + 50, y + 50); }, x11::patternPixel),
        "");
}

TEST_F(Desktop, PacingOnTheXcbPathWaitsOnANodeOfItsOwn)
{
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    setenv("QZFBC_PAGEFLIP", "1", 1);
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    SessionOptions o;
    o.captureType = QZ_FBC_CAPTURE_TO_SYS;
    ASSERT_EQ(cap.session(o), 0);
    // No KMS grab on this path: the one device file is the page-flip thread's.
    EXPECT_EQ(ctl::counts().files, 1u);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(0, 0), 0);
    ASSERT_EQ(cap.grab(0, 1000), 0); // the seed
    ASSERT_EQ(cap.grabbed.dirtyRectCount, 1);
    EXPECT_EQ(cap.grabbed.dirtyRects[0].width, 1920);
    EXPECT_EQ(cap.frame.width, 1920u);
}

TEST_F(Desktop, PacedGrabsDeliverTheDamageAtAVerticalBlank)
{
    setenv("QZFBC_PAGEFLIP", "1", 1);
    ctl::inject("desktop=desktop:" + std::string(getenv("QZSIM_STATE")) +
                "/xvfb/Xvfb_screen0 vblank=step vblank_timeout_ms=2000");
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(0, 0), 0);
    ASSERT_EQ(cap.grab(0, 500), 0); // the seed: the whole output
    ASSERT_EQ(cap.grabbed.dirtyRectCount, 1);
    EXPECT_EQ(cap.grabbed.dirtyRects[0].width, 1920);
    draw();
    // Each step is one vertical blank; the damage arrives with one of the next few.
    int32_t r = 10;
    for (int i = 0; i < 20 && r == 10; ++i) {
        ctl::stepVblank();
        r = cap.grab(0, 100);
    }
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(covers(cap.grabbed.dirtyRects, cap.grabbed.dirtyRectCount, kX, kY, kW, kH));
    const auto g = geometry("desktop");
    Mapped m(cap.fd());
    ASSERT_NE(m.data(), nullptr);
    EXPECT_EQ(firstDifference(
                  kW, kH, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x + kX, y + kY); },
                  x11::patternPixel),
              "");
}

TEST_F(Desktop, ThePointerIsMarkedInTheFrame)
{
    setenv("QZFBC_DRAW_CURSOR", "1", 1);
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    client->createWindow(400, 400, 200, 200, 0xffffff);
    client->warpPointer(500, 500);
    client->sync();
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    const auto g = geometry("desktop");
    Mapped m(cap.fd());
    ASSERT_NE(m.data(), nullptr);
    // A small black square at the pointer on the white window; white around it.
    EXPECT_EQ(rowPixel(m.data(), g.pitch, 500, 500) & 0xffffff, 0u);
    EXPECT_EQ(rowPixel(m.data(), g.pitch, 499, 499) & 0xffffff, 0u);
    EXPECT_EQ(rowPixel(m.data(), g.pitch, 520, 520) & 0xffffff, 0xffffffu);
    EXPECT_EQ(rowPixel(m.data(), g.pitch, 480, 480) & 0xffffff, 0xffffffu);
}

TEST(SecondOutput, AtAnOffsetOfTheSharedFramebuffer)
{
    x11::XServerOptions o;
    o.kind = x11::XServerOptions::Kind::XorgDummy;
    x11::XServer server(o);
    server.layout({{1280, 720, 0, 0}, {640, 480, 1280, 0}});
    server.exportDisplay();
    setenv("QZFBC_XORG_UTILS", "1", 1);
    // The pointer on the first output: not marked in frames of the second.
    setenv("QZFBC_DRAW_CURSOR", "1", 1);
    x11::XClient pointer(server.display());
    pointer.warpPointer(100, 100);
    pointer.sync();
    {
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
        QZ_FBC_GET_STATUS_PARAMS st = cap.status();
        ASSERT_EQ(st.outputNum, 2u);
        EXPECT_EQ(st.outputs[1].x, 1280u);
        EXPECT_EQ(st.outputs[1].width, 640u);
        SessionOptions so;
        so.outputSelection = QZ_FBC_OUTPUT_SELECT_BY_ID;
        so.outputId = st.outputs[1].outputId;
        ASSERT_EQ(cap.session(so), 0);
        ASSERT_EQ(cap.setUp(), 0);
        ASSERT_EQ(cap.grab(), 0);
        // X names match no connector: the CRTC goes by the output's index.
        EXPECT_TRUE(qztest::syslogHas("[kmsgrab] match output with index"));
        EXPECT_EQ(cap.frame.x, 1280u);
        EXPECT_EQ(cap.frame.y, 0u);
        EXPECT_EQ(cap.frame.width, 640u);
        EXPECT_EQ(cap.frame.height, 480u);
        const auto g = geometry("desktop");
        {
            Mapped m(cap.fd());
            ASSERT_NE(m.data(), nullptr);
            EXPECT_EQ(firstDifference(
                          640, 480, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x + 1280, y); },
                          [](unsigned x, unsigned y) { return qzsim::drm::sourcePixel("pattern", x + 1280, y); }),
                      "");
            EXPECT_EQ(firstDifference(
                          8, 8, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x + 96, y + 96); },
                          [](unsigned x, unsigned y) { return qzsim::drm::sourcePixel("pattern", x + 96, y + 96); }),
                      "");
        }
        const std::string name = st.outputs[1].name;
        EXPECT_TRUE(
            qztest::syslogHas("choose output, index:1, output id:" + std::to_string(so.outputId) + ", name:" + name));
        // An id that no output has: the first output, under the name the last choice left.
        cap.endSession();
        so.outputId = 0xdead;
        ASSERT_EQ(cap.session(so), 0);
        ASSERT_EQ(cap.grab(), 0);
        EXPECT_EQ(cap.frame.x, 0u);
        EXPECT_EQ(cap.frame.width, 1920u); // the card's first CRTC
        int named = 0;
        for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
            named += e.message.find("[kmsgrab] grab plane: ") == 0 &&
                     e.message.find(", output: " + name) != std::string::npos;
        EXPECT_EQ(named, 2);
    }
    expectNoDeviceLeak();
}

TEST(XcbPath, ARootOfAnotherSizeEndsTheGrabsWithNine)
{
    x11::XServerOptions o;
    o.kind = x11::XServerOptions::Kind::XorgDummy;
    x11::XServer server(o);
    server.layout({{1280, 720, 0, 0}});
    server.exportDisplay();
    setenv("QZFBC_XORG_UTILS", "1", 1);
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    {
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
        ASSERT_EQ(cap.status().screenWidth, 1280u);
        SessionOptions so;
        so.captureType = QZ_FBC_CAPTURE_TO_SYS;
        ASSERT_EQ(cap.session(so), 0);
        ASSERT_EQ(cap.setUp(), 0);
        ASSERT_EQ(cap.grab(), 0);
        EXPECT_EQ(cap.frame.width, 1280u);
        server.layout({{1280, 720, 0, 0}, {640, 480, 1280, 0}});
        EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 9);
        EXPECT_TRUE(qztest::syslogHas("xcbGrabCheck fail", LOG_ERR));
    }
    expectNoDeviceLeak();
}
