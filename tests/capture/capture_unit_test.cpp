// Pure parts of the capture half: the record dumps, the page-flip merge, rescale_q and the
// connector names.
#include "capture/kms_grab.h"
#include "capture/pageflip.h"
#include "common/dump/capture_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename R>
std::string dumped(int (*dump)(const R *, char *, int), const R &record, int size = 1024)
{
    std::string buf(static_cast<size_t>(size), '#');
    dump(&record, buf.data(), size);
    return buf.c_str();
}

} // namespace

TEST(CaptureDumps, Records)
{
    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS session{0x10101, 2, 1, 77, 10, 20, 640, 480, 1, 30};
    EXPECT_EQ(dumped(dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS, session), "[65793,2,1,77,[10,20,640,480],1,30]");

    QZ_FBC_SETUP_PARAMS setup{};
    setup.version = 0x10100;
    setup.withDiffMap = 2;
    setup.diffMapScalingFactor = 0x0010000a;
    setup.diffMapColumns = 16;
    setup.diffMapRows = 10;
    EXPECT_EQ(dumped(dump_QZ_FBC_SETUP_PARAMS, setup), "[65792,0,(nil),(nil),(nil),2,(nil),1048586,16,10]");

    QZ_FBC_FRAME_INFO fi{1, 2, 3, 4, 32, 12, 48, 5, 123456789, 1};
    QZ_FBC_RECT rects[2] = {{1, 2, 3, 4}, {-5, 6, 7, 8}};
    QZ_FBC_GRAB_FRAME_PARAMS grab{};
    grab.version = 1;
    grab.grabFlags = 2;
    grab.frameInfo = &fi;
    grab.dmaBufFd = 0x10;
    grab.waitTimeoutMs = 8;
    grab.wantDirtyRects = 1;
    grab.dirtyRects = rects;
    grab.dirtyRectCount = 2;
    EXPECT_EQ(dumped(dump_QZ_FBC_GRAB_FRAME_PARAMS, grab),
              "1,2,[1,2,3,4,32,12,48,5,123456789,1],0x10,(nil),8,1,[[1,2,3,4],[-5,6,7,8]],2");
    grab.dirtyRectCount = 0;
    EXPECT_EQ(dumped(dump_QZ_FBC_GRAB_FRAME_PARAMS, grab), "1,2,[1,2,3,4,32,12,48,5,123456789,1],0x10,(nil),8,1,[],0");
    // What the client passes before the first grab: no frame record, no rectangles.
    grab.frameInfo = nullptr;
    grab.dirtyRects = nullptr;
    grab.dirtyRectCount = 1000000;
    EXPECT_EQ(dumped(dump_QZ_FBC_GRAB_FRAME_PARAMS, grab), "1,2,[0,0,0,0,0,0,0,0,0,0],0x10,(nil),8,1,[],1000000");
}

TEST(CaptureDumps, StatusListsAtMostTenOutputsWithBoundedNames)
{
    static QZ_FBC_GET_STATUS_PARAMS status{};
    status.version = 0x10101;
    status.captureReady = 1;
    status.screenWidth = 3840;
    status.screenHeight = 1080;
    status.apiVersion = 0x10100;
    for (unsigned i = 0; i < QZ_FBC_OUTPUT_MAX; ++i) {
        status.outputs[i] = {i + 1, i * 10, 0, 10, 20, {}};
        std::snprintf(status.outputs[i].name, sizeof status.outputs[i].name, "D%u", i);
    }
    status.outputNum = 2;
    EXPECT_EQ(dumped(dump_QZ_FBC_GET_STATUS_PARAMS, status),
              "65793,1,[3840,1080],65792,2,[[1,[0,0,10,20],D0],[2,[10,0,10,20],D1]]");
    status.outputNum = 0;
    EXPECT_EQ(dumped(dump_QZ_FBC_GET_STATUS_PARAMS, status), "65793,1,[3840,1080],65792,0,[]");
    // More than the table holds lists ten; an unterminated name stops at its field.
    status.outputNum = 11;
    std::memset(status.outputs[9].name, 'n', sizeof status.outputs[9].name);
    std::string line = dumped(dump_QZ_FBC_GET_STATUS_PARAMS, status, 8192);
    EXPECT_NE(line.find("[10,[90,0,10,20]," + std::string(QZ_FBC_OUTPUT_NAME_SIZE, 'n') + "]]"), std::string::npos);
    EXPECT_EQ(line.find("[11,"), std::string::npos);
    // In the callers' 1024 bytes a line that does not fit is cut there.
    std::memset(status.outputs[8].name, 'm', sizeof status.outputs[8].name - 1);
    EXPECT_EQ(dumped(dump_QZ_FBC_GET_STATUS_PARAMS, status).size(), 1023u);
}

TEST(CaptureDumps, SmallBuffersGetTheLineCut)
{
    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS session{0x10101, 2, 1, 77, 10, 20, 640, 480, 1, 30};
    EXPECT_EQ(dumped(dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS, session, 16), "[65793,2,1,77,[");
    EXPECT_EQ(dumped(dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS, session, 1), "");
    char untouched[4] = "abc";
    EXPECT_EQ(dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS(&session, untouched, 0), 0);
    EXPECT_EQ(dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS(nullptr, untouched, 4), 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(PageflipMerge, OverlapsBecomeBoundingBoxesTouchingStaysApart)
{
    const QZ_FBC_RECT whole{0, 0, 1920, 1080};
    QZ_FBC_RECT out[PAGEFLIP_MAX_RECTS];
    const QZ_FBC_RECT a[] = {{0, 0, 10, 10}, {100, 100, 10, 10}};
    const QZ_FBC_RECT b[] = {{5, 5, 10, 10}, {110, 100, 10, 10}};
    ASSERT_EQ(pageflipMergeRects(a, 2, b, 2, whole, out, PAGEFLIP_MAX_RECTS), 3u);
    EXPECT_EQ(out[0].x, 0);
    EXPECT_EQ(out[0].width, 15);
    EXPECT_EQ(out[0].height, 15);
    // A chain merges in passes: the box of the first two meets the third.
    const QZ_FBC_RECT chain[] = {{0, 0, 10, 10}, {20, 0, 10, 10}, {8, 0, 14, 2}};
    ASSERT_EQ(pageflipMergeRects(chain, 3, nullptr, 0, whole, out, PAGEFLIP_MAX_RECTS), 1u);
    EXPECT_EQ(out[0].width, 30);
    // 65 separate rectangles: one covering the output.
    QZ_FBC_RECT many[PAGEFLIP_MAX_RECTS], more[1] = {{0, 1000, 1, 1}};
    for (int i = 0; i < PAGEFLIP_MAX_RECTS; ++i)
        many[i] = {i * 20, 0, 10, 10};
    ASSERT_EQ(pageflipMergeRects(many, PAGEFLIP_MAX_RECTS, more, 1, whole, out, PAGEFLIP_MAX_RECTS), 1u);
    EXPECT_EQ(out[0].width, 1920);
    EXPECT_EQ(out[0].height, 1080);
    ASSERT_EQ(pageflipMergeRects(many, PAGEFLIP_MAX_RECTS, nullptr, 0, whole, out, PAGEFLIP_MAX_RECTS), 64u);
}

TEST(KmsGrab, RescaleQ)
{
    auto q = [](uint32_t num, uint32_t den) { return uint64_t(den) << 32 | num; };
    struct Case {
        int64_t a;
        uint64_t b, c;
        int64_t r;
    } cases[] = {
        {90000, q(1, 90000), q(1, 1000), 1000},
        {3, q(1, 2), q(1, 1), 2}, // 1.5 rounds up
        {int64_t(1) << 40, q(1, 1000), q(1, 1000000), (int64_t(1) << 40) * 1000},
        {INT64_MAX, q(2, 1), q(1, 1), INT64_MIN},
        {int64_t(1) << 40, q(0x7fffffff, 1), q(0x7fffffff, 3), ((int64_t(1) << 40) * 3)},
        {int64_t(1) << 40, q(0, 1), q(1, 1), 0}, // b' = 0 above INT32_MAX
        {-(int64_t(1) << 40), q(1 << 30, 1), q(1, 1), INT64_MIN},
        {-90000, q(1, 90000), q(1, 1000), -1000},
        {-3, q(1, 2), q(1, 1), -2}, // -1.5 rounds away from zero
        {INT64_MAX - 1, q(1, 1), q(1, 1), INT64_MAX - 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rescale_q(c.a, c.b, c.c), c.r) << c.a;
}

TEST(KmsGrab, ConnectorNames)
{
    char name[KMS_GRAB_NAME_SIZE];
    struct Case {
        uint32_t type, index;
        const char *name;
    } cases[] = {{11, 1, "HDMI-A-1"}, {15, 2, "Virtual-2"}, {0, 3, "Unknown-3"}, {16, 1, "Unknown-1"}, {10, 7, "DP-7"}};
    for (const Case &c : cases) {
        kmsConnectorName(c.type, c.index, name, sizeof name);
        EXPECT_STREQ(name, c.name);
    }
}

// Run in the simulated machine (boards/names.board): the output name picks the CRTC.
TEST(KmsNames, TheOutputNameChoosesTheCrtcBeforeTheIndex)
{
    struct Case {
        const char *name;
        int index;
        bool byName;
        uint32_t x, width;
    } cases[] = {
        {"HDMI-A-2", 0, true, 1280, 640}, // matched by name whatever the index
        {"Virtual-1", 1, true, 0, 1920},  // no encoder: the first CRTC with a valid mode
        {"DP-1", 1, false, 1280, 640},    // not connected: the index among lit CRTCs
        {"", 1, false, 1280, 640},        // no name: the index
        {"HDMI-A-20", 0, false, 0, 1920}, // names match whole
    };
    for (const Case &c : cases) {
        KmsGrab g{};
        g.fd = -1;
        g.crtcId = -1;
        std::snprintf(g.outputName, sizeof g.outputName, "%s", c.name);
        ASSERT_EQ(kmsGrabSetup(&g, c.index, -1, -1, 0, 0), 0) << c.name;
        EXPECT_EQ(g.crtcId != 0, c.byName) << c.name;
        EXPECT_EQ(g.x, c.x) << c.name;
        EXPECT_EQ(g.width, c.width) << c.name;
        // The check reuses the resolved CRTC and finds the same plane.
        EXPECT_EQ(kmsGrabCheck(&g, c.index, -1, -1, 0, 0), 0) << c.name;
        EXPECT_EQ(fcntl(g.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        kmsGrabRelease(&g);
        EXPECT_EQ(g.fd, -1);
    }
}
