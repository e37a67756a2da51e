// 2D surfaces over buffer objects of the krt410d driver: sizing, creation or import, GPU and
// CPU mappings, reference counting.
#pragma once

#include <stdint.h>

#include "krt410d_drm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct krt410d_screen krt410d_screen;

// Shared by every descriptor of one buffer object in one DRM file.
typedef struct krt410d_bo_handle {
    uint32_t refcount;
    uint32_t handle;
} krt410d_bo_handle;

typedef struct krt410d_buffer {
    uint32_t owner;
    uint32_t refcount;
    int32_t x, y;
    int32_t width, height;
    krt410d_bo_handle *bo;
    uint32_t pitch;
    uint64_t layer_size;
    uint64_t gpu_va;
    uint64_t alignment;
    void *cpu_map;
    uint64_t ts_offset;
    uint32_t ts_size;
    uint32_t ts_format;
    uint32_t compressed;
    uint32_t tile_mode;
    uint32_t ts_valid;
    struct drm_krt410d_tiling metadata; // its handle field names the GEM handle
} krt410d_buffer;

// Creation flags: the low 16 bits are a usage kind.
enum {
    KRT410D_USAGE_MASK = 0xffff,
    KRT410D_USAGE_SCANOUT = 2,
    KRT410D_USAGE_READBACK = 4,
    KRT410D_FLAG_NOT_OWNER = 0x1000000,
    KRT410D_FLAG_LINEAR = 0x4000000,
    KRT410D_FLAG_NO_HANDLE_RECORD = 0x8000000,
};

enum { KRT410D_TILE_LINEAR = 0, KRT410D_TILE_TILED = 1 };

QZFBC_EXPORT krt410d_buffer *krt410d_create_buffer(krt410d_screen *screen, uint32_t handle, int width, int height,
                                                   int bpp, uint32_t domain, uint32_t flags);
QZFBC_EXPORT int krt410d_bo_init(krt410d_screen *screen, krt410d_buffer *buffer, uint32_t handle, int bpp,
                                 uint32_t domain, uint32_t flags);
QZFBC_EXPORT void krt410d_bo_destory(krt410d_screen *screen, krt410d_buffer *buffer);
QZFBC_EXPORT void krt410d_buffer_release(krt410d_screen *screen, krt410d_buffer **buffer);
QZFBC_EXPORT void *krt410d_buffer_map(int fd, krt410d_buffer *buffer);
QZFBC_EXPORT int krt410d_clear_buffer(krt410d_screen *screen, krt410d_buffer *buffer, uint64_t offset, uint64_t size);

// The GEM handle a descriptor stands for.
static inline uint32_t krt410d_buffer_handle(const krt410d_buffer *buffer)
{
    return buffer->bo ? buffer->bo->handle : buffer->metadata.handle;
}

#ifdef __cplusplus
}
#endif
