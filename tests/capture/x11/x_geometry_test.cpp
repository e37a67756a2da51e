// What the X back ends compute without a server: clipping to the output, the output rectangle of
// a rotated CRTC (no server here can rotate), and the window tracker's table through the event
// sequences its thread applies.
#include "capture/x11/window_tracker.h"
#include "capture/x11/x_backends.h"
#include "capture/x11/x_common.h"
#include "rect_ops.h"

#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <vector>

namespace {

// The remaining fields stay zero; the tests here need only the rectangle.
XOutput output(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    XOutput o{};
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    return o;
}

TEST(XClip, CutsToTheOutputAndMakesRelative)
{
    const XOutput second = output(1920, 0, 1920, 1080);
    // The second case cuts two sides: of x 1900 to 1950 only the 30 columns from 1920 on remain,
    // and of y 1070 to 1120 only the 10 rows above 1080.
    struct Case {
        XRect in;
        bool kept;
        XRect out;
    } cases[] = {
        {{2000, 100, 50, 50}, true, {80, 100, 50, 50}},
        {{1900, 1070, 50, 50}, true, {0, 1070, 30, 10}},
        {{100, 100, 50, 50}, false, {}}, // on the first output only
        {{1870, 0, 50, 10}, false, {}},  // ends where the output begins
        {{3840, 0, 10, 10}, false, {}},  // begins where it ends
        {{2000, 100, 0, 5}, false, {}},  // empty
        {{-100, -100, 5000, 5000}, true, {0, 0, 1920, 1080}},
    };
    for (const Case &c : cases) {
        XRect out{};
        EXPECT_EQ(xClipToOutput(c.in, second, &out), c.kept) << c.in;
        // For a rejected rectangle only the return value is checked, so the contents of out do not
        // matter then.
        if (c.kept) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(XDamageList, ExactDuplicatesAreDeliveredOnce)
{
    XDamageList damage;
    damage.rects = {{1, 2, 3, 4}};
    XBackend xb;
    xb.damage = &damage;
    uint32_t duplicates = 0;
    // The third rectangle equals the first and is dropped, while the last differs by one row of
    // height and stays. The return value counts what was stored, not what was passed in.
    const size_t n = qzx::storeDamage(&xb, {{80, 100, 50, 50}, {0, 0, 10, 10}, {80, 100, 50, 50}, {80, 100, 50, 49}},
                                      "", &duplicates);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(duplicates, 1u);
    EXPECT_EQ(damage.rects, (std::vector<XRect>{{80, 100, 50, 50}, {0, 0, 10, 10}, {80, 100, 50, 49}}))
        << "the list is replaced, in order";
}

TEST(XOutputRect, RotationBy90Or270ExchangesWidthAndHeight)
{
    // The rotation is a bit mask, so the last case adds a reflection to make sure that the 90
    // degree bit is still recognised beside it.
    struct Case {
        uint16_t rotation;
        uint32_t w, h;
    } cases[] = {
        {XCB_RANDR_ROTATION_ROTATE_0, 1920, 1080},
        {XCB_RANDR_ROTATION_ROTATE_90, 1080, 1920},
        {XCB_RANDR_ROTATION_ROTATE_180, 1920, 1080},
        {XCB_RANDR_ROTATION_ROTATE_270, 1080, 1920},
        {XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_REFLECT_X, 1080, 1920},
    };
    for (const Case &c : cases) {
        XOutput e{};
        // The size passed in is the unrotated one, the same for all cases; only the result depends
        // on the rotation. The position is never exchanged.
        xOutputRect(1920, 0, 1920, 1080, c.rotation, &e);
        EXPECT_EQ(e.x, 1920u);
        EXPECT_EQ(e.y, 0u);
        EXPECT_EQ(e.width, c.w) << c.rotation;
        EXPECT_EQ(e.height, c.h) << c.rotation;
    }
}

// The table of one tracker over an output at (1920, 0), ticked by the test.
class Tracker : public ::testing::Test {
protected:
    static constexpr uint32_t root = 0x100;
    // The last argument, 35, is the number of ticks for which the tests below expect a refreshed
    // window to be delivered.
    void SetUp() override { window_tracker_init(&t, output(1920, 0, 1280, 720), root, 0x200, 35); }
    std::vector<XRect> tick()
    {
        // A fresh list for each tick, so that a result holds only what this tick delivered.
        std::vector<XRect> pending;
        window_tracker_collect(&t, &pending, &overLimit);
        return pending;
    }
    // Ticks until nothing is delivered; returns how many ticks delivered `expect` each time.
    int ticksDelivering(const std::vector<XRect> &expect)
    {
        int n = 0;
        for (std::vector<XRect> got = tick(); !got.empty(); got = tick(), ++n) {
            EXPECT_EQ(got, expect) << "tick " << n;
            // Ends the loop if a delivery never dries up, so that the test fails instead of
            // hanging.
            if (n > 1000)
                break;
        }
        return n;
    }
    window_tracker_t t{};
    uint32_t overLimit = 0;
};

TEST_F(Tracker, AMappedWindowDeliversOnce)
{
    ASSERT_TRUE(window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100));
    EXPECT_EQ(t.count, 1);
    // Root x 2000 lies 80 into the output that starts at 1920. An insert counts as a single change
    // and leaves no trail.
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 1);
}

TEST_F(Tracker, AMoveDeliversOldAndNewPositionForTheTrails)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // A move takes two calls: configure records the new place beside the old one, and refresh
    // starts the trail. The box runs from 2000 to 2300 and from 100 to 250, so 300 x 150 at (80,
    // 100).
    window_tracker_configure(&t, 0x1001, XRect{2100, 150, 200, 100});
    window_tracker_refresh(&t, 0x1001);
    EXPECT_EQ(ticksDelivering({{80, 100, 300, 150}}), 35);
}

TEST_F(Tracker, TwoContentChangesBetweenTicksDeliverOnTheNextTwo)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // Equal damage is counted, not merged: two reports between ticks give two deliveries, where a
    // refresh would give 35.
    window_tracker_damage(&t, 0x1001, XRect{2000, 100, 200, 100});
    window_tracker_damage(&t, 0x1001, XRect{2000, 100, 200, 100});
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 2);
}

TEST_F(Tracker, APropertyChangeDeliversForTheTrails)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    window_tracker_refresh(&t, 0x1001);
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 35);
}

TEST_F(Tracker, AWindowOffTheOutputIsTrackedAndNeverDelivered)
{
    ASSERT_TRUE(window_tracker_insert(&t, 0x1001, 100, 100, 200, 100));
    const window_tracker_slot *s = window_tracker_find(&t, 0x1001);
    ASSERT_NE(s, nullptr);
    // The slot exists but is marked as not showing on the output, which is why none of the three
    // changes below delivers anything.
    EXPECT_FALSE(s->is_valid);
    window_tracker_refresh(&t, 0x1001);
    window_tracker_damage(&t, 0x1001, XRect{100, 100, 200, 100});
    window_tracker_configure(&t, 0x1001, XRect{150, 100, 200, 100});
    EXPECT_EQ(ticksDelivering({}), 0);
}

TEST_F(Tracker, AWindowLeavingTheOutputDeliversTheAreaItLeft)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // The new place is on the other output, so only the old area is left to deliver, and it has to
    // last the full trail.
    window_tracker_configure(&t, 0x1001, XRect{100, 100, 200, 100});
    window_tracker_refresh(&t, 0x1001);
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 35);
    // Moving on off the output delivers nothing more.
    window_tracker_configure(&t, 0x1001, XRect{300, 100, 200, 100});
    EXPECT_EQ(ticksDelivering({}), 0);
}

TEST_F(Tracker, PartlyOnTheOutputDeliversOnlyTheVisiblePart)
{
    window_tracker_insert(&t, 0x1001, 1800, -50, 200, 100);
    // The window spans x 1800 to 2000 and y -50 to 50, of which 80 columns and 50 rows lie on the
    // output.
    EXPECT_EQ(ticksDelivering({{0, 0, 80, 50}}), 1);
}

TEST_F(Tracker, RemovingAWindowOnTheOutputDeliversTheWholeOutput)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // The slot is gone at once, so the trail cannot belong to the window any more; the whole
    // output is delivered for 35 ticks instead.
    window_tracker_remove(&t, 0x1001);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(window_tracker_find(&t, 0x1001), nullptr);
    EXPECT_EQ(ticksDelivering({{0, 0, 1280, 720}}), 35);
}

TEST_F(Tracker, RemoveFreesTheSlotOffTheOutputToo)
{
    // The table takes one window fewer than WINDOW_TRACKER_CAPACITY, so the insert after this loop
    // must be refused until a slot is freed.
    for (uint32_t i = 0; i < WINDOW_TRACKER_CAPACITY - 1; ++i)
        ASSERT_TRUE(window_tracker_insert(&t, 0x1000 + i, 0, 0, 10, 10)) << i;
    EXPECT_FALSE(window_tracker_insert(&t, 0x9000, 0, 0, 10, 10)) << "a full table takes no more";
    window_tracker_remove(&t, 0x1000);
    EXPECT_TRUE(window_tracker_insert(&t, 0x9000, 0, 0, 10, 10));
    EXPECT_EQ(ticksDelivering({}), 0) << "off-output windows refresh nothing";
}

TEST_F(Tracker, SixtyFiveChangedWindowsDeliverTheWholeOutput)
{
    // Rows of 16 put the last window, i = 64, alone in the fifth row. All lie on the output, so
    // each counts as changed.
    for (uint32_t i = 0; i < 65; ++i)
        window_tracker_insert(&t, 0x1000 + i, static_cast<int16_t>(1920 + (i % 16) * 40),
                              static_cast<int16_t>((i / 16) * 40), 20, 20);
    const std::vector<XRect> got = tick();
    EXPECT_EQ(got, (std::vector<XRect>{{0, 0, 1280, 720}}));
    // The counter goes up once for the tick, not once per window.
    EXPECT_EQ(overLimit, 1u);
}

TEST_F(Tracker, SixtyFourChangedWindowsDeliverEach)
{
    // The largest number still delivered one by one; with one more, as in the test above, the
    // whole output takes their place.
    for (uint32_t i = 0; i < 64; ++i)
        window_tracker_insert(&t, 0x1000 + i, static_cast<int16_t>(1920 + (i % 16) * 40),
                              static_cast<int16_t>((i / 16) * 40), 20, 20);
    EXPECT_EQ(tick().size(), 64u);
    EXPECT_EQ(overLimit, 0u);
}

TEST_F(Tracker, HidingAndShowingFollowTheVisibility)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // Visibility changes first and the refresh follows. The refresh still delivers the area
    // although the slot is already invalid by then, whereas later damage to the window is ignored.
    window_tracker_set_visible(&t, 0x1001, false);
    window_tracker_refresh(&t, 0x1001); // an unmap
    EXPECT_FALSE(window_tracker_find(&t, 0x1001)->is_valid);
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 35) << "the uncovered area is delivered";
    window_tracker_damage(&t, 0x1001, XRect{2000, 100, 10, 10});
    EXPECT_EQ(ticksDelivering({}), 0) << "an invisible window's drawing shows nowhere";
}

TEST_F(Tracker, HidingAWindowDeliversAllOfItNotOnlyItsLastChange)
{
    window_tracker_insert(&t, 0x1001, 2000, 100, 200, 100);
    tick();
    // Narrows what the slot last delivered to 10 x 10 at 2050 - 1920 = 130. The hide that follows
    // has to go back to the full window, since all of it is uncovered.
    window_tracker_damage(&t, 0x1001, XRect{2050, 120, 10, 10});
    EXPECT_EQ(ticksDelivering({{130, 120, 10, 10}}), 1);
    window_tracker_set_visible(&t, 0x1001, false);
    window_tracker_refresh(&t, 0x1001);
    EXPECT_EQ(ticksDelivering({{80, 100, 200, 100}}), 35);
}

TEST_F(Tracker, EveryDeliveredRectangleHasArea)
{
    // A window squeezed to nothing on the output's edge, then moved away.
    window_tracker_insert(&t, 0x1001, 3199, 719, 1, 1);
    window_tracker_configure(&t, 0x1001, XRect{3200, 720, 300, 300});
    window_tracker_refresh(&t, 0x1001);
    // 40 ticks outlast the 35 of the trail, so its last delivery is checked as well.
    for (int i = 0; i < 40; ++i)
        for (const XRect &r : tick()) {
            EXPECT_GT(r.width, 0);
            EXPECT_GT(r.height, 0);
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.x + r.width, 1280);
            EXPECT_LE(r.y + r.height, 720);
        }
}

TEST(XBackendOps, EveryKindHasItsTable)
{
    for (int32_t kind : {X_BACKEND_XLIB, X_BACKEND_XCB, X_BACKEND_TRACKER}) {
        const XBackendOps *ops = xBackendOps(kind);
        ASSERT_NE(ops, nullptr) << kind;
        // These entries have to be present in each table. getCursor and takeRegion are left out
        // because a back end may lack them, and callers test them for null.
        EXPECT_TRUE(ops->setup && ops->wait && ops->pageflipWait && ops->enumOutputs && ops->getRes && ops->wake &&
                    ops->release);
    }
    EXPECT_EQ(xBackendOps(X_BACKEND_XLIB)->getCursor, nullptr) << "Xlib reports no pointer";
    EXPECT_NE(xBackendOps(X_BACKEND_XCB)->takeRegion, nullptr);
    // Kinds outside the known range give a null table instead of a default one, on either side.
    EXPECT_EQ(xBackendOps(3), nullptr);
    EXPECT_EQ(xBackendOps(-1), nullptr);
    // Release is safe on a back end that never ran.
    for (int32_t kind : {X_BACKEND_XLIB, X_BACKEND_XCB, X_BACKEND_TRACKER}) {
        XBackend xb;
        xb.kind = kind;
        EXPECT_EQ(xBackendOps(kind)->release(&xb), 0);
        // The second call checks that a repeated release also succeeds.
        EXPECT_EQ(xBackendOps(kind)->release(&xb), 0);
    }
}

} // namespace
