// The 2D screen service: the device-level object through which capture and encode use the
// 2D engine on an open DRM descriptor.
#pragma once

#include <stdint.h>

#include "krt410d_2d.h"

#ifdef __cplusplus
extern "C" {
#endif

// Slots are composited from 0 up to the first empty one, so they have to be filled without gaps.
enum { KRT410D_WATERMARK_SLOTS = 48 };

struct krt410d_screen {
    int fd; // owned by the caller
    int log_level;
    // Both belong to the latest watermark composite and stay here after it returns; the next
    // composite or the close releases them.
    krt410d_buffer *src_desktop;
    krt410d_buffer *dst_desktop;
    krt410d_buffer *watermarks[KRT410D_WATERMARK_SLOTS];
    krt410d_cmdpool *pool;
};

QZFBC_EXPORT int krt410d_screen_init(krt410d_screen **screen, int fd);
QZFBC_EXPORT int krt410d_screen_close(krt410d_screen *screen);
// Returns 1 on success and 0 on failure, unlike the other int functions here, which report success
// as 0.
QZFBC_EXPORT int krt410d_init_cmdpool(krt410d_screen *screen);
// The caller keeps the dma-buf descriptor and releases the returned buffer.
QZFBC_EXPORT krt410d_buffer *krt410d_drm_buffer_from_fd(krt410d_screen *screen, int dmabuf, int width, int height,
                                                        int bpp);
QZFBC_EXPORT int krt410d_download_from_screen(krt410d_screen *screen, int dmabuf, int x, int y, int width, int height,
                                              int fb_width, int fb_height, int bpp, void *dst, int dst_row_bytes);
QZFBC_EXPORT int krt410d_draw_cursor_to_screen(krt410d_screen *screen, int dmabuf, int x, int y, int fb_width,
                                               int fb_height, int bpp);
QZFBC_EXPORT int krt410d_create_watermark_bo(krt410d_screen *screen, const void *rgba, int slot, int x, int y,
                                             int width, int height, int bpp);
QZFBC_EXPORT int krt410d_destroy_watermark_bo(krt410d_screen *screen);
// Returns 0 without writing *out_dmabuf when slot 0 is empty, so preset it to tell that case from
// an exported frame.
QZFBC_EXPORT int krt410d_watermark_composite(krt410d_screen *screen, int dmabuf, int x, int y, int width, int height,
                                             int pitch, int bpp, int *out_dmabuf);

#ifdef __cplusplus
}
#endif
