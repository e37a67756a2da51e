// What the capture tests share: the library's function table, one handle with its session, views
// of delivered DMA-BUFs, and the device's leak check.
#pragma once

#include "drmctl.h"
#include "frame.h"
#include "qzfbc_api.h"
#include "simctl.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace captest {

inline QZ_FBC_API_FUNCTION_LIST functions(uint32_t version = 0x10101)
{
    QZ_FBC_API_FUNCTION_LIST f{};
    f.version = version;
    EXPECT_EQ(qzFBCCreateInstance(&f), 0);
    return f;
}

struct SessionOptions {
    int32_t captureType = QZ_FBC_CAPTURE_TO_DRM;
    int32_t outputSelection = QZ_FBC_OUTPUT_SELECT_FIRST;
    uint32_t outputId = 0;
    int32_t cropX = -1, cropY = -1, cropWidth = 0, cropHeight = 0;
    uint32_t fps = 0;
};

// One handle; the destructor ends whatever the test left open.
class Capture {
public:
    QZ_FBC_API_FUNCTION_LIST fn = functions();
    QZFBC_SESSION_HANDLE *handle = nullptr;
    QZ_FBC_SETUP_PARAMS setup{};
    QZ_FBC_FRAME_INFO frame{};
    QZ_FBC_GRAB_FRAME_PARAMS grabbed{};

    ~Capture() { close(); }

    int32_t open()
    {
        QZ_FBC_CREATE_HANDLE_PARAMS p{0x10101};
        return fn.qzFBCCreateHandle(&handle, &p);
    }
    QZ_FBC_GET_STATUS_PARAMS status()
    {
        QZ_FBC_GET_STATUS_PARAMS p{};
        p.version = 0x10101;
        EXPECT_EQ(fn.qzFBCGetStatus(handle, &p), 0);
        return p;
    }
    int32_t session(const SessionOptions &o = {})
    {
        QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS p{};
        p.version = 0x10101;
        p.captureType = o.captureType;
        p.outputSelection = o.outputSelection;
        p.outputId = o.outputId;
        p.cropX = o.cropX;
        p.cropY = o.cropY;
        p.cropWidth = o.cropWidth;
        p.cropHeight = o.cropHeight;
        p.flags = 1;
        p.fps = o.fps;
        return fn.qzFBCCreateCaptureSession(handle, &p);
    }
    int32_t setUp(int32_t withDiffMap = 0, uint32_t factor = 0)
    {
        setup = {};
        setup.version = 0x10101;
        setup.withDiffMap = withDiffMap;
        setup.diffMapScalingFactor = factor;
        return fn.qzFBCSetUp(handle, &setup);
    }
    // One grab through the generic entry (or `entry`); the delivered descriptor is closed at the
    // next grab.
    int32_t grab(uint32_t flags = 0, uint32_t timeoutMs = 0, PQZFBCGRABFRAME entry = nullptr)
    {
        dropFrame();
        grabbed = {};
        grabbed.version = 0x10101;
        grabbed.grabFlags = flags;
        grabbed.frameInfo = &frame;
        grabbed.waitTimeoutMs = timeoutMs;
        grabbed.wantDirtyRects = 1;
        const int32_t r = (entry ? entry : fn.qzFBCGrabFrame)(handle, &grabbed);
        if (r == 0)
            fd_ = static_cast<int>(static_cast<int64_t>(grabbed.dmaBufFd));
        return r;
    }
    int fd() const { return fd_; }
    void dropFrame()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void endSession()
    {
        if (handle) {
            EXPECT_EQ(fn.qzFBCDestroyCaptureSession(handle, nullptr), 0);
        }
    }
    void close()
    {
        dropFrame();
        if (!handle)
            return;
        endSession();
        QZ_FBC_CREATE_HANDLE_PARAMS p{0x10101};
        EXPECT_EQ(fn.qzFBCDestroyHandle(handle, &p), 0);
        handle = nullptr;
    }

private:
    int fd_ = -1;
};

// A read-only view of a whole DMA-BUF.
class Mapped {
public:
    explicit Mapped(int fd)
    {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end > 0) {
            len_ = static_cast<size_t>(end);
            void *p = mmap(nullptr, len_, PROT_READ, MAP_SHARED, fd, 0);
            mem_ = p == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(p);
        }
    }
    ~Mapped()
    {
        if (mem_)
            munmap(const_cast<uint8_t *>(mem_), len_);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    const uint8_t *data() const { return mem_; }
    size_t size() const { return len_; }

private:
    const uint8_t *mem_ = nullptr;
    size_t len_ = 0;
};

// Pixels of the described framebuffer `name` of card0, as the DRM device holds them.
inline qzsim::drm::FrameGeometry geometry(const char *name)
{
    return qzsim::drm::ctl::framebuffer("card0", name).geometry;
}

// The first pixel of a rectangle of `frame` (rows of `pitch`, or the geometry's layout) that
// differs from `expect(x, y)` in its colour bytes; "" when all agree.
template <typename Pixel, typename Expect>
std::string firstDifference(unsigned width, unsigned height, Pixel pixel, Expect expect)
{
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            if ((pixel(x, y) & 0xffffff) != (expect(x, y) & 0xffffff))
                return "(" + std::to_string(x) + "," + std::to_string(y) +
                       "): " + std::to_string(pixel(x, y) & 0xffffff) +
                       " != " + std::to_string(expect(x, y) & 0xffffff);
    return "";
}

inline uint32_t rowPixel(const uint8_t *rows, size_t pitch, unsigned x, unsigned y)
{
    uint32_t v;
    std::memcpy(&v, rows + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4, sizeof v);
    return v;
}

// Every device file, handle, buffer and mapping of this process is gone (a page-flip thread left
// waiting for a vertical blank may take its time to drop its descriptor).
inline void expectNoDeviceLeak()
{
    qzsim_drm_counts c{};
    for (int i = 0; i < 100; ++i) {
        c = qzsim::drm::ctl::counts();
        if (c.files == 0 && c.handles == 0 && c.bos == 0 && c.cpu_mappings == 0 && c.va_mappings == 0 &&
            c.contexts == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(c.files, 0u) << qzsim::drm::ctl::report();
    EXPECT_EQ(c.handles, 0u);
    EXPECT_EQ(c.bos, 0u);
    EXPECT_EQ(c.cpu_mappings, 0u);
    EXPECT_EQ(c.va_mappings, 0u);
    EXPECT_EQ(c.contexts, 0u);
    EXPECT_EQ(c.faults, 0u);
}

// True when one of the library's syslog lines contains `part`.
inline bool syslogContains(const std::string &part)
{
    for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
        if (e.message.find(part) != std::string::npos)
            return true;
    return false;
}

// Each case ends with the leak check.
class DeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        cap.close();
        expectNoDeviceLeak();
    }
    Capture cap;
};

} // namespace captest
