// Vertical-blank pacing on the simulated card: the seed frame, stepped vertical blanks with and
// without damage, a vertical blank that never comes, and a stop while the thread waits for one.
// Built in the ThreadSanitizer run as well.
#include "capture_fixture.h"
#include "syslog_lines.h"

using namespace captest;
namespace ctl = qzsim::drm::ctl;

namespace {

class Pacing : public DeviceTest {
protected:
    void SetUp() override
    {
        setenv("QZFBC_DISPLAY_SERVER", "1", 1);
        setenv("QZFBC_XORG_UTILS", "1", 1);
        setenv("QZFBC_PAGEFLIP", "1", 1);
    }
    void start(const char *injection)
    {
        ctl::inject(injection);
        ASSERT_EQ(cap.open(), 0);
        ASSERT_EQ(cap.session(), 0);
        ASSERT_EQ(cap.setUp(), 0);
    }
};

} // namespace

TEST_F(Pacing, TheFirstGrabGetsTheWholeOutputAtOnce)
{
    start("vblank=step vblank_timeout_ms=5000");
    // Past the warm-up frame the first wait takes the seed list.
    ASSERT_EQ(cap.grab(0, 0), 0);
    ASSERT_EQ(cap.grab(0, 1000), 0);
    ASSERT_EQ(cap.grabbed.dirtyRectCount, 1);
    const QZ_FBC_RECT r = cap.grabbed.dirtyRects[0];
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    // No damage comes without X: stepped vertical blanks deliver nothing.
    ctl::stepVblank(3);
    EXPECT_EQ(cap.grab(0, 50), 10);
}

TEST_F(Pacing, AGrabberSlowerThanTheDisplayKeepsTheUnconsumedList)
{
    setenv("QZFBC_STATISTIC", "1", 1);
    start("vblank=step vblank_timeout_ms=5000");
    ASSERT_EQ(cap.grab(0, 0), 0); // the warm-up frame does not wait
    // Vertical blanks while the seed list waits (each step reaches the thread in its wait): every
    // one is a jank, and the list stays. The counter line comes with the first after a second.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i < 3 ? 100 : 900));
        ctl::stepVblank();
    }
    unsigned flips = 0, damage = 9, notify = 0, jank = 0;
    for (int i = 0; i < 100 && flips == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
            std::sscanf(e.message.c_str(), "pageflip | display:0 pageflip:%u damage:%u notify:%u jank:%u", &flips,
                        &damage, &notify, &jank);
    }
    EXPECT_GE(flips, 3u);
    EXPECT_EQ(damage, 0u);
    EXPECT_EQ(notify, flips);
    EXPECT_EQ(jank, flips);
    // Nobody waited since the last counter line: no frame-miss line.
    EXPECT_FALSE(syslogContains("capture frame miss!"));
    ASSERT_EQ(cap.grab(0, 1000), 0);
    ASSERT_EQ(cap.grabbed.dirtyRectCount, 1);
    EXPECT_EQ(cap.grabbed.dirtyRects[0].width, 1920);
}

TEST_F(Pacing, AVerticalBlankThatNeverComesEndsTheThreadAndGrabsTimeOut)
{
    start("vblank_us=0 vblank_timeout_ms=100");
    ASSERT_EQ(cap.grab(0, 0), 0);
    ASSERT_EQ(cap.grab(0, 100), 0); // the seed
    EXPECT_EQ(cap.grab(0, 300), 10);
    cap.endSession();
    EXPECT_TRUE(qztest::syslogHas("pageflip | display:0 _wait_page_flip failed! [Device or resource busy]", LOG_ERR));
}

TEST_F(Pacing, StopWhileTheThreadWaitsIsBounded)
{
    start("vblank=step vblank_timeout_ms=3000");
    ASSERT_EQ(cap.grab(0, 0), 0);
    // Time for the thread to enter its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cap.endSession();
    // The session ended while the thread still sits in its wait (its own descriptor open): the
    // stop did not wait for the vertical blank. The thread drops its descriptor when the wait ends.
    EXPECT_EQ(ctl::counts().files, 1u);
    EXPECT_TRUE(qztest::syslogHas("pageflip | display:0 XPageFlipStop leave"));
    EXPECT_TRUE(qztest::syslogHas("pageflip | display:0 XPageFlipDeInit leave"));
}

TEST_F(Pacing, TheThreadFollowsTheClock)
{
    setenv("QZFBC_STATISTIC", "1", 1);
    start("");
    ASSERT_EQ(cap.grab(0, 0), 0);
    ASSERT_EQ(cap.grab(0, 100), 0);
    // A second or more of vertical blanks at 60 Hz without damage.
    EXPECT_EQ(cap.grab(0, 1200), 10);
    cap.endSession();
    EXPECT_TRUE(syslogContains("pageflip | display:0 pageflip:"));
    EXPECT_TRUE(syslogContains("pageflip | display:0 wait:"));
    for (const char *line :
         {"pageflip | display:0 XPageFlipInit enter", "pageflip | display:0 XPageFlipInit leave",
          "pageflip | display:0 XPageFlipStart enter", "pageflip | display:0 XPageFlipStart leave",
          "pageflip | display:0 XPageFlipStop enter", "pageflip | display:0 pthread_join _x_pageflip_thread success!",
          "pageflip | display:0 XPageFlipStop leave", "pageflip | display:0 XPageFlipDeInit enter",
          "pageflip | display:0 XPageFlipDeInit leave"})
        EXPECT_TRUE(qztest::syslogHas(line, LOG_INFO)) << line;
    EXPECT_TRUE(qztest::syslogHas("pageflip | display:0 _x_pageflip_thread exit", LOG_WARNING));
}

TEST_F(Pacing, InvalidDisplayServerRefusesTheSession)
{
    setenv("QZFBC_DISPLAY_SERVER", "2", 1);
    ASSERT_EQ(cap.open(), 0);
    EXPECT_EQ(cap.session(), -2);
    EXPECT_TRUE(qztest::syslogHas("pageflip | invalid display_server_type 2", LOG_ERR));
    EXPECT_TRUE(qztest::syslogHas("XPageFlipInit fail", LOG_ERR));
}
