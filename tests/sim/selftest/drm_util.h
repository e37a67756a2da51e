// Small helpers of the DRM device's self-tests: device files, buffers through the private
// commands (with libdrm's transport), and command streams built word by word.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xf86drm.h>

#include "private_records.h"
#include "qz_unique_fd.h"

namespace drmtest {

// An owned descriptor that reads as its number, opened read-write from a path or adopted.
struct Fd : qz::UniqueFd {
    explicit Fd(const char *path) : qz::UniqueFd(::open(path, O_RDWR | O_CLOEXEC)) {}
    explicit Fd(int f) : qz::UniqueFd(f) {}
    operator int() const { return get(); }
};

// Negative errno of a private command, 0 on success (as libdrm reports it).
inline int command(int fd, unsigned index, void *rec, unsigned long size)
{
    return drmCommandWriteRead(fd, index, rec, size);
}

// The command records as the device reads them (the emulator's own layouts, pinned there).
using qzsim::drm::wire::CreateRec;
using qzsim::drm::wire::SubmitBo;
using qzsim::drm::wire::SubmitRec;
using qzsim::drm::wire::TilingRec;
using qzsim::drm::wire::VaRec;

inline uint32_t createBo(int fd, uint64_t size, uint32_t layout = 1)
{
    CreateRec r{size, 4096, 2, layout};
    EXPECT_EQ(command(fd, 1, &r, sizeof r), 0);
    return static_cast<uint32_t>(r.size);
}

inline int vaMap(int fd, uint32_t handle, uint64_t va, uint64_t size)
{
    VaRec r{handle, 1, 3, 0, va, 0, size};
    return command(fd, 6, &r, sizeof r);
}

inline int vaUnmap(int fd, uint32_t handle, uint64_t va, uint64_t size)
{
    VaRec r{handle, 2, 0, 0, va, 0, size};
    return command(fd, 6, &r, sizeof r);
}

inline void *cpuMap(int fd, uint32_t handle, size_t size)
{
    uint64_t rec = handle;
    if (command(fd, 2, &rec, sizeof rec) != 0)
        return nullptr;
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(rec));
    return p == MAP_FAILED ? nullptr : p;
}

inline uint32_t newContext(int fd)
{
    uint32_t rec[4] = {0, 0, 0, 0};
    EXPECT_EQ(command(fd, 4, rec, sizeof rec), 0);
    return rec[2];
}

// Command words: register writes, operations and block ends.
struct Stream {
    std::vector<uint32_t> words;
    Stream &reg(uint32_t r, uint32_t v)
    {
        words.push_back(0x40000000u | r);
        words.push_back(v);
        return *this;
    }
    Stream &op(uint32_t opcode, std::initializer_list<uint32_t> operands)
    {
        words.push_back(0x82000000u | opcode);
        words.insert(words.end(), operands);
        return *this;
    }
    Stream &end()
    {
        words.push_back(0x81000000u);
        return *this;
    }
};

inline int submit(int fd, uint32_t ctx, const Stream &s, const std::vector<SubmitBo> &bos)
{
    SubmitRec r{};
    r.ctx = ctx;
    r.engine = 3;
    r.fence = -1;
    r.bytes = static_cast<uint32_t>(s.words.size() * 4);
    r.boCount = static_cast<uint32_t>(bos.size());
    r.words = reinterpret_cast<uintptr_t>(s.words.data());
    r.bos = reinterpret_cast<uintptr_t>(bos.data());
    return command(fd, 5, &r, sizeof r);
}

} // namespace drmtest
