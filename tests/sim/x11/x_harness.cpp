/*
 * Runs private X servers (Xvfb, or Xorg with the dummy driver) as child processes and drives them
 * through xcb connections and the xrandr tool. An XServer lets the child choose its display number
 * and accepts it only after a test connection proves that this child answers there. Building one
 * also points XAUTHORITY at this process's cookie, so it has to exist before an XClient connects
 * to it. XClient calls that draw or change windows end in a round trip, so the server has handled
 * them on return. Failures surface as std::runtime_error, and the XServer destructor ends the
 * children and removes their directory.
 */
#include "x_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qzsim::x11 {
namespace {

// xcb replies are malloc'd and owned by the caller, hence free as the deleter. A failed request
// gives a null reply, so test it before use.
template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("x11 harness: " + what);
}

// Starts a program with stdin and stdout on /dev/null (stderr to `log` when given), the
// simulation's preloads removed (a server needs no DRM shim), `keepFd` left open.
pid_t spawn(const std::vector<std::string> &argv, const std::string &display = {}, int keepFd = -1,
            const std::string &log = {})
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const int err = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A log that cannot be opened is no error: stderr then goes to /dev/null like stdout.
        dup2(err >= 0 ? err : null, 2);
        // The child must not hold the test's own X connections or pipes open. Descriptors `null`
        // and `err` go too, since their copies at 0 to 2 are what the program uses.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                close(fd);
        unsetenv("LD_PRELOAD");
        if (!display.empty())
            setenv("DISPLAY", display.c_str(), 1);
        // These pointers borrow the strings of argv, which live until execvp replaces the process.
        // The null entry ends the list.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the atexit handlers inherited from the
        // parent, one of which would delete the authority file still in use there. run() then
        // returns 127.
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL when it has not ended within two seconds.
void stop(pid_t pid)
{
    // Zero or a negative pid would make kill() signal a whole process group or every process it
    // may reach. The guard also lets callers pass -1 for "not running".
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // 200 polls of 10 ms make the two seconds. The waitpid that notices the end also reaps the
    // child, so no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int run(const std::vector<std::string> &argv, const std::string &display)
{
    const pid_t pid = spawn(argv, display);
    int status = 0;
    // The exit code, or -1 when the program died of a signal or could not be waited for.
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Input devices are off, so the host's keyboard and mouse stay out of it. Virtual bounds what
// layout() can arrange: 8192 x 4096 at 4 bytes a pixel takes 131072 KiB, within the 256000 of
// VideoRam. The wide sync ranges let the modes of modeline() pass; 4096 rows give (4096 + 30) * 60
// Hz, about 248 kHz, under the limit of 1000.
constexpr const char *xorgConf = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";

// CVT-like timings; the dummy driver shows any mode it is given.
std::vector<std::string> modeline(const std::string &name, unsigned w, unsigned h)
{
    // Fixed blanking of 160 columns and 30 rows at 60 Hz, returned in the order xrandr --newmode
    // takes. For 1920x1080 the totals are 2080 and 1110, so the clock is 2080 * 1110 * 60 / 1e6 =
    // 138.528 MHz.
    const unsigned htotal = w + 160, vtotal = h + 30;
    const double clock = htotal * vtotal * 60.0 / 1e6;
    return {name,
            std::to_string(clock),
            std::to_string(w),
            std::to_string(w + 48),
            std::to_string(w + 80),
            std::to_string(htotal),
            std::to_string(h),
            std::to_string(h + 3),
            std::to_string(h + 8),
            std::to_string(vtotal),
            "+hsync",
            "-vsync"};
}

// The cookie of this process's servers, in an authority file named by XAUTHORITY: a client of
// this process that reached another process's server (a number reused after a server died) is
// refused instead of drawing there. One wildcard entry: it serves every display number.
const std::string &cookieFile()
{
    // The file is made once per process, on the first call; later calls only set XAUTHORITY again.
    static const std::string path = [] {
        char tmpl[] = "/tmp/qzsim-x11-auth.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            fail("mkstemp");
        unsigned char cookie[16];
        std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(cookie), sizeof cookie);
        std::string entry;
        // Each field is a two-byte length, high byte first, then the bytes. The 18-character name
        // is stored as 00 12 and its text; the whole entry comes to 44 bytes.
        auto field = [&](const void *data, size_t n) {
            entry += static_cast<char>(n >> 8);
            entry += static_cast<char>(n & 0xff);
            entry.append(static_cast<const char *>(data), n);
        };
        entry += "\xff\xff"; // FamilyWild
        field("", 0);        // any address
        field("", 0);        // any display number
        field("MIT-MAGIC-COOKIE-1", 18);
        field(cookie, sizeof cookie);
        if (write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
            fail("write " + std::string(tmpl));
        close(fd);
        std::string name = tmpl;
        // atexit takes a plain function, so the lambda cannot capture and the name has to be
        // static. It is built before the handler is registered and is therefore destroyed after
        // the handler has run.
        static std::string removeAtExit = name;
        std::atexit([] { unlink(removeAtExit.c_str()); });
        return name;
    }();
    setenv("XAUTHORITY", path.c_str(), 1);
    return path;
}

// The server of `pid` answers on display `n`: a connection there has that process at its end.
bool owns(pid_t pid, int n)
{
    // Both tests are needed: kill with signal 0 still succeeds for a child that has ended but is
    // not reaped, and waitpid is what notices that one.
    if (kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) != 0)
        return false;
    xcb_connection_t *c = xcb_connect((":" + std::to_string(n)).c_str(), nullptr);
    ucred peer{};
    socklen_t len = sizeof peer;
    // The display name is local, so the socket can report the pid at its other end. A connection
    // in error is still an object that has to be disconnected, so both outcomes reach the call
    // below.
    const bool ours = !xcb_connection_has_error(c) &&
                      getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                      peer.pid == pid;
    xcb_disconnect(c);
    return ours;
}

std::string logOf(const std::string &dir)
{
    // Keeps the last 2000 bytes, where the reason for an exit usually stands. A missing file gives
    // an empty string.
    std::ifstream in(dir + "/stderr");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace

// Blocks until the server accepts clients: up to five starts, each given 30 seconds to report its
// number. Throws when none succeeds.
XServer::XServer(const XServerOptions &options) : options_(options)
{
    char tmpl[] = "/tmp/qzsim-x11.XXXXXX";
    if (!mkdtemp(tmpl))
        fail("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> argv;
    if (options.kind == XServerOptions::Kind::Xvfb) {
        argv = {"Xvfb", "-screen", "0", std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
        if (!options.fbdir.empty())
            argv.insert(argv.end(), {"-fbdir", options.fbdir});
    } else {
        // Left empty on purpose, so -configdir adds no settings to the configuration written
        // below.
        std::filesystem::create_directory(dir_ + "/conf.d");
        std::ofstream(dir_ + "/xorg.conf") << xorgConf;
        argv = {"Xorg",     "-config",     dir_ + "/xorg.conf", "-configdir", dir_ + "/conf.d",
                "-logfile", dir_ + "/log", "-novtswitch",       "-keeptty"};
    }
    // -noreset matters because owns() connects and leaves before the test's first client; without
    // it the server would reset when its last client goes. cookieFile() also sets XAUTHORITY here,
    // ahead of any connection.
    argv.insert(argv.end(), {"-auth", cookieFile(), "-nolisten", "tcp", "-noreset"});
    for (const std::string &e : options.disabledExtensions)
        argv.insert(argv.end(), {"-extension", e});
    // The server takes the first display number whose sockets it can bind and writes it once it
    // accepts clients. Should another server answer on that number (or ours have died), start
    // again until the number is this server's.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe");
        // Both ends are created close-on-exec; the flag is cleared on the write end alone, so that
        // one survives execvp and the server can write its number to it.
        fcntl(fds[1], F_SETFD, 0);
        std::vector<std::string> args = argv;
        args.insert(args.end(), {"-displayfd", std::to_string(fds[1])});
        pid_ = spawn(args, {}, fds[1], dir_ + "/stderr");
        // The parent must drop its copy of the write end. Otherwise a server that dies early would
        // never cause end of file, and the loop would wait out the full 30 seconds.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            // The 100 ms timeout brings the loop back to its deadline check while the server is
            // silent.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            // The number may arrive in pieces, so it counts as complete only at the newline: "1"
            // then "2\n" is display 12.
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        // atoi gives 0 for empty text, which is a valid display number, so the newline test has to
        // stand beside it.
        const int n = std::atoi(number.c_str());
        if (number.find('\n') != std::string::npos && owns(pid_, n)) {
            display_ = ":" + std::to_string(n);
            break;
        }
        stop(pid_);
        pid_ = -1;
    }
    // The destructor does not run for a constructor that throws, so the directory is removed here,
    // after the log in it has been read.
    if (display_.empty()) {
        const std::string log = logOf(dir_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        fail(argv[0] + " did not start on a display of its own: " + log);
    }
}

XServer::~XServer()
{
    // The compositor is a client of this server, so it goes first, while the server still runs.
    stopCompositor();
    // A server that ended by itself explains the test's failure: its last words.
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        std::fprintf(stderr, "x11 harness: the server of %s ended by itself (status 0x%x): %s\n", display_.c_str(),
                     static_cast<unsigned>(status), logOf(dir_).c_str());
        // The child has been reaped and its pid may be reused, so stop() must not see it again.
        pid_ = -1;
    }
    stop(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Kills the server with no chance to clean up, for tests of a lost connection. display_ keeps its
// value, and pid_ becomes -1 so the destructor does not report this end as unexpected.
void XServer::crash()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void XServer::exportDisplay() const
{
    setenv("DISPLAY", display_.c_str(), 1);
}

bool XServer::xrandr(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, display_) == 0;
}

// Arranges the 16 dummy outputs with a single final xrandr call. With two entries, DUMMY0 and
// DUMMY1 get a mode and a position, and DUMMY2 to DUMMY15 are switched off.
void XServer::layout(const std::vector<OutputLayout> &outputs)
{
    if (options_.kind != XServerOptions::Kind::XorgDummy)
        fail("layout needs Xorg-dummy");
    std::vector<std::string> set;
    for (size_t i = 0; i < 16; ++i) {
        const std::string output = "DUMMY" + std::to_string(i);
        if (i >= outputs.size()) {
            set.insert(set.end(), {"--output", output, "--off"});
            continue;
        }
        const OutputLayout &o = outputs[i];
        const std::string mode = "qz" + std::to_string(o.width) + "x" + std::to_string(o.height);
        // Modes are named by size, so two outputs of 1920x1080 share qz1920x1080. modes_ remembers
        // what this server already knows, because creating the same name twice would be refused
        // and end in fail().
        if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) {
            std::vector<std::string> nm{"--newmode"};
            for (const std::string &m : modeline(mode, o.width, o.height))
                nm.push_back(m);
            if (!xrandr(nm))
                fail("xrandr --newmode " + mode);
            modes_.push_back(mode);
        }
        xrandr({"--addmode", output, mode}); // refused when already added
        set.insert(set.end(),
                   {"--output", output, "--mode", mode, "--pos", std::to_string(o.x) + "x" + std::to_string(o.y)});
    }
    if (!xrandr(set))
        fail("xrandr layout");
}

// Returns once the compositor is in charge of screen 0, shown by an owner for the _NET_WM_CM_S0
// selection. Does nothing when one was already started.
void XServer::startCompositor()
{
    if (compositor_ > 0)
        return;
    compositor_ = spawn({"xcompmgr"}, display_);
    XClient probe(display_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_connection_t *c = probe.connection();
        // 13 is the length of the name. The 0 asks the server to create the atom if it is not
        // there yet, so polling may begin before xcompmgr has used it.
        Reply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr), &free);
        Reply<xcb_get_selection_owner_reply_t> owner(
            atom ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr) : nullptr, &free);
        if (owner && owner->owner)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("xcompmgr took no selection");
}

// Harmless when none was started, since stop() ignores -1. Resetting the pid lets
// startCompositor() run again.
void XServer::stopCompositor()
{
    stop(compositor_);
    compositor_ = -1;
}

XClient::XClient(const std::string &display)
{
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    // xcb_connect reports failure through an error state, and that object must be released as
    // well.
    if (xcb_connection_has_error(c_)) {
        xcb_disconnect(c_);
        fail("cannot connect to " + display + " (it ended, or it is another process's server)");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // The display name selects a screen by number, and the setup data lists screens in order, so
    // step that far.
    for (int i = 0; i < screen; ++i)
        xcb_screen_next(&it);
    root_ = it.data->root;
    depth_ = it.data->root_depth;
    gc_ = xcb_generate_id(c_);
    // xcb reads the values in ascending order of their mask bits, whatever order the flags are
    // written in.
    const uint32_t values[] = {0, 0}; // foreground, no exposures
    xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    sync();
}

XClient::~XClient()
{
    xcb_disconnect(c_);
}

uint16_t XClient::rootWidth() const
{
    // Asked anew each time, so a size changed by xrandr is seen. A failed request reads as 0.
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr), &free);
    return g ? g->width : 0;
}

uint16_t XClient::rootHeight() const
{
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr), &free);
    return g ? g->height : 0;
}

xcb_window_t XClient::createWindow(int x, int y, unsigned width, unsigned height, uint32_t pixel, bool mapIt)
{
    const xcb_window_t w = xcb_generate_id(c_);
    // Background pixel, then override-redirect, which keeps a window manager from moving or
    // framing the window, so it stays at the given place.
    const uint32_t values[] = {pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (mapIt)
        map(w);
    sync();
    return w;
}

void XClient::map(xcb_window_t w)
{
    xcb_map_window(c_, w);
    sync();
}

void XClient::unmap(xcb_window_t w)
{
    xcb_unmap_window(c_, w);
    sync();
}

void XClient::destroy(xcb_window_t w)
{
    xcb_destroy_window(c_, w);
    sync();
}

void XClient::move(xcb_window_t w, int x, int y)
{
    // Values travel as 32-bit words; a negative position such as -10 goes out as 0xfffffff6 and
    // the server reads it as signed again.
    const uint32_t v[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    sync();
}

void XClient::resize(xcb_window_t w, unsigned width, unsigned height)
{
    const uint32_t v[] = {width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
}

void XClient::raise(xcb_window_t w)
{
    const uint32_t v[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, v);
    sync();
}

void XClient::fill(xcb_drawable_t d, int x, int y, unsigned width, unsigned height, uint32_t pixel)
{
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                            static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, d, gc_, 1, &r);
    sync();
}

void XClient::put(xcb_drawable_t d, int x, int y, unsigned width, unsigned height, const std::vector<uint32_t> &pixels)
{
    if (pixels.size() != static_cast<size_t>(width) * height)
        fail("put: pixel count");
    // Row bands small enough for one request.
    const unsigned rowsPerRequest = std::max(1u, 60000u / std::max(1u, width));
    for (unsigned row = 0; row < height; row += rowsPerRequest) {
        const unsigned rows = std::min(rowsPerRequest, height - row);
        // The data is sent with the root's depth at 4 bytes a pixel, so the drawable must have
        // that depth too.
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc_, static_cast<uint16_t>(width), static_cast<uint16_t>(rows),
                      static_cast<int16_t>(x), static_cast<int16_t>(y + row), 0, depth_, rows * width * 4,
                      reinterpret_cast<const uint8_t *>(pixels.data() + size_t{row} * width));
    }
    sync();
}

void XClient::touchProperty(xcb_window_t w)
{
    // Shared by all clients of the process, so each call stores a new value. The property changes
    // while no pixel is drawn.
    static uint32_t counter = 0;
    ++counter;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_CARDINAL, 32, 1, &counter);
    sync();
}

void XClient::warpPointer(int x, int y)
{
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    sync();
}

std::vector<uint32_t> XClient::readRoot(int x, int y, unsigned width, unsigned height)
{
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                                          static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                          static_cast<uint16_t>(height), ~0u),
                            nullptr),
        &free);
    // No reply also comes when the rectangle reaches outside the screen, which the server refuses.
    if (!img)
        fail("get_image of the root window");
    std::vector<uint32_t> out(size_t{width} * height);
    // Copies no more than either side holds; pixels a short reply does not cover stay 0.
    const size_t n = std::min(out.size() * 4, static_cast<size_t>(xcb_get_image_data_length(img.get())));
    std::memcpy(out.data(), xcb_get_image_data(img.get()), n);
    // The top byte carries no colour at depth 24, so it is cleared to let callers compare with
    // plain 0xRRGGBB values.
    for (uint32_t &p : out)
        p &= 0xffffff;
    return out;
}

// The server handles one connection's requests in order, so the answer to this cheap query means
// the earlier ones are done. Only a broken connection throws here; an error from an earlier
// unchecked request lands in the event queue instead.
void XClient::sync()
{
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &free);
    if (!r)
        fail("the connection to the X server broke");
}

} // namespace qzsim::x11
