// The capture API on the simulated card without an X server (QZFBC_DISPLAY_SERVER=1 unless a case
// says otherwise): the instance table, every status code, DMA-BUF and system-memory frames
// against the framebuffer, crops, the re-check, the change map and the planes.
#include "capture_fixture.h"
#include "syslog_lines.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace captest;
namespace ctl = qzsim::drm::ctl;

namespace {

// Both calls overwrite whatever the runner's environment holds, and nothing restores it
// afterwards. A case that needs another value sets it after this has run, and before the open,
// session or grab that should see it.
void noX()
{
    setenv("QZFBC_DISPLAY_SERVER", "1", 1);
    setenv("QZFBC_XORG_UTILS", "1", 1);
}

// The expected pixel in framebuffer coordinates, not crop coordinates: a cropped frame must add
// its own offset before asking. firstDifference compares only the low 24 bits, so the top byte of
// either side plays no part.
uint32_t pattern(unsigned x, unsigned y)
{
    return qzsim::drm::sourcePixel("pattern", x, y);
}

// SetUp opens the handle, so a case whose switch must be in place at open time closes it and opens
// it again. When the body returns, the inherited TearDown closes whatever is left and runs the
// leak check, so each case here also tests clean-up.
class NoX : public DeviceTest {
protected:
    void SetUp() override
    {
        noX();
        ASSERT_EQ(cap.open(), 0);
    }
};

} // namespace

TEST(InstanceTable, VersionGateAndTheEntriesItFills)
{
    // The gate sits just above 0x10101: that version and the lower 0x10100 are accepted, while
    // 0x10102, one step higher, is already refused with -1.
    struct Case {
        uint32_t version;
        int32_t status;
    } cases[] = {{0x10100, 0}, {0x10101, 0}, {0x10102, -1}, {0x20000, -1}};
    for (const Case &c : cases) {
        // A longer list than the library knows: the tail and the two D3D entries stay as they were.
        struct {
            QZ_FBC_API_FUNCTION_LIST list;
            void *tail[4];
        } client;
        // The fill marks every byte, so an entry the library never wrote still reads as eight
        // bytes of 0x5a, which the loop below looks for. A zero fill could not tell an untouched
        // entry from one set to null.
        std::memset(&client, 0x5a, sizeof client);
        client.list.version = c.version;
        // The copy is taken after the version is stored. A refused call can therefore be compared
        // over the whole struct, version included, to show that it wrote nothing at all.
        decltype(client) before = client;
        EXPECT_EQ(qzFBCCreateInstance(&client.list), c.status) << std::hex << c.version;
        if (c.status != 0) {
            EXPECT_EQ(std::memcmp(&client, &before, sizeof client), 0);
            continue;
        }
        // One comparison spans two pointers starting at the set-up entry, so it relies on both D3D
        // entries standing next to each other in the list.
        EXPECT_EQ(std::memcmp(&client.list.qzFBCToD3dSetUp, &before.list.qzFBCToD3dSetUp, 2 * sizeof(void *)), 0);
        EXPECT_EQ(std::memcmp(client.tail, before.tail, sizeof client.tail), 0);
        for (void *entry : {(void *)client.list.qzFBCCreateHandle, (void *)client.list.qzFBCDestroyHandle,
                            (void *)client.list.qzFBCGetStatus, (void *)client.list.qzFBCCreateCaptureSession,
                            (void *)client.list.qzFBCDestroyCaptureSession, (void *)client.list.qzFBCToDrmSetUp,
                            (void *)client.list.qzFBCToDrmGrabFrame, (void *)client.list.qzFBCToSysSetUp,
                            (void *)client.list.qzFBCToSysGrabFrame, (void *)client.list.qzFBCSetUp,
                            (void *)client.list.qzFBCGrabFrame})
            EXPECT_NE(entry, (void *)0x5a5a5a5a5a5a5a5aull);
    }
    EXPECT_EQ(qzFBCCreateInstance(nullptr), -3);
    EXPECT_TRUE(qztest::syslogHas("api verison(1.0) must be less than (1.0) ! please update libqzfbc", LOG_ERR));
    EXPECT_TRUE(qztest::syslogHas("api verison(2.0) must be less than (1.0) ! please update libqzfbc", LOG_ERR));
}

// No session exists in this case, so -3 has to come from the argument check alone. Each call has
// one argument missing, except the destroy of a null session and the grabs on a null handle, whose
// record also lacks frameInfo.
TEST_F(NoX, NullArgumentsAreInvalid)
{
    QZ_FBC_API_FUNCTION_LIST &f = cap.fn;
    QZ_FBC_CREATE_HANDLE_PARAMS hp{};
    QZFBC_SESSION_HANDLE *h = nullptr;
    EXPECT_EQ(f.qzFBCCreateHandle(nullptr, &hp), -3);
    EXPECT_EQ(f.qzFBCCreateHandle(&h, nullptr), -3);
    EXPECT_EQ(f.qzFBCDestroyHandle(nullptr, &hp), -3);
    EXPECT_EQ(f.qzFBCDestroyHandle(cap.handle, nullptr), -3);
    EXPECT_EQ(f.qzFBCGetStatus(cap.handle, nullptr), -3);
    EXPECT_EQ(f.qzFBCCreateCaptureSession(cap.handle, nullptr), -3);
    EXPECT_EQ(f.qzFBCDestroyCaptureSession(nullptr, nullptr), -3);
    for (PQZFBCSETUP s : {f.qzFBCToDrmSetUp, f.qzFBCToSysSetUp, f.qzFBCSetUp})
        EXPECT_EQ(s(cap.handle, nullptr), -3);
    QZ_FBC_GRAB_FRAME_PARAMS g{}; // no frameInfo
    for (PQZFBCGRABFRAME gr : {f.qzFBCToDrmGrabFrame, f.qzFBCToSysGrabFrame, f.qzFBCGrabFrame}) {
        EXPECT_EQ(gr(cap.handle, nullptr), -3);
        EXPECT_EQ(gr(nullptr, &g), -3);
    }
    // Handle and record are both present here; only the null frameInfo inside the record is left
    // to cause the refusal.
    EXPECT_EQ(f.qzFBCToDrmGrabFrame(cap.handle, &g), -3);
    EXPECT_TRUE(qztest::syslogHas("invalid param", LOG_ERR));
}

TEST_F(NoX, StatusWithoutXReportsNoOutputs)
{
    // The client passes 0x10101 but the library answers with its own 0x10100. The card does show a
    // 1920x1080 framebuffer in other cases, so the zero outputs and screen size reflect the
    // absence of X and not a dark card.
    QZ_FBC_GET_STATUS_PARAMS s = cap.status();
    EXPECT_EQ(s.captureReady, 1);
    EXPECT_EQ(s.apiVersion, 0x10100u);
    EXPECT_EQ(s.outputNum, 0u);
    EXPECT_EQ(s.screenWidth, 0u);
    EXPECT_EQ(s.screenHeight, 0u);
}

TEST_F(NoX, DmaBufFramesAreTheFramebufferWholeAndCropped)
{
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(), 0);
    const auto g = geometry("desktop");
    EXPECT_EQ(cap.frame.x, 0u);
    EXPECT_EQ(cap.frame.y, 0u);
    EXPECT_EQ(cap.frame.width, 1920u);
    EXPECT_EQ(cap.frame.height, 1080u);
    EXPECT_EQ(cap.frame.bpp, 32u);
    EXPECT_EQ(cap.frame.pitch, g.pitch);
    // The size counts whole rows by pitch. With 1920 pixels of 4 bytes the pitch is 7680, which
    // gives 7680 * 1080 = 8294400 bytes.
    EXPECT_EQ(cap.frame.size, g.pitch * 1080u);
    EXPECT_EQ(cap.frame.isValid, 1);
    EXPECT_EQ(cap.frame.frameIndex, 0u);
    // Set-up hands out a pointer to a slot, not a descriptor. The slot is read after the grab,
    // when it must hold the same number as the grab record.
    EXPECT_EQ(*cap.setup.pDmaBufFd, static_cast<uint32_t>(cap.fd()));
    EXPECT_EQ(fcntl(cap.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    {
        // The inner scope unmaps the view before the next grab, so no mapping of the test's own
        // lives on into the session's end.
        Mapped m(cap.fd());
        ASSERT_NE(m.data(), nullptr);
        EXPECT_EQ(firstDifference(
                      1920, 1080, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x, y); }, pattern),
                  "");
    }
    // A second grab is a new descriptor of the same buffer, one frame later.
    const int first = dup(cap.fd());
    // grab() closes the descriptor it delivered before. The duplicate made above keeps the first
    // frame's file open, so that its inode can still be read and compared after this call.
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    EXPECT_NE(cap.fd(), first);
    EXPECT_EQ(cap.frame.frameIndex, 1u);
    struct stat a, b;
    ASSERT_EQ(fstat(first, &a), 0);
    ASSERT_EQ(fstat(cap.fd(), &b), 0);
    // Equal inodes show that both descriptors refer to one buffer, although their numbers differ.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // The duplicate is unknown to Capture, so the test has to close it itself or the buffer would
    // stay referenced at the leak check.
    close(first);
    cap.endSession();

    // A crop: the rectangle moves inside the same buffer; one past the framebuffer is clamped.
    struct Crop {
        // The first four values are requested, the last four expected. In the second row 1800 +
        // 500 passes 1920, leaving 120 columns, and 1000 + 500 passes 1080, leaving 80 rows. In
        // the third, a negative x alone drops the whole crop, even though y, width and height are
        // usable.
        int x, y, w, h;
        unsigned ex, ey, ew, eh;
    } crops[] = {{100, 50, 333, 211, 100, 50, 333, 211},
                 {1800, 1000, 500, 500, 1800, 1000, 120, 80},
                 {-1, 50, 333, 211, 0, 0, 1920, 1080}};
    for (const Crop &c : crops) {
        SessionOptions o;
        o.cropX = c.x;
        o.cropY = c.y;
        o.cropWidth = c.w;
        o.cropHeight = c.h;
        ASSERT_EQ(cap.session(o), 0);
        ASSERT_EQ(cap.setUp(), 0);
        ASSERT_EQ(cap.grab(), 0);
        EXPECT_EQ(cap.frame.x, c.ex);
        EXPECT_EQ(cap.frame.y, c.ey);
        EXPECT_EQ(cap.frame.width, c.ew);
        EXPECT_EQ(cap.frame.height, c.eh);
        cap.endSession();
    }
}

TEST_F(NoX, SystemMemoryFramesAreDownloadedFromLinearAndTiledFramebuffers)
{
    const std::string dump = std::string(getenv("QZSIM_STATE")) + "/frames.rgb";
    setenv("QZFBC_DUMP_RGB_FRAME", dump.c_str(), 1);
    // The handle from SetUp was opened before the dump path was set, so it is replaced by one
    // opened with the path in place.
    cap.close();
    ASSERT_EQ(cap.open(), 0);
    for (const char *fb : {"desktop", "tiles"}) {
        // The flip comes before the session, so that each session is created on the framebuffer it
        // should read. Both framebuffers must carry the same pattern for the shared comparison
        // below to hold.
        ctl::flip("card0", 0, fb);
        SessionOptions o;
        o.captureType = QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_DRM;
        o.cropX = 101;
        o.cropY = 37;
        o.cropWidth = 333;
        o.cropHeight = 211;
        ASSERT_EQ(cap.session(o), 0) << fb;
        ASSERT_EQ(cap.setUp(), 0);
        // Set-up gives the address of the buffer pointer, and the pointer itself stays null until
        // a grab has filled a buffer. It must be read after the grab, as the next lines do.
        EXPECT_EQ(*cap.setup.ppSysBuffer, nullptr);
        ASSERT_EQ(cap.grab(), 0);
        const uint8_t *rows = *cap.setup.ppSysBuffer;
        ASSERT_NE(rows, nullptr);
        // The downloaded rows are packed at the crop's width, 333 * 4 = 1332 bytes, and do not
        // keep the framebuffer's pitch. Row 0, column 0 of the buffer is pixel (101,37) of the
        // pattern.
        EXPECT_EQ(firstDifference(
                      333, 211, [&](unsigned x, unsigned y) { return rowPixel(rows, 333 * 4, x, y); },
                      [](unsigned x, unsigned y) { return pattern(x + 101, y + 37); }),
                  "")
            << fb;
        cap.endSession();
    }
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // One frame from each of the two sessions lands in the same file: 333 * 211 * 4 = 281052 bytes
    // each, 562104 together. A second session that truncated the file would leave only half of
    // that.
    EXPECT_EQ(st.st_size, 2 * 333 * 211 * 4);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NoX, SystemMemoryCallsNeedBitZero)
{
    // The default options ask for DMA-BUF capture only, which is capture type 0x2, so bit zero is
    // clear. Both system-memory entries must then answer 3, even though the session itself is
    // valid.
    ASSERT_EQ(cap.session(), 0);
    QZ_FBC_SETUP_PARAMS s{};
    EXPECT_EQ(cap.fn.qzFBCToSysSetUp(cap.handle, &s), 3);
    ASSERT_EQ(cap.setUp(), 0);
    EXPECT_EQ(cap.grab(0, 0, cap.fn.qzFBCToSysGrabFrame), 3);
}

TEST_F(NoX, SessionFailuresAreMinusTwo)
{
    // No plane resources: no primary plane is found.
    ctl::inject("fail=plane_resources:EIO");
    EXPECT_EQ(cap.session(), -2);
    EXPECT_TRUE(qztest::syslogHas("kmsGrabSetup fail", LOG_ERR));
    // A failed create is still followed by a destroy, and the fixture expects that destroy to
    // return 0. This also clears the way for the next attempt on the same handle.
    cap.endSession();
    ctl::inject("");
    // System memory needs the 2D engine's service (its command pool needs a context).
    ctl::inject("fail=ctx:EIO");
    SessionOptions sys;
    sys.captureType = QZ_FBC_CAPTURE_TO_SYS;
    EXPECT_EQ(cap.session(sys), -2);
    EXPECT_TRUE(qztest::syslogHas("krt410d_screen_init fail", LOG_ERR));
    cap.endSession();
    ctl::inject("");
    // The xcb grab finds no X server.
    cap.close();
    // The switch is set and DISPLAY removed while no handle is open, so the handle opened next
    // sees both.
    setenv("QZFBC_TO_SYS_BY_XCB", "1", 1);
    unsetenv("DISPLAY");
    ASSERT_EQ(cap.open(), 0);
    EXPECT_EQ(cap.session(sys), -2);
    EXPECT_TRUE(qztest::syslogHas("xcbGrabSetup fail", LOG_ERR));
    cap.endSession();
    // One session per handle at a time.
    ASSERT_EQ(cap.session(), 0);
    // The second create is refused while the first session lives. After one destroy the handle
    // accepts a session again, which shows that the refusal left nothing behind that blocks it.
    EXPECT_EQ(cap.session(), -2);
    cap.endSession();
    EXPECT_EQ(cap.session(), 0);
}

TEST_F(NoX, KmsFailuresAreLoggedAndRefused)
{
    // Each row injects one failure and names the lines it must leave in the log; the session fails
    // with -2 in every row. The 0x16 in the first message is EINVAL, 22, printed in hexadecimal.
    struct Case {
        const char *inject;
        std::vector<const char *> messages;
    } cases[] = {
        {"fail=client_cap:EINVAL",
         {"[kmsgrab] failed to set universal planes capability: primary planes will not be usable. 0x16"}},
        {"fail=resources:EIO", {"[kmsgrab] failed to get resources: Input/output error"}},
        {"fail=crtc:EIO",
         {"[kmsgrab] Failed to get crtc 0: Input/output error", "[kmsgrab] Failed to get crtc 1: Input/output error",
          "[kmsgrab] No usable planes found"}},
        {"fail=plane_resources:EIO",
         {"[kmsgrab] Failed to get plane resources: Input/output error.", "[kmsgrab] No usable planes found"}},
        {"fail=plane:EIO",
         {"[kmsgrab] Failed to get plane 3: Input/output error", "[kmsgrab] Failed to get plane 4: Input/output error",
          "[kmsgrab] No usable planes found"}},
        {"fail=getfb:ENOENT", {"[kmsgrab] Failed to get framebuffer 16: No such file or directory"}},
        {"fb_handles=0", {"[kmsgrab] No handle set on framebuffer: maybe you need some additional capabilities?"}},
    };
    for (const Case &c : cases) {
        ctl::inject(c.inject);
        EXPECT_EQ(cap.session(), -2) << c.inject;
        for (const char *m : c.messages)
            EXPECT_TRUE(qztest::syslogHas(m, LOG_ERR)) << m;
        cap.endSession();
    }
    ctl::inject("");
}

TEST_F(NoX, GrabStatusCodes)
{
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(), 0); // fps 0: only the first frame skips the wait
    EXPECT_EQ(cap.grab(0, 0), 10);
    // The export fails after the check passed (the check reads plane and framebuffer first; a
    // plane read is two calls).
    struct Export {
        // The number after @ picks the call that fails. The check before the export reads the
        // plane with calls 1 and 2, so @3 hits the export's first plane read; it reads the
        // framebuffer once, so @2 hits the export's read. If the check made more or fewer calls,
        // these numbers would have to move with it.
        const char *inject, *message;
    } exports[] = {
        {"fail=prime_export:EIO", "[kmsgrab] Failed to get PRIME fd from framebuffer handle: Input/output error"},
        {"fail=plane:EIO:1@3", "[kmsgrab] Failed to get plane 3"},
        {"fail=getfb:ENOENT:1@2", "[kmsgrab] Failed to get framebuffer 16"},
    };
    for (const Export &e : exports) {
        ctl::inject(e.inject);
        // NOWAIT is needed because no damage arrives without X: a waiting grab would end with 10
        // and never reach the export.
        EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 2) << e.inject;
        EXPECT_TRUE(qztest::syslogHas(e.message, LOG_ERR)) << e.message;
    }
    EXPECT_TRUE(qztest::syslogHas("kmsGrabFrame internal error: -1", LOG_ERR));
    // The export's handle close (after the check's) fails: a warning, and the frame still goes out.
    ctl::inject("fail=gem_close:EINVAL:1@2");
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    bool warned = false;
    // The handle number in the message is not fixed, so the text before and after it is matched
    // separately. The low three bits of a syslog priority are its severity.
    for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
        warned |= e.message.rfind("[kmsgrab] GEM_CLOSE failed, handle:", 0) == 0 &&
                  e.message.find(", err:Invalid argument") != std::string::npos && (e.priority & 7) == LOG_WARNING;
    EXPECT_TRUE(warned);
    ctl::inject("");
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_CANCEL), 11);
    EXPECT_TRUE(qztest::syslogHas("cancel wait capture", LOG_INFO));
    // A cancel does not stick: the next grab delivers a frame again.
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    cap.close();

    // A display-server type the library does not know: the wait fails.
    setenv("QZFBC_DISPLAY_SERVER", "2", 1);
    ASSERT_EQ(cap.open(), 0);
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    // The first frame skips the wait, so it succeeds even with the unknown type, and only the grab
    // after it fails. The session is created as well, because this case does not turn on
    // QZFBC_PAGEFLIP, with which the same type is refused at creation.
    ASSERT_EQ(cap.grab(), 0);
    EXPECT_EQ(cap.grab(0, 10), 9);
    EXPECT_TRUE(qztest::syslogHas("invalid display_server_type 2", LOG_ERR));
}

TEST_F(NoX, WarmUpAndTrailFrames)
{
    // Two trails: 21 frames without a wait, then time-outs (no damage without X).
    setenv("QZFBC_TRAILS", "2", 1);
    ASSERT_EQ(cap.session(), 0);
    // The factor holds 4 columns in its upper half and 4 rows in its lower half, hence the 16
    // boxes counted below.
    ASSERT_EQ(cap.setUp(QZ_FBC_DIFFMAP_BOX_COUNT, 0x00040004), 0);
    for (int i = 0; i < 21; ++i)
        ASSERT_EQ(cap.grab(0, 0), 0) << i;
    // A zero time-out ends with 10 and uses up no trail frame: both are still delivered by the
    // loop that follows.
    EXPECT_EQ(cap.grab(0, 0), 10);
    // With a time-out the trail frames come first, each marking no box.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(cap.grab(0, 1), 0) << i;
        uint8_t *map = *cap.setup.diffMap;
        EXPECT_EQ(std::count(map, map + 16, 0), 16);
    }
    EXPECT_EQ(cap.grab(0, 1), 10);
    EXPECT_TRUE(qztest::syslogHas("captureType 0x2", LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("trails 2", LOG_INFO));
}

TEST_F(NoX, CancelFromAnotherThread)
{
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(), 0);
    // The start value is no status the library returns in these tests, so a waiter that never
    // stored its result would show up.
    std::atomic<int32_t> waited{-100};
    // The waiter uses its own records and calls the entry directly. Capture::grab would share the
    // frame, the grab record and the stored descriptor between two threads.
    std::thread waiter([&] {
        QZ_FBC_FRAME_INFO fi{};
        QZ_FBC_GRAB_FRAME_PARAMS g{};
        g.frameInfo = &fi;
        g.waitTimeoutMs = 20000;
        waited = cap.fn.qzFBCGrabFrame(cap.handle, &g);
    });
    // The pause gives the waiter time to enter its wait. Its time-out of 20 seconds is far longer,
    // and a time-out would return 10, so the 11 seen after the join can only come from the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QZ_FBC_FRAME_INFO fi{};
    QZ_FBC_GRAB_FRAME_PARAMS g{};
    g.frameInfo = &fi;
    g.grabFlags = QZ_FBC_GRAB_FLAGS_CANCEL;
    EXPECT_EQ(cap.fn.qzFBCGrabFrame(cap.handle, &g), 11);
    waiter.join();
    EXPECT_EQ(waited.load(), 11);
    EXPECT_TRUE(qztest::syslogHas("got cancel wait capture", LOG_INFO));
}

TEST_F(NoX, RecheckAfterAFlipToAnotherSizeAndAfterTheOutputGoesDark)
{
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(), 0);
    // The same geometry in another buffer passes the check.
    ctl::flip("card0", 0, "tiles");
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    // This framebuffer is 1280x720 with a pitch of 1280 * 4 = 5120. The log line pairs old and new
    // values, so width, height and pitch differ there while the 32 bits per pixel agree.
    ctl::flip("card0", 0, "small");
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), -9);
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] drm properties changed, (3 3) (1920 1280) (1080 720) (32 32) (7680 5120), "
                                  "trying to restart proccess/service",
                                  LOG_ERR));
    // A new session on the new size works.
    cap.endSession();
    ASSERT_EQ(cap.session(), 0);
    // The set-up made before the flip is not repeated for the new session, and the grab still
    // succeeds.
    ASSERT_EQ(cap.grab(), 0);
    EXPECT_EQ(cap.frame.width, 1280u);
    ctl::blank("card0", 0);
    EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), -9);
}

TEST_F(NoX, ChangeMapGeometry)
{
    // The factor's upper half is for columns, the lower for rows. Type 1 reads them as box size:
    // 16x16 on 1920x1080 gives 120 columns and 67.5, rounded up to 68, rows. Type 2 reads them as
    // box counts, so 0x0010000a is 16x10. A zero half is refused for type 1, whereas type 0
    // ignores the factor and makes no map.
    struct Case {
        int32_t type;
        uint32_t factor;
        int32_t status;
        uint32_t columns, rows;
    } cases[] = {
        // 65535 x 65535 boxes are more than the map's count holds; 1000 boxes on 1920 pixels
        // leave a tail kept as computed.
        {1, 0x00100010, 0, 120, 68}, {2, 0x0010000a, 0, 16, 10}, {1, 0x00000010, -3, 0, 0}, {1, 0x00100000, -3, 0, 0},
        {0, 0x00000010, 0, 0, 0},    {2, 0x00070007, 0, 7, 7},   {2, 0xffffffff, -3, 0, 0}, {2, 0x03e80001, 0, 1000, 1},
    };
    ASSERT_EQ(cap.session(), 0);
    for (const Case &c : cases) {
        EXPECT_EQ(cap.setUp(c.type, c.factor), c.status) << c.type << " " << std::hex << c.factor;
        if (c.status != 0 || c.type == 0) {
            EXPECT_EQ(cap.setup.diffMap, nullptr);
            continue;
        }
        EXPECT_EQ(cap.setup.diffMapColumns, c.columns);
        EXPECT_EQ(cap.setup.diffMapRows, c.rows);
        ASSERT_NE(cap.setup.diffMap, nullptr);
    }
    // The first frame marks every box.
    ASSERT_EQ(cap.setUp(1, 0x00100010), 0);
    ASSERT_EQ(cap.grab(), 0);
    uint8_t *map = *cap.setup.diffMap;
    EXPECT_EQ(std::count(map, map + 120 * 68, 1), 120 * 68);
    EXPECT_TRUE(qztest::syslogHas("diffmap type (1), cap size (1920x1080), diffmap factor (16x16), box size (16x16), "
                                  "tail size (16x8), diffmap size (120x68)",
                                  LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("diffmap type (2), cap size (1920x1080), diffmap factor (16x10), box size (120x108), "
                                  "tail size (120x108), diffmap size (16x10)",
                                  LOG_INFO));
    // 1920 / 1000 is rounded up to boxes 2 pixels wide. The first 999 of them cover 1998 pixels,
    // so the tail comes out as 1920 - 1998 = -78.
    EXPECT_TRUE(qztest::syslogHas("diffmap type (2), cap size (1920x1080), diffmap factor (1000x1), box size (2x1080), "
                                  "tail size (-78x1080), diffmap size (1000x1)",
                                  LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("invalid diffmap factor, withDiffMap=2, diffMapScalingFactor=0xffffffff", LOG_ERR));
    cap.endSession();
    EXPECT_TRUE(qztest::syslogHas("free diffmap", LOG_INFO));
}

TEST_F(NoX, DestroyingAHandleEndsItsLiveSession)
{
    setenv("QZFBC_PAGEFLIP", "1", 1);
    cap.close();
    ASSERT_EQ(cap.open(), 0);
    SessionOptions o;
    o.captureType = QZ_FBC_CAPTURE_TO_SYS;
    ASSERT_EQ(cap.session(o), 0);
    ASSERT_EQ(cap.setUp(1, 0x00100010), 0);
    ASSERT_EQ(cap.grab(0, 100), 0);
    QZ_FBC_CREATE_HANDLE_PARAMS p{};
    cap.dropFrame();
    // The entry is called directly because Capture::close would end the session first. Page flips,
    // a system-memory buffer and a change map are all live at this point, and the leak check in
    // TearDown shows whether the handle released what it held on the device.
    ASSERT_EQ(cap.fn.qzFBCDestroyHandle(cap.handle, &p), 0);
    // Without this, TearDown would destroy the same handle a second time.
    cap.handle = nullptr;
}

TEST_F(NoX, StatisticsLinesEveryIntervalFrames)
{
    setenv("QZFBC_STATISTIC", "1", 1);
    setenv("QZFBC_FPSI", "2", 1);
    cap.close();
    ASSERT_EQ(cap.open(), 0);
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
    int lines = 0;
    // Only lines of critical severity that begin with the text are counted. With an interval of 2,
    // five grabs give frames 0 to 4.
    for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
        lines += e.message.rfind("cap time ", 0) == 0 && (e.priority & 7) == LOG_CRIT;
    EXPECT_EQ(lines, 3); // frames 0, 2 and 4
}

TEST_F(NoX, AHandleDestroyedAfterAGrabOutsideASessionLeavesNothingOpen)
{
    // Out of order: the grab opens the card for its check before any session exists.
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT, 0, cap.fn.qzFBCToDrmGrabFrame), 0);
    cap.dropFrame();
    QZ_FBC_CREATE_HANDLE_PARAMS p{};
    ASSERT_EQ(cap.fn.qzFBCDestroyHandle(cap.handle, &p), 0);
    // The handle is already gone, so TearDown only has the leak check left to do; it would find
    // the card's file if the destroy had not closed it.
    cap.handle = nullptr;
}

TEST(Environment, SwitchesAreLoggedAsRead)
{
    noX();
    // QZFBC_FPSI is unset on purpose, so its row checks the default of 300. The rows with a null
    // line check that the switch's name followed by an equals sign appears nowhere in the log,
    // whatever the value.
    struct Case {
        const char *name, *value, *logged; // null value: unset; null line: never logged
    } cases[] = {
        {"QZFBC_LOG_LEVEL", "2", "QZFBC_LOG_LEVEL=2"},   {"QZFBC_DISPLAY_SERVER", "1", "QZFBC_DISPLAY_SERVER=1"},
        {"QZFBC_XORG_UTILS", "1", "QZFBC_XORG_UTILS=1"}, {"QZFBC_XORG_UTILS_DEBUG", "0", "QZFBC_XORG_UTILS_DEBUG=0"},
        {"QZFBC_STATISTIC", "3", "QZFBC_STATISTIC=3"},   {"QZFBC_FPSI", nullptr, "QZFBC_FPSI=300"},
        {"QZFBC_PAGEFLIP", "5", "QZFBC_PAGEFLIP=5"},     {"QZFBC_DUMP_PARAMS", "4", nullptr},
        {"QZFBC_TO_SYS_BY_XCB", "6", nullptr},           {"QZFBC_DRAW_CURSOR", "7", nullptr},
    };
    for (const Case &c : cases)
        c.value ? setenv(c.name, c.value, 1) : unsetenv(c.name);
    {
        // Opening the handle is enough to log the switches. The scope destroys it before the log
        // is read and before the leak check at the end.
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
    }
    for (const Case &c : cases) {
        if (c.logged)
            EXPECT_TRUE(qztest::syslogHas(c.logged, LOG_INFO)) << c.logged;
        else
            EXPECT_FALSE(syslogContains(std::string(c.name) + "=")) << c.name;
    }
    expectNoDeviceLeak();
}

TEST(NoDevice, TheDetectorFailsWithMinusFour)
{
    // With no back end named, the open has to ask the detector, which finds no card. The handle
    // stays null, so Capture's destructor has nothing to destroy.
    unsetenv("QZFBC_XORG_UTILS");
    Capture cap;
    EXPECT_EQ(cap.open(), -4);
    EXPECT_EQ(cap.handle, nullptr);
    EXPECT_TRUE(qztest::syslogHas("capture detector failed node: , name: , fd: -1.", LOG_ERR));
}

TEST(NoDevice, ANamedBackEndOpensAHandleWhoseSessionsFail)
{
    // Naming the back end skips the detector, so the open succeeds without a card, and the missing
    // node only shows when a session is created.
    noX();
    {
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
        EXPECT_EQ(cap.session(), -2);
    }
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] open node failed: , name: , fd: -1", LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("kmsGrabSetup fail", LOG_ERR));
}

TEST(Detector, TheBackEndByFramebuffersUnlessTheEnvironmentNamesIt)
{
    noX();
    unsetenv("QZFBC_XORG_UTILS");
    setenv("DISPLAY", ":999", 1); // no compositor answers
    {
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
    }
    // The expected back end comes from the runner's environment, so this body holds no fixed
    // answer. The assertion stops the case before a null pointer reaches the string below.
    const char *expect = getenv("QZFBC_EXPECT_BACKEND");
    ASSERT_NE(expect, nullptr);
    EXPECT_TRUE(syslogContains(std::string(", use backend: ") + expect + ".")) << expect;
    // QZFBC_XORG_UTILS names the kind and the detector is not asked.
    setenv("QZFBC_XORG_UTILS", "0", 1);
    {
        Capture cap;
        ASSERT_EQ(cap.open(), 0);
    }
    EXPECT_TRUE(qztest::syslogHas("QZFBC_XORG_UTILS=0"));
    expectNoDeviceLeak();
}

TEST_F(NoX, OnlyThePrimaryPlaneIsCaptured)
{
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(), 0);
    ASSERT_EQ(cap.grab(), 0);
    Mapped m(cap.fd());
    ASSERT_NE(m.data(), nullptr);
    const auto g = geometry("desktop");
    // The log lines below show why a corner is enough: the overlay, cursor and unknown planes all
    // show framebuffer 14, and only the primary plane, listed last, shows 13. Taking the first
    // plane found would deliver the wrong framebuffer.
    EXPECT_EQ(firstDifference(
                  64, 64, [&](unsigned x, unsigned y) { return rowPixel(m.data(), g.pitch, x, y); }, pattern),
              "");
    // The device's objects as the first set-up logs them.
    for (const char *line : {
             "[kmsgrab] drm resources:",
             "[kmsgrab] 1 crtc:",
             "[kmsgrab] index:0, crtc:1, coordinates(0,0,1920x1080) in fb",
             "[kmsgrab] 4 plane:",
             "[kmsgrab] index:0, plane id:2, offset in crtc-fb:(0,0), offset in crtc:(0,0), fb:14 (1920,1080,32,7680), "
             "crtc: 1, type:Overlay(0x0)",
             "[kmsgrab] index:1, plane id:3, offset in crtc-fb:(0,0), offset in crtc:(0,0), fb:14 (1920,1080,32,7680), "
             "crtc: 1, type:Cursor(0x2)",
             "[kmsgrab] index:2, plane id:4, offset in crtc-fb:(0,0), offset in crtc:(0,0), fb:14 (1920,1080,32,7680), "
             "crtc: 1, type:Unknown(0x0)",
             "[kmsgrab] index:3, plane id:5, offset in crtc-fb:(0,0), offset in crtc:(0,0), fb:13 (1920,1080,32,7680), "
             "crtc: 1, type:Primary(0x1)",
             "[kmsgrab] match output with index",
             "[kmsgrab] grab plane: 5, output: ",
         })
        EXPECT_TRUE(qztest::syslogHas(line, LOG_INFO)) << line;
}

TEST_F(NoX, RecordsAreLoggedOnEntryAndStatisticsPerFrame)
{
    setenv("QZFBC_DUMP_PARAMS", "1", 1);
    setenv("QZFBC_STATISTIC", "1", 1);
    setenv("QZFBC_FPSI", "0", 1);
    setenv("QZFBC_LOG_LEVEL", "4", 1);
    cap.close();
    ASSERT_EQ(cap.open(), 0);
    cap.status();
    ASSERT_EQ(cap.session(), 0);
    ASSERT_EQ(cap.setUp(2, 0x00040004), 0);
    // A record as a careless client leaves it: a count with no rectangles.
    QZ_FBC_FRAME_INFO fi{};
    QZ_FBC_GRAB_FRAME_PARAMS g{};
    g.version = 0x10101;
    g.frameInfo = &fi;
    // The entry dump must print this count as a number and not walk that many rectangles, which is
    // why the expected line ends in an empty list followed by 123456.
    g.dirtyRectCount = 123456;
    // Called directly, because Capture::grab would clear the record and lose the count. For the
    // same reason the delivered descriptor is closed by hand on the next line.
    ASSERT_EQ(cap.fn.qzFBCGrabFrame(cap.handle, &g), 0);
    close(static_cast<int>(g.dmaBufFd));
    // A later frame updates the change map from its (here no) rectangles.
    ASSERT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT, 0, cap.fn.qzFBCToDrmGrabFrame), 0);
    // The records print in decimal and unsigned: 65793 is version 0x10101, 4294967295 is a crop
    // origin of -1, and 262148 is the factor 0x00040004.
    EXPECT_TRUE(qztest::syslogHas("QZFBC_GET_STATUS_PARAMS set: 65793,0,[0,0],0,0,[]"));
    EXPECT_TRUE(
        qztest::syslogHas("QZFBC_CREATE_CAPTURE_SESSION_PARAMS set: [65793,2,0,0,[4294967295,4294967295,0,0],1,0]"));
    EXPECT_TRUE(qztest::syslogHas("QZFBC_SETUP_PARAMS set: [65793,0,(nil),(nil),(nil),2,(nil),262148,0,0]"));
    EXPECT_TRUE(
        qztest::syslogHas("QZFBC_GRAB_FRAME_PARAMS set: 65793,0,[0,0,0,0,0,0,0,0,0,0],(nil),(nil),0,0,[],123456"));
    EXPECT_TRUE(syslogContains("cap time "));
    EXPECT_TRUE(syslogContains(" us), kms time "));
    // Log level 4: every frame's lines.
    EXPECT_TRUE(qztest::syslogHas("qzFBCToDrmGrabFrame enter", LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("qzFBCToDrmGrabFrame exit", LOG_INFO));
    EXPECT_TRUE(qztest::syslogHas("-------------------------------------", LOG_INFO));
    EXPECT_TRUE(syslogContains("[kmsgrab] plane id:3, fb id:16, fb handle:"));
}
