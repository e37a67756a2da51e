// The X test kit itself: servers on numbers of their own, the extensions they leave out, the
// screen file of -fbdir, Xorg-dummy layouts, the compositor's selection and the DRI3 and no-DRI2
// stand-ins.
#include "x_harness.h"

#include <gtest/gtest.h>
#include <xcb/dri3.h>
#include <xcb/randr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <va/va_drm.h>

#include <cstring>
#include <memory>

namespace {

using qzsim::x11::XClient;
using qzsim::x11::XServer;
using qzsim::x11::XServerOptions;

bool present(xcb_connection_t *c, xcb_extension_t *ext)
{
    const xcb_query_extension_reply_t *e = xcb_get_extension_data(c, ext);
    return e && e->present;
}

TEST(XServer, TwoServersHaveTheirOwnNumbersAndLeaveOutWhatTheyAreTold)
{
    XServerOptions without;
    without.disabledExtensions = {"RANDR"};
    XServer a, b(without);
    EXPECT_NE(a.display(), b.display());
    XClient ca(a.display()), cb(b.display());
    EXPECT_TRUE(present(ca.connection(), &xcb_randr_id));
    EXPECT_FALSE(present(cb.connection(), &xcb_randr_id));
    EXPECT_EQ(ca.rootWidth(), 1280);
    EXPECT_EQ(ca.rootHeight(), 720);
}

TEST(XServer, TheScreenFileHoldsWhatWasDrawn)
{
    char dir[] = "/tmp/qzsim-fbdir.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    XServerOptions o;
    o.width = 64;
    o.height = 32;
    o.fbdir = dir;
    {
        XServer s(o);
        XClient c(s.display());
        c.createWindow(0, 0, 64, 32, 0x123456);
        struct stat st {};
        ASSERT_EQ(stat((std::string(dir) + "/Xvfb_screen0").c_str(), &st), 0);
        EXPECT_GE(st.st_size, 64 * 32 * 4);
        EXPECT_EQ(c.readRoot(10, 10, 1, 1), std::vector<uint32_t>{0x123456});
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(XServer, XorgDummyOutputsSideBySideAndResizes)
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    XServer s(o);
    s.layout({{640, 480, 0, 0}, {320, 240, 640, 0}});
    XClient c(s.display());
    EXPECT_EQ(c.rootWidth(), 960);
    EXPECT_EQ(c.rootHeight(), 480);
    s.layout({{800, 600, 0, 0}});
    EXPECT_EQ(c.rootWidth(), 800);
    EXPECT_EQ(c.rootHeight(), 600);
}

TEST(XServer, TheCompositorTakesTheSelection)
{
    XServer s;
    s.startCompositor(); // returns once the selection is owned
    s.stopCompositor();
}

TEST(Dri3StandIn, PresentOnlyWhenPreloaded)
{
    XServer s;
    XClient c(s.display());
    const char *preload = getenv("LD_PRELOAD");
    const bool standIn = preload && std::strstr(preload, "qzsim-dri3");
    EXPECT_EQ(present(c.connection(), &xcb_dri3_id), standIn) << "no server here offers DRI3";
    c.sync(); // the connection survived the look-up
}

// The dummy server offers DRI2 without a DRI2 screen and aborts on DRI2Authenticate; with the
// stand-in, libva on the card node authenticates with the device and the server lives on.
TEST(NoDri2StandIn, LibvaOnTheCardNodeLeavesTheDummyServerUp)
{
    XServerOptions o;
    o.kind = XServerOptions::Kind::XorgDummy;
    XServer s(o);
    XClient c(s.display());
    const char *preload = getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "qzsim-nodri2")) {
        xcb_query_extension_reply_t *r =
            xcb_query_extension_reply(c.connection(), xcb_query_extension(c.connection(), 4, "DRI2"), nullptr);
        EXPECT_TRUE(r && r->present) << "the stand-in has nothing to hide";
        free(r);
        return;
    }
    setenv("DISPLAY", s.display().c_str(), 1);
    const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    VADisplay dpy = vaGetDisplayDRM(fd);
    int major = 0, minor = 0;
    EXPECT_EQ(vaInitialize(dpy, &major, &minor), VA_STATUS_SUCCESS);
    vaTerminate(dpy);
    close(fd);
    c.sync();
}

} // namespace
