// The X change-detection back ends against real X servers: what an X client draws, moves, maps
// and unmaps comes back as dirty rectangles relative to the captured output; damage elsewhere
// does not; waits end on time, on a wake from another thread and when the server goes away;
// outputs, screen size and pointer come from RandR and the server; missing extensions are
// reported, never requested.
#include "x_backend_fixture.h"

#include <X11/Xlib.h>

#include <future>

namespace qztest {
namespace {

using qzsim::x11::OutputLayout;
using qzsim::x11::XClient;
using qzsim::x11::XServer;
using qzsim::x11::XServerOptions;

constexpr BackendChoice xlib{X_BACKEND_XLIB, false, "xlib"};
constexpr BackendChoice xcbPoll{X_BACKEND_XCB, false, "xcb"};
constexpr BackendChoice xcbThread{X_BACKEND_XCB, true, "xcb_paced"};
constexpr BackendChoice tracker{X_BACKEND_TRACKER, false, "tracker"};

// For the tests that place several outputs with layout(); the tests with a single output run on
// xvfb().
XServerOptions xorg(std::vector<std::string> disabled = {})
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    o.disabledExtensions = std::move(disabled);
    return o;
}

// One screen of 640 x 480, the size that the getRes checks further down expect.
XServerOptions xvfb(std::vector<std::string> disabled = {})
{
    XServerOptions o;
    o.width = 640;
    o.height = 480;
    o.disabledExtensions = std::move(disabled);
    return o;
}

// Each TEST_P below runs once per back end. A test calls serve() before it starts a Backend,
// because the fixture passes the back end no display name and the exported display is what it
// finds.
class Damage : public ::testing::TestWithParam<BackendChoice> {
protected:
    void serve(const XServerOptions &o)
    {
        server = std::make_unique<XServer>(o);
        server->exportDisplay();
        client = std::make_unique<XClient>(server->display());
    }
    bool tracks() const { return GetParam().kind == X_BACKEND_TRACKER; }
    // Declared before the client so that it is destroyed after it: the client's connection closes
    // while the server still runs.
    std::unique_ptr<XServer> server;
    std::unique_ptr<XClient> client;
};

TEST_P(Damage, DrawingInAWindowIsDelivered)
{
    serve(xvfb());
    const xcb_window_t w = client->createWindow(100, 100, 200, 150, 0x203040);
    Backend b(GetParam());
    // Success differs by back end: Xlib's set-up returns 1, the others 0. The tests with a missing
    // extension expect one less, 0 from Xlib and -1 from the others.
    ASSERT_EQ(b.start(), GetParam().kind == X_BACKEND_XLIB ? 1 : 0);
    ASSERT_EQ(b.outputCount, 1u);
    // Creating the window is damage as well. It has to be drained first, or the exact bounds below
    // would take in the whole window instead of the fill.
    b.collect(); // what set-up saw
    client->fill(w, 10, 10, 50, 40, 0xff0000);
    const std::vector<XRect> got = b.collect();
    ASSERT_FALSE(got.empty());
    // The damage back ends report the drawn area; the tracker the window that drew.
    const XRect expect = tracks() ? XRect{100, 100, 200, 150} : XRect{110, 110, 50, 40};
    // The two checks together pin the area however the back end splits it: covers() finds holes,
    // bounds() finds anything outside.
    EXPECT_TRUE(covers(got, expect)) << bounds(got);
    EXPECT_EQ(bounds(got), expect);
}

TEST_P(Damage, OnlyTheCapturedOutputCountsAndRectanglesAreRelativeToIt)
{
    serve(xorg());
    server->layout({{640, 480, 0, 0}, {640, 480, 640, 0}});
    const xcb_window_t left = client->createWindow(100, 100, 100, 100, 0x000080);
    const xcb_window_t right = client->createWindow(700, 100, 100, 100, 0x008000);
    Backend b(GetParam());
    b.start(1);
    ASSERT_EQ(b.outputCount, 2u);
    EXPECT_EQ(b.outputs[1].x, 640u);
    // This damage lies on output 0, yet it is enough to make the tracker tick, which the branch
    // below relies on.
    client->fill(left, 0, 0, 100, 100, 0x808080);
    if (tracks()) {
        // Its first tick delivers the window it found at set-up.
        std::vector<XRect> first;
        ASSERT_EQ(b.wait(10000, &first), 1);
    }
    b.collect();
    client->fill(left, 0, 0, 100, 100, 0xffffff);
    // A loaded machine may still hand in the right window's set-up late; nothing else may come.
    const XRect rightWindow{60, 100, 100, 100};
    for (const XRect &r : b.collect())
        EXPECT_TRUE(r.x >= rightWindow.x && r.y >= rightWindow.y &&
                    r.x + r.width <= rightWindow.x + rightWindow.width &&
                    r.y + r.height <= rightWindow.y + rightWindow.height)
            << "damage on the other output: " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    // The window is at root x 700 and the output starts at 640, so it lies at 60. The fill at (10,
    // 20) inside it therefore comes back at (70, 120), while the tracker reports the whole window.
    client->fill(right, 10, 20, 30, 40, 0xffffff);
    const std::vector<XRect> got = b.collect();
    EXPECT_EQ(bounds(got), (tracks() ? XRect{60, 100, 100, 100} : XRect{70, 120, 30, 40}));
}

TEST_P(Damage, DamageAcrossTheOutputsEdgeIsCut)
{
    serve(xorg());
    server->layout({{1920, 1080, 0, 0}, {1920, 1080, 1920, 0}});
    const xcb_window_t w = client->createWindow(1900, 100, 200, 100, 0x000080);
    Backend b(GetParam());
    b.start(1);
    b.collect();
    client->fill(w, 0, 0, 150, 50, 0xffffff); // root (1900, 100) to (2050, 150)
    // Only what lies right of x 1920 remains: the fill ends at 2050, which leaves 130 columns, and
    // the window ends at 2100, which leaves 180. Both start at 0 in the output's coordinates.
    EXPECT_EQ(bounds(b.collect()), (tracks() ? XRect{0, 100, 180, 100} : XRect{0, 100, 130, 50}));
}

TEST_P(Damage, AQuietDisplayTimesOut)
{
    serve(xvfb());
    Backend b(GetParam());
    b.start();
    b.collect();
    std::vector<XRect> got;
    // 0 means that the time ran out, 1 that rectangles came and -1 an error. A timeout of 0 has to
    // work as a plain poll.
    EXPECT_EQ(b.wait(0, &got), 0);
    EXPECT_EQ(b.wait(50, &got), 0);
    EXPECT_TRUE(got.empty());
}

TEST_P(Damage, AWakeFromAnotherThreadEndsALongWait)
{
    serve(xvfb());
    Backend b(GetParam());
    b.start();
    b.collect();
    std::vector<XRect> got;
    // Ten minutes is far beyond the 30 seconds allowed below, so the wait can be ready in time
    // only if the wake ended it.
    auto waiting = std::async(std::launch::async, [&] { return b.wait(600000, &got); });
    // Gives the other thread time to enter the wait, so that the wake meets a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.ops()->wake(&b.xb);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait did not end";
    // A woken wait looks like one that timed out: 0, not an error.
    EXPECT_EQ(waiting.get(), 0);
}

TEST_P(Damage, ReleaseEndsOnAnIdleDisplay)
{
    serve(xvfb());
    // Held by pointer so that the destructor, which calls release, can run on another thread and
    // be timed there.
    auto b = std::make_unique<Backend>(GetParam());
    b->start();
    b->collect();
    auto released = std::async(std::launch::async, [&] { b.reset(); });
    EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "release hangs";
}

TEST_P(Damage, EveryOutputWithItsOwnNameAndTheTableBound)
{
    serve(xorg());
    server->layout({{640, 480, 0, 0}, {800, 600, 640, 0}, {1024, 768, 1440, 0}});
    Backend b(GetParam());
    XOutput table[QZ_FBC_OUTPUT_MAX]{};
    uint32_t n = 0;
    // Called without start(), so enumeration has to work before any set-up. It fills the caller's
    // table and also the outputs the Backend registered in xb, which the loop compares as well.
    ASSERT_EQ(b.ops()->enumOutputs(&b.xb, table, QZ_FBC_OUTPUT_MAX, &n), 0);
    ASSERT_EQ(n, 3u);
    const struct {
        const char *name;
        uint32_t x, w, h;
    } expect[] = {{"DUMMY0", 0, 640, 480}, {"DUMMY1", 640, 800, 600}, {"DUMMY2", 1440, 1024, 768}};
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_STREQ(table[i].name, expect[i].name);
        EXPECT_EQ(table[i].x, expect[i].x);
        EXPECT_EQ(table[i].y, 0u);
        EXPECT_EQ(table[i].width, expect[i].w);
        EXPECT_EQ(table[i].height, expect[i].h);
        EXPECT_STREQ(b.outputs[i].name, expect[i].name) << "the session's copy";
    }
    EXPECT_NE(table[0].outputId, table[1].outputId);
    XOutput two[2]{};
    // Three outputs exist but the table has room for two: the call still succeeds and n reports
    // the entries written, not the outputs present.
    ASSERT_EQ(b.ops()->enumOutputs(&b.xb, two, 2, &n), 0);
    EXPECT_EQ(n, 2u);
    uint32_t w = 0, h = 0;
    // The size is that of the whole screen around all outputs: 1440 + 1024 = 2464 wide and, with
    // the tallest output, 768 high.
    ASSERT_EQ(b.ops()->getRes(&b.xb, &w, &h), 0);
    EXPECT_EQ(w, 2464u);
    EXPECT_EQ(h, 768u);
}

TEST_P(Damage, ThePointerInRootCoordinates)
{
    serve(xvfb());
    Backend b(GetParam());
    client->warpPointer(123, 45);
    int32_t x = -1, y = -1;
    // getCursor is an optional entry in the table. Only the Xlib back end may leave it null, and
    // callers have to test it before the call.
    if (!b.ops()->getCursor) {
        EXPECT_EQ(GetParam().kind, X_BACKEND_XLIB);
        return;
    }
    ASSERT_EQ(b.ops()->getCursor(&b.xb, &x, &y), 0);
    EXPECT_EQ(x, 123);
    EXPECT_EQ(y, 45);
}

TEST_P(Damage, WithoutDamageSetUpFailsAndWaitsStayQuiet)
{
    serve(xvfb({"DAMAGE"}));
    Backend b(GetParam());
    EXPECT_EQ(b.start(), GetParam().kind == X_BACKEND_XLIB ? 0 : -1);
    EXPECT_EQ(b.outputCount, 1u) << "outputs come from RandR all the same";
    std::vector<XRect> got;
    // Depending on the back end the wait may time out (0) or fail (-1), but it must not claim
    // damage (1).
    EXPECT_LE(b.wait(20, &got), 0);
    EXPECT_TRUE(got.empty());
    uint32_t w = 0, h = 0;
    EXPECT_EQ(b.ops()->getRes(&b.xb, &w, &h), 0);
    EXPECT_EQ(w, 640u);
}

TEST_P(Damage, WithoutXFixesSetUpFails)
{
    serve(xvfb({"XFIXES"}));
    Backend b(GetParam());
    EXPECT_EQ(b.start(), GetParam().kind == X_BACKEND_XLIB ? 0 : -1);
    std::vector<XRect> got;
    EXPECT_LE(b.wait(20, &got), 0);
}

TEST_P(Damage, WithoutRandrThereAreNoOutputs)
{
    serve(xvfb({"RANDR"}));
    Backend b(GetParam());
    XOutput table[QZ_FBC_OUTPUT_MAX]{};
    uint32_t n = 7;
    // Unlike the tests without DAMAGE or XFIXES, where the outputs are not in question, here the
    // enumeration itself has to fail. The screen size does not depend on RandR and is still
    // reported.
    EXPECT_EQ(b.ops()->enumOutputs(&b.xb, table, QZ_FBC_OUTPUT_MAX, &n), -1);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(b.ops()->getRes(&b.xb, &w, &h), 0) << "the connection survived";
    EXPECT_EQ(h, 480u);
}

TEST_P(Damage, AServerThatGoesAwayEndsTheWaitsWithAnError)
{
    serve(xvfb());
    Backend b(GetParam());
    b.start();
    b.collect();
    // Disconnects the test's own client first, so that the crash breaks only the back end's
    // connection.
    client.reset();
    server->crash();
    // The process lives on (Xlib's default would end it) and a wait soon reports the failure;
    // one may still end quietly while the back end learns of it.
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<XRect> got;
        int r = 0;
        // Stops at the first result other than 0. If each wait runs its full 200 ms, 50 rounds
        // take 10 seconds, well inside the 60 allowed below.
        for (int i = 0; i < 50 && (r = b.wait(200, &got)) == 0; ++i) {
        }
        return r;
    });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
}

// The last argument names the instances, so a test appears as
// X/Damage.AQuietDisplayTimesOut/xcb_paced instead of with an index.
INSTANTIATE_TEST_SUITE_P(X, Damage, ::testing::Values(xlib, xcbPoll, xcbThread, tracker), backendName);

// The Xlib back end returns from a broken connection without taking the client's own I/O error
// handler: the client's displays still reach it, and it is back alone after the release.
int clientIoErrors = 0;
// Returning is possible only because the test also replaces the display's exit handler: Xlib calls
// that one next, and its default ends the process.
int clientIoError(Display *)
{
    ++clientIoErrors;
    return 0;
}

TEST(XlibIoErrors, TheClientsHandlerStaysTheClients)
{
    XServer server(xvfb());
    server.exportDisplay();
    // Installed before the back end starts, so that the back end finds a client's handler already
    // in place.
    XSetIOErrorHandler(clientIoError);
    Display *own = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    XSetIOErrorExitHandler(
        own, [](Display *, void *) {}, nullptr);
    {
        // Lives in a block of its own so that its release has run before the handler is checked at
        // the end.
        Backend b(xlib);
        b.start();
        server.crash();
        std::vector<XRect> got;
        int r = 0;
        for (int i = 0; i < 50 && (r = b.wait(200, &got)) == 0; ++i) {
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(clientIoErrors, 0) << "the back end's display is not the client's business";
        // Makes Xlib use the client's broken connection, which raises the I/O error there and
        // takes the count from 0 to 1.
        XPending(own);
        EXPECT_EQ(clientIoErrors, 1) << "the client's display reaches the client's handler";
    }
    // XSetIOErrorHandler returns the handler it replaces, so this one call both checks that the
    // client's handler is in place and restores Xlib's default.
    EXPECT_EQ(XSetIOErrorHandler(nullptr), clientIoError);
    XCloseDisplay(own);
}

// The window tracker follows window events, not pixels. Output 0 is captured; drawing on a
// window of output 1 makes the ticks (root damage anywhere) without being delivered itself.
class Tracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any back end starts. A short trail of 3 keeps drain() cheap, as each tick is
        // a real wait on the server.
        setenv("QZFBC_XCB_TRAILS", "3", 1);
        server = std::make_unique<XServer>(xorg());
        server->layout({{640, 480, 0, 0}, {640, 480, 640, 0}});
        server->exportDisplay();
        client = std::make_unique<XClient>(server->display());
        ticker = client->createWindow(700, 10, 10, 10, 0x101010);
    }
    // A tick, and what the tracker delivered since the last wait.
    std::vector<XRect> tick(Backend &b)
    {
        // A new colour each time, so that each fill really changes the pixel.
        client->fill(ticker, 0, 0, 1, 1, ++ticks);
        std::vector<XRect> got;
        // The result is not needed: wait() empties the list first, so a tick that delivers nothing
        // returns an empty vector.
        b.wait(500, &got);
        return got;
    }
    void drain(Backend &b)
    {
        // Eight ticks outlast the 3 trails set above, so nothing of an earlier change is left to
        // deliver.
        for (int i = 0; i < 8; ++i)
            tick(b);
    }
    std::unique_ptr<XServer> server;
    std::unique_ptr<XClient> client;
    xcb_window_t ticker = 0;
    uint32_t ticks = 0;
};

TEST_F(Tracker, AMoveDeliversTheOldAndNewPlaceForTheTrails)
{
    const xcb_window_t w = client->createWindow(100, 100, 50, 50, 0x800000);
    Backend b(tracker);
    ASSERT_EQ(b.start(), 0);
    drain(b);
    client->move(w, 200, 150);
    const std::vector<XRect> got = tick(b);
    EXPECT_TRUE(covers(got, XRect{100, 100, 150, 100})) << bounds(got);
    // One box around both places: x from 100 to 200 + 50 and y from 100 to 150 + 50, so 150 x 100
    // at (100, 100).
    EXPECT_EQ(bounds(got), (XRect{100, 100, 150, 100}));
    drain(b);
    EXPECT_TRUE(tick(b).empty()) << "after the trails";
}

TEST_F(Tracker, RaiseResizeAndUnmapDeliverTheWindow)
{
    const xcb_window_t w = client->createWindow(300, 200, 60, 40, 0x008000);
    Backend b(tracker);
    b.start();
    drain(b);
    client->raise(w);
    EXPECT_EQ(bounds(tick(b)), (XRect{300, 200, 60, 40})) << "raise";
    drain(b);
    // The top left corner stays, so the box around the old and new size is simply the new 100 x
    // 80. The unmap below must use that size too.
    client->resize(w, 100, 80);
    EXPECT_EQ(bounds(tick(b)), (XRect{300, 200, 100, 80})) << "resize";
    drain(b);
    client->unmap(w);
    EXPECT_EQ(bounds(tick(b)), (XRect{300, 200, 100, 80})) << "unmap";
}

TEST_F(Tracker, AWindowMovedOffTheOutputDeliversWhereItWas)
{
    const xcb_window_t w = client->createWindow(300, 200, 60, 40, 0x008000);
    Backend b(tracker);
    b.start();
    drain(b);
    // The new place is on output 1. It must add nothing to the delivery, not even an empty
    // rectangle, which the loop below checks.
    client->move(w, 900, 200);
    const std::vector<XRect> got = tick(b);
    EXPECT_EQ(bounds(got), (XRect{300, 200, 60, 40}));
    for (const XRect &r : got)
        EXPECT_TRUE(r.width > 0 && r.height > 0) << r;
}

TEST_F(Tracker, SixtyFiveChangedWindowsDeliverTheWholeOutput)
{
    std::vector<xcb_window_t> windows;
    // Five rows of 13, spaced 45 apart and 30 in size. The last column ends at 580 and the last
    // row at 220, so all 65 lie apart and inside the 640 x 480 output.
    for (int i = 0; i < 65; ++i)
        windows.push_back(client->createWindow(10 + (i % 13) * 45, 10 + (i / 13) * 45, 30, 30, 0x000040));
    Backend b(tracker);
    b.start();
    drain(b);
    for (xcb_window_t w : windows)
        client->touchProperty(w);
    EXPECT_EQ(tick(b), (std::vector<XRect>{{0, 0, 640, 480}}));
}

TEST_F(Tracker, ExposedPartsAreInRootCoordinates)
{
    client->createWindow(200, 200, 100, 100, 0x000080);
    const xcb_window_t upper = client->createWindow(250, 250, 20, 20, 0x800000);
    Backend b(tracker);
    b.start();
    drain(b);
    client->unmap(upper); // exposes (50, 50, 20, 20) of the lower window
    const std::vector<XRect> got = tick(b);
    ASSERT_FALSE(got.empty());
    // The argument order matters: each delivered rectangle is the area, the lower window the
    // cover. One left in window coordinates, at (50, 50), would fall outside.
    for (const XRect &r : got)
        EXPECT_TRUE(covers({{200, 200, 100, 100}}, r)) << r;
}

} // namespace
} // namespace qztest
