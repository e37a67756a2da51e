// Kernel interface of the krt410d driver: the eight private DRM commands, their thin wrappers,
// the command stream and contexts. Every wrapper returns 0 or a negative errno.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qzfbc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Command indexes, relative to the driver's command base.
enum {
    // These numbers are the kernel ABI: changing one sends a different request to the driver. DRM
    // places driver commands from 0x40 on, so index 5 is issued as 0x45.
    DRM_KRT410D_CAPS = 0,
    DRM_KRT410D_BO_CREATE = 1,
    DRM_KRT410D_BO_MMAP_OFFSET = 2,
    DRM_KRT410D_BO_WAIT = 3,
    DRM_KRT410D_CTX = 4,
    DRM_KRT410D_SUBMIT = 5,
    DRM_KRT410D_GPU_VA = 6,
    DRM_KRT410D_TILING = 7,
};

enum {
    KRT410D_CAP_2D = 3,
    KRT410D_CAP_NR_CLUSTERS = 7,
};

enum { KRT410D_DOMAIN_DEFAULT = 2, KRT410D_DOMAIN_READBACK = 4 };
// Layouts count from 1 while the KRT410D_TILE_ modes of a buffer count from 0, so a value of one
// set must be translated before it is used as the other: linear is 1 here and 0 there.
enum { KRT410D_LAYOUT_LINEAR = 1, KRT410D_LAYOUT_TILED = 2 };
enum { KRT410D_ENGINE_2D = 3 };
enum { KRT410D_WAIT_FLAGS = 2 };
enum { KRT410D_CTX_CREATE = 0, KRT410D_CTX_FREE = 1 };
enum { KRT410D_VA_MAP = 1, KRT410D_VA_UNMAP = 2, KRT410D_VA_RESERVED = 3 };
enum { KRT410D_TILING_SET = 1, KRT410D_TILING_GET = 2 };
// Single bits that can be combined: 3 asks for both an input and an output fence.
enum { KRT410D_SUBMIT_IN_FENCE = 1u << 0, KRT410D_SUBMIT_OUT_FENCE = 1u << 1 };
enum { KRT410D_METADATA_MAX = 256, KRT410D_VA_RESERVED_MAX = 16 };

struct drm_krt410d_cap_entry {
    uint32_t type;
    uint32_t value;
};

// Pointers travel as 64-bit integers in these structures, and explicit reserved fields fill the
// gaps, so the layout is the same for 32-bit and 64-bit processes.
struct drm_krt410d_caps {
    uint32_t reserved;
    uint32_t count;   // in: capacity of the array; out: number of entries
    uint64_t entries; // struct drm_krt410d_cap_entry *, or 0
};

struct drm_krt410d_bo_create {
    // The kernel answers in the field that carried the request, so the size must be kept elsewhere
    // if it is needed after the call.
    uint64_t size; // out: the GEM handle in the low 32 bits
    uint64_t alignment;
    uint32_t domain;
    uint32_t layout;
};

// Both members share storage: the returned offset overwrites the handle, so the handle has to be
// set again before the structure is reused.
struct drm_krt410d_bo_mmap_offset {
    union {
        uint32_t handle; // in
        uint64_t offset; // out
    };
};

struct drm_krt410d_wait_idle {
    uint32_t handle;
    uint32_t flags;
    // Being absolute, the deadline does not move when an interrupted call is repeated; a relative
    // timeout must first be added to the current monotonic time.
    uint64_t deadline_ns; // absolute, CLOCK_MONOTONIC
};

struct drm_krt410d_ctx {
    uint32_t op;
    uint32_t reserved0;
    uint32_t id;
    uint32_t reserved1;
};

struct drm_krt410d_submit_bo {
    uint32_t handle;
    uint32_t write;
};

struct drm_krt410d_submit {
    uint32_t ctx;
    uint32_t engine;
    uint32_t reserved0;
    uint32_t flags;
    // The structure has just this one fence field, whichever of the two fence flags is set.
    int32_t fence_fd;
    uint32_t cmd_bytes;
    uint32_t nr_bos;
    uint32_t reserved1;
    uint64_t cmds; // uint32_t *
    uint64_t bos;  // struct drm_krt410d_submit_bo *
    uint32_t reserved2[6];
};

struct drm_krt410d_va_range {
    uint64_t start;
    uint64_t size;
};

struct drm_krt410d_gpu_va {
    uint32_t handle;
    uint32_t op;
    uint32_t flags;
    uint32_t reserved;
    uint64_t va; // op 3: struct drm_krt410d_va_range *
    uint64_t offset;
    uint64_t size; // op 3: in capacity, out count
};

// The fixed members come to 288 bytes, a multiple of 8, with the last reserved word closing what
// would otherwise be implicit padding after the data array.
struct drm_krt410d_tiling {
    uint32_t handle;
    uint32_t op;
    uint64_t tiling;
    uint64_t reserved0;
    uint32_t data_len;
    uint8_t data[KRT410D_METADATA_MAX];
    uint32_t reserved1;
};

// Tiling word: tile-status offset in 256-byte units, tile mode, compression, tile-status format.
#define KRT410D_TILING_TS_OFFSET(w) ((uint32_t)((w)&0xffffffffu))
// The argument must be a 64-bit value, because shifting a 32-bit one by 32 or more is undefined in
// C.
#define KRT410D_TILING_MODE(w) ((uint32_t)(((w) >> 32) & 0x7u))
#define KRT410D_TILING_COMPRESSED(w) ((uint32_t)(((w) >> 35) & 0x1u))
#define KRT410D_TILING_TS_FORMAT(w) ((uint32_t)(((w) >> 36) & 0xfu))
// An offset of 0x10000 bytes is 0x100 units; with mode 1, compression 1 and format 2 the word is
// 0x2900000100. Values wider than their field are cut off silently, so the byte offset must be a
// multiple of 256 and below 2^40.
#define KRT410D_TILING_WORD(ts_units, mode, compressed, format)                                                        \
    ((uint64_t)(uint32_t)(ts_units) | ((uint64_t)((mode)&0x7u) << 32) | ((uint64_t)((compressed)&0x1u) << 35) |        \
     ((uint64_t)((format)&0xfu) << 36))

typedef struct drm_krt410d_vamgr drm_krt410d_vamgr;

QZFBC_EXPORT int drm_krt410d_bo_new(int fd, uint32_t domain, uint32_t layout, uint64_t size, uint64_t alignment,
                                    uint32_t *handle);
QZFBC_EXPORT int drm_krt410d_bo_set_metadata(int fd, struct drm_krt410d_tiling *metadata);
QZFBC_EXPORT int drm_krt410d_bo_get_metadata(int fd, struct drm_krt410d_tiling *metadata);
QZFBC_EXPORT void *drm_krt410d_bo_mmap(int fd, uint32_t handle, uint64_t length);
QZFBC_EXPORT int drm_krt410d_bo_unmap(void *address, uint64_t length);
QZFBC_EXPORT int drm_krt410d_bo_free(int fd, uint32_t handle);
QZFBC_EXPORT int drm_krt410d_bo_va_map(int fd, drm_krt410d_vamgr *vamgr, uint32_t handle, uint64_t *address,
                                       uint64_t size, uint64_t alignment, uint64_t offset, int flag);
QZFBC_EXPORT int drm_krt410d_bo_va_unmap(int fd, uint32_t handle, uint64_t address, uint64_t size);
QZFBC_EXPORT int drm_krt410d_bo_wait_ns(int fd, uint32_t handle, int64_t timeout_ns);
QZFBC_EXPORT int drm_krt410d_bo_wait(int fd, uint32_t handle, int64_t timeout_ms);
QZFBC_EXPORT int drm_krt410d_ctx_new(int fd, uint32_t *id);
QZFBC_EXPORT int drm_krt410d_ctx_free(int fd, uint32_t id);
// Command 6 operation 3: fills up to capacity ranges, writes the kernel's count.
QZFBC_EXPORT int drm_krt410d_va_reserved(int fd, struct drm_krt410d_va_range *ranges, uint32_t capacity,
                                         uint32_t *count);
// A VA manager (krt410d_vamgr.h) around the ranges the kernel reserves.
QZFBC_EXPORT int drm_krt410d_vamgr_init(int fd, drm_krt410d_vamgr **vamgr);

// Command stream.
enum { DRM_KRT410D_CS_BYTES = 4096, DRM_KRT410D_CS_BOS = 128 };

// The command array holds 1024 words, room for four blocks of kBlockBytes. Buffers the blocks
// refer to are listed beside them in bos, and both travel in one submit.
typedef struct drm_krt410d_cs {
    int fd;
    int error;
    struct drm_krt410d_submit_bo *bos;
    uint32_t nr_bos;
    uint32_t max_bos;
    // Counted in bytes although cmds is indexed in words: one register write is two words, so it
    // takes 8 bytes.
    uint32_t used; // bytes
    uint32_t cmds[DRM_KRT410D_CS_BYTES / 4];
} drm_krt410d_cs;

QZFBC_EXPORT drm_krt410d_cs *drm_krt410d_cs_create(int fd);
QZFBC_EXPORT void drm_krt410d_cs_destroy(drm_krt410d_cs *cs);
// Opens a block: the returned pointer is where a Words object starts writing, and the position it
// has reached goes to drm_krt410d_cs_end to close the block.
QZFBC_EXPORT void *drm_krt410d_cs_ptr(drm_krt410d_cs *cs, uint32_t ctx, uint32_t bytes);
QZFBC_EXPORT int drm_krt410d_cs_end(drm_krt410d_cs *cs, void *end);
QZFBC_EXPORT int drm_krt410d_cs_acc(drm_krt410d_cs *cs, uint32_t handle, int write);
// Callers use this after a failed operation, before they release buffers, so that no pending block
// still names them.
QZFBC_EXPORT void drm_krt410d_cs_reset(drm_krt410d_cs *cs);
QZFBC_EXPORT int drm_krt410d_cs_submit_ex(drm_krt410d_cs *cs, uint32_t ctx, uint32_t engine, uint32_t reserved,
                                          int in_fence, int *out_fence, uint32_t flags);
QZFBC_EXPORT int drm_krt410d_cs_submit(drm_krt410d_cs *cs, uint32_t ctx);

// Context, VA manager and stream of one 2D service.
QZFBC_EXPORT int krt410d_setup_ctx(int fd, uint32_t *ctx, drm_krt410d_vamgr **vamgr, drm_krt410d_cs **cs);
QZFBC_EXPORT void krt410d_destory_ctx(int fd, uint32_t ctx, drm_krt410d_vamgr *vamgr, drm_krt410d_cs *cs);
// The caller frees *entries.
QZFBC_EXPORT int krt410d_query_db(int fd, struct drm_krt410d_cap_entry **entries, uint32_t *count);

#ifdef __cplusplus
}
#endif
