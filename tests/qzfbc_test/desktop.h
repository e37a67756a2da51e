// The simulated desktop of the capture tests: an X server of two 640x480 outputs side by side
// (the dummy video driver) whose root window is mirrored into the simulated card's scan-out
// framebuffer, so that X and KMS show the same pixels, as on the board.
#pragma once

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "drmctl.h"

namespace fbctest {

class Desktop {
public:
    static constexpr int outputWidth = 640, outputHeight = 480, outputs = 2;
    static constexpr int width = outputWidth * outputs, height = outputHeight;

    Desktop()
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        log_ = std::string(getenv("QZSIM_STATE") ? getenv("QZSIM_STATE") : "/tmp") + "/xorg." +
               std::to_string(getpid()) + ".log";
        server_ = fork();
        if (server_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The X server is the display's, not a client of the simulated card.
            unsetenv("LD_PRELOAD");
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xorg", "Xorg", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-config",
                  QZFBC_XORG_CONF, "-logfile", log_.c_str(), "-novtswitch", "-sharevts", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            throw std::runtime_error("the X server did not start (see " + log_ + ")");
        }
        display_ = ":" + number;
        const std::string xrandr = "DISPLAY=" + display_ + " xrandr";
        if (std::system((xrandr + " --addmode DUMMY1 640x480").c_str()) != 0 ||
            std::system((xrandr + " --output DUMMY1 --mode 640x480 --right-of DUMMY0").c_str()) != 0) {
            stop();
            throw std::runtime_error("xrandr could not light the second output");
        }
        conn_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) {
            stop();
            throw std::runtime_error("cannot connect to " + display_);
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
    }
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;
    ~Desktop()
    {
        if (conn_)
            xcb_disconnect(conn_);
        stop();
    }

    const std::string &display() const { return display_; }

    // Fills a rectangle of the root window (root coordinates) with 0xRRGGBB, as a client draws.
    void fill(int x, int y, int w, int h, uint32_t rgb)
    {
        const uint32_t value = rgb;
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &value);
        const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &r);
        xcb_aux_sync();
    }

    // The root window's pixels (B, G, R, X bytes), row after row.
    std::vector<uint8_t> pixels()
    {
        xcb_get_image_cookie_t cookie =
            xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, width, height, ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(conn_, cookie, nullptr);
        if (!reply)
            throw std::runtime_error("GetImage failed");
        const uint8_t *data = xcb_get_image_data(reply);
        std::vector<uint8_t> out(data, data + size_t(width) * height * 4);
        free(reply);
        return out;
    }

    // Copies what X shows into the card's framebuffer, which the outputs scan out.
    void mirror()
    {
        const std::vector<uint8_t> image = pixels();
        const auto fb = qzsim::drm::ctl::framebuffer("card0", "desktop");
        const int fd = open(fb.path.c_str(), O_RDWR);
        if (fd < 0)
            throw std::runtime_error("cannot open " + fb.path);
        void *mem = mmap(nullptr, fb.geometry.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mem == MAP_FAILED)
            throw std::runtime_error("cannot map " + fb.path);
        for (int row = 0; row < height; ++row)
            memcpy(static_cast<uint8_t *>(mem) + size_t(row) * fb.geometry.pitch, &image[size_t(row) * width * 4],
                   size_t(width) * 4);
        munmap(mem, fb.geometry.size);
    }

private:
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
    void stop()
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }

    pid_t server_ = -1;
    std::string log_, display_;
    xcb_connection_t *conn_ = nullptr;
    xcb_screen_t *screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

} // namespace fbctest
