// The simulated desktops of the capture tests, built on the simulation's X harness: one 640x480
// output (Xvfb, whose screen the card's framebuffer shows through the DRM device's desktop
// injection), or two 640x480 outputs side by side (Xorg with the dummy driver, its root window
// copied into the card's framebuffer by mirror(); its clients need the no-DRI2 stand-in preloaded).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "drmctl.h"
#include "x_harness.h"

namespace fbctest {

class Desktop {
public:
    static constexpr int outputWidth = 640, outputHeight = 480;

    explicit Desktop(int outputs)
        : outputs_(outputs), server_(options(outputs)), client_((arrange(), server_.display()))
    {
        if (outputs_ == 1)
            qzsim::drm::ctl::inject("desktop=desktop:" + fbdir() + "/Xvfb_screen0");
    }

    const std::string &display() const { return server_.display(); }
    int width() const { return outputWidth * outputs_; }
    int height() const { return outputHeight; }

    // Fills a rectangle of the root window (root coordinates) with 0xRRGGBB, as a client draws.
    void fill(int x, int y, unsigned w, unsigned h, uint32_t rgb)
    {
        client_.fill(client_.root(), x, y, w, h, rgb);
        client_.sync();
    }

    // The root window's pixels as B, G, R, X bytes, row after row.
    std::vector<uint8_t> pixels()
    {
        const std::vector<uint32_t> root = client_.readRoot(0, 0, width(), height());
        std::vector<uint8_t> out(root.size() * 4);
        for (size_t i = 0; i < root.size(); ++i) {
            out[i * 4] = uint8_t(root[i]);
            out[i * 4 + 1] = uint8_t(root[i] >> 8);
            out[i * 4 + 2] = uint8_t(root[i] >> 16);
            out[i * 4 + 3] = 0xff;
        }
        return out;
    }

    // The dummy server keeps no file of its screen: its pixels are copied into the framebuffer.
    void mirror()
    {
        if (outputs_ == 1)
            return;
        const std::vector<uint8_t> image = pixels();
        const auto fb = qzsim::drm::ctl::framebuffer("card0", "desktop");
        const int fd = open(fb.path.c_str(), O_RDWR);
        if (fd < 0)
            throw std::runtime_error("cannot open " + fb.path);
        void *mem = mmap(nullptr, fb.geometry.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mem == MAP_FAILED)
            throw std::runtime_error("cannot map " + fb.path);
        for (int row = 0; row < height(); ++row)
            memcpy(static_cast<uint8_t *>(mem) + size_t(row) * fb.geometry.pitch, &image[size_t(row) * width() * 4],
                   size_t(width()) * 4);
        munmap(mem, fb.geometry.size);
    }

private:
    static std::string fbdir() { return std::string(getenv("QZSIM_STATE")) + "/xvfb"; }
    static qzsim::x11::XServerOptions options(int outputs)
    {
        qzsim::x11::XServerOptions o;
        if (outputs == 1) {
            o.width = outputWidth;
            o.height = outputHeight;
            mkdir(fbdir().c_str(), 0755);
            o.fbdir = fbdir();
        } else {
            o.kind = qzsim::x11::XServerOptions::Kind::XorgDummy;
        }
        return o;
    }
    void arrange()
    {
        if (outputs_ == 2)
            server_.layout({{640, 480, 0, 0}, {640, 480, 640, 0}});
    }

    int outputs_;
    qzsim::x11::XServer server_;
    qzsim::x11::XClient client_;
};

} // namespace fbctest
