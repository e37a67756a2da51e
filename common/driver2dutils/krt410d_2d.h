// 2D engine operations: rectangle copy, solid fill, composite, flush and wait. Each operation
// emits blocks into the pool's command stream; nothing is submitted until a flush.
#pragma once

#include <stdint.h>

#include "krt410d_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copy, fill and composite requests each point at this pool, so blocks from separate calls gather
// in one stream until a flush sends them together. krt410d_init_cmdpool fills it from a single
// krt410d_setup_ctx call, so ctx, vamgr and cs are released as a set, while fd is still open.
typedef struct krt410d_cmdpool {
    int fd;
    uint32_t ctx;
    int nr_clusters;
    int selector;
    drm_krt410d_vamgr *vamgr;
    drm_krt410d_cs *cs;
} krt410d_cmdpool;

// X11 GX functions.
enum {
    // Each code is a truth table of source and destination bits: bit 0 is the result for 1,1, bit
    // 1 for 1,0, bit 2 for 0,1 and bit 3 for 0,0. AND is true just for 1,1, giving 1; copy is true
    // whenever the source is 1, giving 3.
    KRT410D_GXclear = 0,
    KRT410D_GXand = 1,
    KRT410D_GXcopy = 3,
    KRT410D_GXset = 15,
};

typedef struct krt410d_copy_param {
    krt410d_cmdpool *pool;
    krt410d_buffer *src;
    krt410d_buffer *dst;
    int32_t bpp;
    int32_t src_x, src_y;
    int32_t dst_x, dst_y;
    int32_t width, height;
    uint32_t plane_mask;
    int32_t alu;
} krt410d_copy_param;

typedef struct krt410d_solid_param {
    krt410d_cmdpool *pool;
    krt410d_buffer *buffer;
    int32_t bpp;
    int32_t x, y, width, height;
    uint32_t colour;
    uint32_t plane_mask;
    int32_t alu;
    uint8_t linear_clear;
} krt410d_solid_param;

// Pixel formats of pictures (X Render codes).
enum {
    // Bits per pixel sit in the top byte, then the channel order, then one hex digit of width for
    // alpha, red, green and blue: 0x10020565 is 16 bpp, no alpha, 5-6-5.
    KRT410D_PICT_a8 = 0x08018000,
    KRT410D_PICT_r5g6b5 = 0x10020565,
    KRT410D_PICT_a8r8g8b8 = 0x20028888,
    KRT410D_PICT_b5g6r5 = 0x10030565,
    KRT410D_PICT_x8r8g8b8 = 0x20020888,
    KRT410D_PICT_a4r4g4b4 = 0x10024444,
    KRT410D_PICT_a8b8g8r8 = 0x20038888,
    KRT410D_PICT_a1r5g5b5 = 0x10021555,
    KRT410D_PICT_x8b8g8r8 = 0x20030888,
    KRT410D_PICT_b8g8r8a8 = 0x20088888,
    KRT410D_PICT_b8g8r8x8 = 0x20080888,
};

// X Render operators.
enum {
    KRT410D_OP_CLEAR = 0,
    KRT410D_OP_SRC = 1,
    KRT410D_OP_DST = 2,
    KRT410D_OP_OVER = 3,
    KRT410D_OP_OVER_REVERSE = 4,
    KRT410D_OP_IN = 5,
    KRT410D_OP_IN_REVERSE = 6,
    KRT410D_OP_OUT = 7,
    KRT410D_OP_OUT_REVERSE = 8,
    KRT410D_OP_ATOP = 9,
    KRT410D_OP_ATOP_REVERSE = 10,
    KRT410D_OP_XOR = 11,
    KRT410D_OP_ADD = 12,
};

typedef struct krt410d_picture {
    uint32_t format;
    uint32_t constant;
    uint8_t is_constant;
    int32_t pitch;
    int32_t bpp;
    int32_t component_alpha;
    uint32_t unused;
    krt410d_buffer *buffer;
} krt410d_picture;

// One width and height serve source, mask and destination alike, so only the origins differ
// between them. A composite without a mask leaves mask null.
typedef struct krt410d_composite_param {
    krt410d_cmdpool *pool;
    int32_t op;
    int32_t width, height;
    krt410d_picture *src;
    int32_t src_x, src_y;
    krt410d_picture *mask;
    int32_t mask_x, mask_y;
    krt410d_picture *dst;
    int32_t dst_x, dst_y;
} krt410d_composite_param;

QZFBC_EXPORT int krt410d_alu_to_rop(int alu);
QZFBC_EXPORT int krt410d_2d_copyarea(krt410d_copy_param *param);
QZFBC_EXPORT int krt410d_2d_fillrect(krt410d_solid_param *param);
QZFBC_EXPORT int krt410d_2d_fillrect_linear_clear(krt410d_solid_param *param);
QZFBC_EXPORT int krt410d_2d_composite(krt410d_composite_param *param);
QZFBC_EXPORT int krt410d_exa_flush_cmd(krt410d_screen *screen);
QZFBC_EXPORT int krt410d_exa_wait_bo(krt410d_screen *screen, uint32_t handle, int64_t timeout_ms);

#ifdef __cplusplus
}
#endif
