// Capture sessions on the xcb path (QZFBC_TO_SYS_BY_XCB) against real X servers, through the
// library's function table as a client uses it: system-memory frames pixel for pixel, dirty
// rectangles and change maps from each change-detection back end, trail frames, time-outs, a
// cancel from another thread, a root resize, a second output at an offset.
#include "capture_fixture.h"
#include "rect_ops.h"
#include "x_harness.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using captest::Capture;
using captest::SessionOptions;
using qzsim::x11::patternPixel;
using qzsim::x11::XClient;
using qzsim::x11::XServer;
using qzsim::x11::XServerOptions;

std::vector<uint32_t> pattern(unsigned w, unsigned h, unsigned ox = 0, unsigned oy = 0)
{
    std::vector<uint32_t> px(size_t{w} * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            px[size_t{y} * w + x] = patternPixel(ox + x, oy + y);
    return px;
}

std::vector<QZ_FBC_RECT> rects(const QZ_FBC_GRAB_FRAME_PARAMS &g)
{
    return g.dirtyRects ? std::vector<QZ_FBC_RECT>(g.dirtyRects, g.dirtyRects + g.dirtyRectCount)
                        : std::vector<QZ_FBC_RECT>{};
}

bool covers(const std::vector<QZ_FBC_RECT> &rs, const QZ_FBC_RECT &a)
{
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x) {
            bool in = false;
            for (const QZ_FBC_RECT &r : rs)
                in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            if (!in)
                return false;
        }
    return true;
}

struct Kind {
    const char *utils; // QZFBC_XORG_UTILS
    const char *name;
    bool tracker;
};
// Stable test names in CTest (the parameter is printed after the name).
void PrintTo(const Kind &k, std::ostream *o)
{
    *o << k.name;
}

class XcbPath : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
        setenv("QZFBC_XORG_UTILS", GetParam().utils, 1);
        setenv("QZFBC_XCB_TRAILS", "1", 1);
    }
    void serve(XServerOptions o = {})
    {
        if (o.kind == XServerOptions::Kind::Xvfb) {
            o.width = 640;
            o.height = 480;
        }
        server = std::make_unique<XServer>(o);
        server->exportDisplay();
        client = std::make_unique<XClient>(server->display());
    }
    // Handle, status query, an xcb-path session with system memory and a 16x16 change map.
    void open(SessionOptions o = {})
    {
        ASSERT_EQ(cap.open(), 0);
        status = cap.status();
        o.captureType = QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_DRM;
        ASSERT_EQ(cap.session(o), 0);
        ASSERT_EQ(cap.setUp(QZ_FBC_DIFFMAP_BOX_SIZE, 16 << 16 | 16), 0);
        ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0) << "the first frame";
        settle();
    }
    // A new damage object reports its whole window at once: let that pass.
    void settle()
    {
        for (int i = 0; i < 10 && cap.grab(0, 300) == 0; ++i) {
        }
    }
    // Grabs until a frame comes with rectangles (damage may arrive in pieces); all rectangles.
    // `cap` keeps the last frame that had some.
    std::vector<QZ_FBC_RECT> grabChange(uint32_t timeoutMs = 3000)
    {
        std::vector<QZ_FBC_RECT> all;
        if (cap.grab(0, timeoutMs) != 0)
            return all;
        all = rects(cap.grabbed);
        return all;
    }
    // Every rectangle of the frames that come until the display stays quiet.
    std::vector<QZ_FBC_RECT> grabAll()
    {
        std::vector<QZ_FBC_RECT> all = grabChange();
        for (int i = 0; i < 20 && cap.grab(0, 300) == 0; ++i) {
            const std::vector<QZ_FBC_RECT> more = rects(cap.grabbed);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
    // The change map marks exactly the boxes that the frame's rectangles touch.
    void expectMapFollowsRects()
    {
        const uint8_t *map = *cap.setup.diffMap;
        const uint32_t cols = cap.setup.diffMapColumns, rows = cap.setup.diffMapRows;
        const std::vector<QZ_FBC_RECT> rs = rects(cap.grabbed);
        for (uint32_t j = 0; j < rows; ++j)
            for (uint32_t k = 0; k < cols; ++k) {
                const int32_t left = static_cast<int32_t>(k * 16), top = static_cast<int32_t>(j * 16);
                bool touched = false;
                for (const QZ_FBC_RECT &r : rs)
                    touched = touched ||
                              (r.x < left + 16 && r.x + r.width >= left && r.y < top + 16 && r.y + r.height >= top);
                EXPECT_EQ(map[j * cols + k], touched ? 1 : 0) << "box " << k << "," << j;
            }
    }
    // The server outlives the session (members end in reverse order).
    std::unique_ptr<XServer> server;
    std::unique_ptr<XClient> client;
    Capture cap;
    QZ_FBC_GET_STATUS_PARAMS status{};
};

TEST_P(XcbPath, SystemMemoryFramesArePixelForPixelWhatWasDrawn)
{
    serve();
    const xcb_window_t w = client->createWindow(0, 0, 640, 480);
    client->put(w, 0, 0, 640, 480, pattern(640, 480));
    SessionOptions o;
    o.cropX = 100;
    o.cropY = 50;
    o.cropWidth = 200;
    o.cropHeight = 100;
    open(o);
    EXPECT_EQ(cap.frame.width, 200u);
    EXPECT_EQ(cap.frame.height, 100u);
    EXPECT_EQ(cap.frame.bpp, 32u);
    EXPECT_EQ(cap.frame.pitch, 800u);
    EXPECT_EQ(cap.frame.size, 80000u);
    EXPECT_EQ(cap.setup.diffMapColumns, 13u) << "the map has the delivered size";
    EXPECT_EQ(cap.setup.diffMapRows, 7u);
    const uint8_t *frame = *cap.setup.ppSysBuffer;
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(captest::firstDifference(
                  200, 100, [&](unsigned x, unsigned y) { return captest::rowPixel(frame, 800, x, y); },
                  [](unsigned x, unsigned y) { return patternPixel(100 + x, 50 + y); }),
              "");
    const uint8_t *map = *cap.setup.diffMap;
    EXPECT_EQ(std::count(map, map + 13 * 7, 1), 13 * 7) << "the first frame marks every box";
}

TEST_P(XcbPath, DrawingGivesItsRectangleAndTheBoxesItTouches)
{
    serve();
    const xcb_window_t w = client->createWindow(100, 100, 200, 150, 0x203040);
    open();
    client->fill(w, 20, 30, 50, 40, 0xffffff); // root (120, 130, 50, 40)
    const std::vector<QZ_FBC_RECT> got = grabChange();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(covers(got, {120, 130, 50, 40}));
    if (!GetParam().tracker) {
        EXPECT_TRUE(covers({{120, 130, 50, 40}}, got[0])) << "no more than the drawing: " << got[0];
    }
    expectMapFollowsRects();
    const uint8_t *frame = *cap.setup.ppSysBuffer;
    EXPECT_EQ(captest::rowPixel(frame, 640 * 4, 130, 140) & 0xffffff, 0xffffffu);
}

TEST_P(XcbPath, MovesResizesRaisesAndUnmapsAreDelivered)
{
    serve();
    const xcb_window_t w = client->createWindow(100, 100, 60, 40, 0x800000);
    const xcb_window_t other = client->createWindow(300, 300, 60, 40, 0x008000);
    open();
    client->move(w, 150, 120);
    EXPECT_TRUE(covers(grabAll(), {150, 120, 60, 40})) << "move: the new place";
    client->resize(w, 100, 80);
    EXPECT_TRUE(covers(grabAll(), {150, 120, 100, 80})) << "resize";
    client->move(other, 170, 140); // over the first window
    grabAll();
    client->raise(w);
    EXPECT_TRUE(covers(grabAll(), {170, 140, 60, 40})) << "raise: the part it covers now";
    client->unmap(w);
    const std::vector<QZ_FBC_RECT> unmapped = grabAll();
    EXPECT_TRUE(covers(unmapped, {150, 120, 20, 20}))
        << "unmap: what shows through " << (unmapped.empty() ? QZ_FBC_RECT{} : unmapped[0]);
}

TEST_P(XcbPath, ChangesOffTheOutputAreNotDelivered)
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    serve(o);
    server->layout({{640, 480, 0, 0}, {640, 480, 640, 0}});
    const xcb_window_t away = client->createWindow(700, 100, 100, 100, 0x000080);
    open();
    client->fill(away, 0, 0, 100, 100, 0xffffff);
    client->fill(away, 0, 0, 100, 100, 0x00ff00);
    for (int i = 0; i < 3; ++i) {
        const int32_t r = cap.grab(0, 300);
        if (r == 0) {
            for (const QZ_FBC_RECT &rect : rects(cap.grabbed))
                EXPECT_TRUE(rect.x + rect.width <= 640) << rect;
        } else {
            EXPECT_EQ(r, 10);
        }
    }
}

TEST_P(XcbPath, TheSecondOutputAtAnOffsetByItsId)
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    serve(o);
    server->layout({{640, 480, 0, 0}, {320, 240, 640, 0}});
    const xcb_window_t w = client->createWindow(0, 0, 960, 480);
    client->put(w, 0, 0, 960, 480, pattern(960, 480));
    ASSERT_EQ(cap.open(), 0);
    status = cap.status();
    ASSERT_EQ(status.outputNum, 2u);
    SessionOptions s;
    s.captureType = QZ_FBC_CAPTURE_TO_SYS;
    s.outputSelection = QZ_FBC_OUTPUT_SELECT_BY_ID;
    s.outputId = status.outputs[1].outputId;
    ASSERT_EQ(cap.session(s), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    EXPECT_EQ(cap.frame.width, 320u);
    EXPECT_EQ(cap.frame.height, 240u);
    const uint8_t *frame = *cap.setup.ppSysBuffer;
    EXPECT_EQ(captest::firstDifference(
                  320, 240, [&](unsigned x, unsigned y) { return captest::rowPixel(frame, 1280, x, y); },
                  [](unsigned x, unsigned y) { return patternPixel(640 + x, y); }),
              "");
    client->fill(w, 700, 20, 10, 10, 0xffffff);
    EXPECT_TRUE(covers(grabChange(), {60, 20, 10, 10})) << "relative to the output";
}

TEST_P(XcbPath, TrailFramesThenATimeOut)
{
    setenv("QZFBC_TRAILS", "2", 1);
    serve();
    const xcb_window_t w = client->createWindow(10, 10, 50, 50, 0x000080);
    open();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0) << "warm-up " << i;
    client->fill(w, 0, 0, 10, 10, 0xffffff);
    ASSERT_EQ(cap.grab(0, 3000), 0);
    // Frames that mark no box are trail frames; more damage starts them again.
    auto unmarked = [&] {
        const uint8_t *map = *cap.setup.diffMap;
        return std::count(map, map + 40 * 30, 0) == 40 * 30;
    };
    int trails = 0, result = 0;
    for (int i = 0; i < 20 && (result = cap.grab(0, 200)) == 0; ++i)
        trails = unmarked() ? trails + 1 : 0;
    EXPECT_EQ(result, 10);
    EXPECT_EQ(trails, 2);
}

TEST_P(XcbPath, CancelFromAnotherThreadEndsTheWait)
{
    serve();
    open();
    auto waiting = std::async(std::launch::async, [&] {
        QZ_FBC_FRAME_INFO fi{};
        QZ_FBC_GRAB_FRAME_PARAMS g{};
        g.frameInfo = &fi;
        g.waitTimeoutMs = 600000;
        return cap.fn.qzFBCGrabFrame(cap.handle, &g);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QZ_FBC_FRAME_INFO fi{};
    QZ_FBC_GRAB_FRAME_PARAMS g{};
    g.frameInfo = &fi;
    g.grabFlags = QZ_FBC_GRAB_FLAGS_CANCEL;
    EXPECT_EQ(cap.fn.qzFBCGrabFrame(cap.handle, &g), 11);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait went on";
    EXPECT_EQ(waiting.get(), 11);
}

TEST_P(XcbPath, ARootResizeEndsTheGrabsWithNine)
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    serve(o);
    server->layout({{640, 480, 0, 0}});
    open();
    server->layout({{800, 600, 0, 0}});
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 9);
}

TEST_P(XcbPath, ADeadServerEndsTheGrabsWithNine)
{
    serve();
    open();
    client.reset();
    server->crash();
    // Trail frames and a quiet time-out may come first; then the failed wait, never endless 10s.
    auto grabbing = std::async(std::launch::async, [&] {
        int r = 0;
        for (int i = 0; i < 50 && (r = cap.grab(0, 200)) != 9; ++i) {
        }
        return r;
    });
    ASSERT_EQ(grabbing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(grabbing.get(), 9);
}

TEST_P(XcbPath, WithoutMitShmTheFramesStillHoldTheScreen)
{
    XServerOptions o;
    o.disabledExtensions = {"MIT-SHM"};
    serve(o);
    const xcb_window_t w = client->createWindow(0, 0, 640, 480);
    client->put(w, 0, 0, 640, 480, pattern(640, 480));
    open();
    const uint8_t *frame = *cap.setup.ppSysBuffer;
    EXPECT_EQ(captest::firstDifference(
                  640, 480, [&](unsigned x, unsigned y) { return captest::rowPixel(frame, 2560, x, y); },
                  [](unsigned x, unsigned y) { return patternPixel(x, y); }),
              "");
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
}

INSTANTIATE_TEST_SUITE_P(X, XcbPath,
                         ::testing::Values(Kind{"0", "xlib", false}, Kind{"1", "xcb", false},
                                           Kind{"2", "tracker", true}),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

// Sixty-five windows changing at once reach the client as one rectangle of the whole output.
TEST(Tracker, SixtyFiveWindowsAtOnceAreTheWholeOutput)
{
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    setenv("QZFBC_XORG_UTILS", "2", 1);
    setenv("QZFBC_XCB_TRAILS", "1", 1);
    XServerOptions o;
    o.width = 640;
    o.height = 480;
    XServer server(o);
    server.exportDisplay();
    XClient client(server.display());
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < 65; ++i)
        windows.push_back(client.createWindow(10 + (i % 13) * 45, 10 + (i / 13) * 45, 30, 30, 0x000040));
    Capture cap;
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    SessionOptions s;
    s.captureType = QZ_FBC_CAPTURE_TO_SYS;
    ASSERT_EQ(cap.session(s), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    for (xcb_window_t w : windows)
        client.fill(w, 0, 0, 30, 30, 0xffffff);
    bool whole = false;
    for (int i = 0; i < 10 && !whole && cap.grab(0, 2000) == 0; ++i)
        for (const QZ_FBC_RECT &r : rects(cap.grabbed))
            whole = whole || r == QZ_FBC_RECT{0, 0, 640, 480};
    EXPECT_TRUE(whole);
}

// With the DRI3 stand-in preloaded, the xcb path's descriptor is a buffer of the simulated device
// holding the crop (at the device's row pitch), and its GL texture holds it too.
TEST(Dri3, XcbFramesExportADeviceBufferAndATextureOfTheCrop)
{
    const char *preload = getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "qzsim-dri3"))
        GTEST_SKIP() << "needs the DRI3 stand-in preloaded";
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    setenv("QZFBC_XORG_UTILS", "1", 1);
    setenv("EGL_PLATFORM", "surfaceless", 1);
    setenv("MESA_LOADER_DRIVER_OVERRIDE", "kms_swrast", 1);
    const std::string dump = std::string(getenv("QZSIM_STATE")) + "/texture.ppm";
    setenv("QZFBC_DUMP_GL_TEXTURE", dump.c_str(), 1);
    XServerOptions o;
    o.width = 640;
    o.height = 480;
    XServer server(o);
    server.exportDisplay();
    XClient client(server.display());
    const xcb_window_t w = client.createWindow(0, 0, 640, 480);
    client.put(w, 0, 0, 640, 480, pattern(640, 480));

    Capture cap;
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    SessionOptions s;
    s.captureType = QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_DRM | QZ_FBC_CAPTURE_TO_GL;
    s.cropX = 101;
    s.cropY = 37;
    s.cropWidth = 333;
    s.cropHeight = 211;
    ASSERT_EQ(cap.session(s), 0);
    ASSERT_EQ(cap.setUp(), 0);
    auto fromPattern = [](unsigned x, unsigned y) { return patternPixel(101 + x, 37 + y); };
    ino_t first = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
        ASSERT_GE(cap.fd(), 0);
        struct stat st {};
        ASSERT_EQ(fstat(cap.fd(), &st), 0);
        if (i == 0)
            first = st.st_ino;
        else
            EXPECT_NE(st.st_ino, first) << "a new buffer each frame";
        const uint32_t pitch = qzsim::drm::frameGeometry(333, 211, false).pitch;
        captest::Mapped m(cap.fd());
        ASSERT_NE(m.data(), nullptr);
        ASSERT_GE(m.size(), size_t{pitch} * 211);
        EXPECT_EQ(captest::firstDifference(
                      333, 211, [&](unsigned x, unsigned y) { return captest::rowPixel(m.data(), pitch, x, y); },
                      fromPattern),
                  "");
    }
    ASSERT_NE(cap.grabbed.glTexture, 0u);
    std::ifstream in(dump, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n333 211\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + size_t{333} * 211 * 3);
    ASSERT_EQ(bytes.compare(0, header.size(), header), 0);
    const auto *rgb = reinterpret_cast<const uint8_t *>(bytes.data() + header.size());
    EXPECT_EQ(captest::firstDifference(
                  333, 211,
                  [&](unsigned x, unsigned y) {
                      const uint8_t *p = rgb + (size_t{y} * 333 + x) * 3;
                      return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
                  },
                  fromPattern),
              "")
        << "the texture";
}

} // namespace
