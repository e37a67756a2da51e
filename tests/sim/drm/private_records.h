// Records of the board's eight private DRM commands, as the kernel driver reads them (little
// endian, fixed offsets). The emulator's own copy: it must not share the library's definitions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzsim::drm::wire {

enum Command : unsigned { Caps = 0, CreateBo, MmapOffset, WaitIdle, Context, Submit, GpuVa, Tiling, Count };

struct CapsRec {
    uint32_t reserved, count;
    uint64_t entries; // {u32 type, u32 value}[]
};
struct CreateRec {
    uint64_t size; // out: handle in the low 32 bits
    uint64_t alignment;
    uint32_t domain, layout;
};
struct MmapRec {
    uint64_t handleOrOffset; // in: u32 handle; out: u64 offset
};
struct WaitRec {
    uint32_t handle, flags;
    uint64_t deadline;
};
struct ContextRec {
    uint32_t op, reserved0, id, reserved1;
};
struct SubmitRec {
    uint32_t ctx, engine, reserved0, flags;
    int32_t fence;
    uint32_t bytes, boCount, reserved1;
    uint64_t words, bos;
    uint64_t reserved2[3];
};
struct SubmitBo {
    uint32_t handle, write;
};
struct VaRec {
    uint32_t handle, op, flags, reserved;
    uint64_t va, offset, size;
};
struct VaRange {
    uint64_t start, size;
};
struct TilingRec {
    uint32_t handle, op;
    uint64_t word, reserved;
    uint32_t length;
    uint8_t data[256];
    uint32_t reserved2;
};

static_assert(sizeof(CapsRec) == 16 && sizeof(CreateRec) == 24 && sizeof(MmapRec) == 8 && sizeof(WaitRec) == 16);
static_assert(sizeof(ContextRec) == 16 && sizeof(SubmitRec) == 72 && sizeof(VaRec) == 40 && sizeof(TilingRec) == 288);
static_assert(offsetof(SubmitRec, words) == 32 && offsetof(SubmitRec, bos) == 40 && offsetof(TilingRec, data) == 28);

// Record size and ioctl direction of each command: read-write, except the write-only wait.
struct CommandShape {
    unsigned size;
    bool readBack;
};
constexpr CommandShape kShapes[Count] = {{16, true}, {24, true}, {8, true},  {16, false},
                                         {16, true}, {72, true}, {40, true}, {288, true}};

} // namespace qzsim::drm::wire
