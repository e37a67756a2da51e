// Real X servers for the capture tests: Xvfb (one output) or Xorg with the dummy video driver
// (several RandR outputs, offsets, resizes), each on a display number of its own picked by the
// server (-displayfd), started by the test and ended by pid; a compositing manager on demand; and
// a small xcb client that draws, moves, raises, resizes, unmaps windows and moves the pointer.
// Every call throws std::runtime_error when the server or the client fails.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim::x11 {

struct XServerOptions {
    enum class Kind { Xvfb, XorgDummy } kind = Kind::Xvfb;
    unsigned width = 1280, height = 720;         // Xvfb's screen; Xorg-dummy starts at its own size
    std::vector<std::string> disabledExtensions; // -extension NAME, e.g. "DAMAGE", "MIT-SHM"
    std::string fbdir;                           // Xvfb -fbdir: the screen as an XWD file there
};

// One output of an Xorg-dummy layout.
struct OutputLayout {
    unsigned width, height;
    int x, y;
};

class XServer {
public:
    explicit XServer(const XServerOptions &options = {});
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    const std::string &display() const { return display_; } // ":N"
    pid_t pid() const { return pid_; }
    // DISPLAY of this process names this server.
    void exportDisplay() const;
    // Ends the server at once, as a crash would (SIGKILL), and reaps it.
    void crash();

    // Xorg-dummy: outputs DUMMY0.. take these modes and positions, the others are switched off;
    // the root window takes the bounding size. Returns once the server has applied it.
    void layout(const std::vector<OutputLayout> &outputs);
    // Runs xrandr with these arguments on this server; false when it fails.
    bool xrandr(const std::vector<std::string> &args) const;

    // xcompmgr on this server; returns once it owns the compositing selection.
    void startCompositor();
    void stopCompositor();

private:
    XServerOptions options_;
    std::string dir_; // private files: Xorg's configuration and log
    std::string display_;
    pid_t pid_ = -1;
    pid_t compositor_ = -1;
    std::vector<std::string> modes_; // modes made by layout()
};

class XClient {
public:
    explicit XClient(const std::string &display);
    ~XClient();
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    xcb_connection_t *connection() const { return c_; }
    xcb_window_t root() const { return root_; }
    uint16_t rootWidth() const;
    uint16_t rootHeight() const;

    // A top-level window (override-redirect: no window manager places it) filled with `pixel`
    // (0xRRGGBB); mapped unless told otherwise.
    xcb_window_t createWindow(int x, int y, unsigned width, unsigned height, uint32_t pixel = 0x000000,
                              bool map = true);
    void map(xcb_window_t w);
    void unmap(xcb_window_t w);
    void destroy(xcb_window_t w);
    void move(xcb_window_t w, int x, int y);
    void resize(xcb_window_t w, unsigned width, unsigned height);
    void raise(xcb_window_t w);
    // A solid rectangle in window coordinates.
    void fill(xcb_drawable_t d, int x, int y, unsigned width, unsigned height, uint32_t pixel);
    // Pixels (0xRRGGBB, row-major, width x height) put at (x, y) of the drawable.
    void put(xcb_drawable_t d, int x, int y, unsigned width, unsigned height, const std::vector<uint32_t> &pixels);
    // Changes a property of the window (a PropertyNotify).
    void touchProperty(xcb_window_t w);
    void warpPointer(int x, int y);
    // The root window's pixels (0xRRGGBB) of a rectangle, as the server holds them.
    std::vector<uint32_t> readRoot(int x, int y, unsigned width, unsigned height);
    // Waits until the server has handled every request sent so far.
    void sync();

private:
    xcb_connection_t *c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
    uint8_t depth_ = 24;
};

// A pattern pixel that codes its position (for pixel-for-pixel checks).
inline uint32_t patternPixel(unsigned x, unsigned y)
{
    return ((x * 7 + y * 3) & 0xff) << 16 | (x & 0xff) << 8 | (y & 0xff);
}

} // namespace qzsim::x11
