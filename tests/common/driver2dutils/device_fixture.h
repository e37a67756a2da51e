// A 2D service on the simulated device's card node, with the leak check every device test ends
// with: no handle, CPU or GPU mapping, context or fault left once the service is closed.
#pragma once

#include "drmctl.h"
#include "frame.h"
#include "krt410d_screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qztest {

namespace drmctl = qzsim::drm::ctl;

// One engine trace line split into its words: the operation, then key=value fields.
struct TraceOp {
    std::string kind;
    std::map<std::string, std::string> fields;
    const std::string &operator[](const std::string &k) const
    {
        static const std::string none;
        auto it = fields.find(k);
        return it == fields.end() ? none : it->second;
    }
};

inline std::vector<TraceOp> engineTrace()
{
    std::vector<TraceOp> out;
    for (const std::string &line : drmctl::trace()) {
        TraceOp op;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos)
                end = line.size();
            const std::string word = line.substr(pos, end - pos);
            const size_t eq = word.find('=');
            if (op.kind.empty() && eq == std::string::npos)
                op.kind = word;
            else if (eq != std::string::npos)
                op.fields[word.substr(0, eq)] = word.substr(eq + 1);
            pos = end + 1;
        }
        out.push_back(std::move(op));
    }
    return out;
}

// "@x,y" of a surface field such as "h3/7680/tiled@128,16".
inline std::pair<int, int> at(const std::string &surface)
{
    const size_t a = surface.find('@');
    const size_t comma = surface.find(',', a);
    return {std::stoi(surface.substr(a + 1, comma - a - 1)), std::stoi(surface.substr(comma + 1))};
}

// A mapped DMA-BUF frame with its geometry, read pixel by pixel (detiled).
class MappedFrame {
public:
    // Maps the whole buffer, which may be larger than the geometry's own size.
    MappedFrame(int fd, const qzsim::drm::FrameGeometry &g) : g_(g)
    {
        const off_t end = lseek(fd, 0, SEEK_END);
        length_ = end > 0 ? static_cast<size_t>(end) : g.size;
        void *p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) // a read-only export
            p = mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0);
        mem_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~MappedFrame()
    {
        if (mem_)
            munmap(mem_, length_);
    }
    MappedFrame(const MappedFrame &) = delete;
    MappedFrame &operator=(const MappedFrame &) = delete;
    bool ok() const { return mem_ != nullptr; }
    uint32_t pixel(unsigned x, unsigned y) const { return qzsim::drm::framePixel(mem_, g_, x, y); }
    uint8_t *data() const { return mem_; }

private:
    qzsim::drm::FrameGeometry g_;
    size_t length_ = 0;
    uint8_t *mem_ = nullptr;
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd_ = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << strerror(errno);
        if (startScreen_) {
            ASSERT_EQ(krt410d_screen_init(&screen_, fd_), 0);
        }
        drmctl::clearTrace();
    }
    void TearDown() override
    {
        krt410d_screen_close(screen_);
        screen_ = nullptr;
        const qzsim_drm_counts c = drmctl::counts();
        EXPECT_EQ(c.handles, 0u) << drmctl::report();
        EXPECT_EQ(c.bos, 0u) << drmctl::report();
        EXPECT_EQ(c.va_mappings, 0u) << drmctl::report();
        EXPECT_EQ(c.cpu_mappings, 0u) << drmctl::report();
        EXPECT_EQ(c.contexts, 0u) << drmctl::report();
        EXPECT_EQ(c.faults, expectedFaults_) << drmctl::report();
        if (fd_ >= 0)
            close(fd_);
        drmctl::inject("");
    }

    krt410d_buffer *newBuffer(int width, int height, uint32_t flags, int bpp = 32, uint32_t domain = 0)
    {
        return krt410d_create_buffer(screen_, 0, width, height, bpp, domain, flags);
    }
    void release(krt410d_buffer *&b) { krt410d_buffer_release(screen_, &b); }
    int flush() { return krt410d_exa_flush_cmd(screen_); }

    int fd_ = -1;
    krt410d_screen *screen_ = nullptr;
    bool startScreen_ = true;
    uint64_t expectedFaults_ = 0;
};

} // namespace qztest
