// The 2D screen service: command pool, frame import, region download, pointer mark,
// watermark slots and the watermark composite.
#include "krt410d_screen.h"
#include "qzfbc_env.h"
#include "qzfbc_log.h"

#include <xf86drm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Upper bound handed to each engine wait in this code: the region download, the pointer mark and
// the desktop dump.
constexpr int64_t kWaitMs = 100000;
// The mark starts two pixels left of and above the pointer, so x = 10 covers columns 8 to 11. With
// x below 2 it starts at x itself, so x = 1 covers columns 1 to 4.
constexpr int kMarkSize = 4;

struct Rect {
    int x, y, width, height;
};

// Clips r to [0, width) x [0, height); the offset moved is returned through dx, dy.
bool clipRect(Rect &r, int width, int height, int *dx = nullptr, int *dy = nullptr)
{
    // Edges are half-open. A rectangle at x = -3 with width 10, clipped to width 100, gets x0 = 0
    // and x1 = 7, which gives width 7 and dx = 3. The right and bottom edges are summed as long so
    // that a large position plus size does not overflow int.
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const long x1 = std::min<long>(static_cast<long>(r.x) + r.width, width);
    const long y1 = std::min<long>(static_cast<long>(r.y) + r.height, height);
    // This also catches a zero or negative size. On false, r, dx and dy are left as they were.
    if (x1 <= x0 || y1 <= y0)
        return false;
    if (dx)
        *dx = x0 - r.x;
    if (dy)
        *dy = y0 - r.y;
    // r is overwritten last because dx and dy are measured from its old origin.
    r = {x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
    return true;
}

// Debug dumps hold screen contents: private to the user, and never through a planted link.
FILE *openDump(const char *path, bool append)
{
    // Appending collects successive frames in one file; without it the file is emptied first. Mode
    // 0600 counts only when the open creates the file.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, append ? "ab" : "wb");
    // A successful fdopen takes over the descriptor and fclose later closes it, so only the
    // failure path closes it by hand.
    if (!f)
        close(fd);
    return f;
}

// Clearing the pointer makes a second call do nothing and leaves no stale address in the
// descriptor.
void unmapCpu(krt410d_buffer *b)
{
    if (b->cpu_map) {
        drm_krt410d_bo_unmap(b->cpu_map, b->layer_size);
        b->cpu_map = nullptr;
    }
}

// Builds a plain copy of the region at (x, y) in src. Fields not assigned here, among them any
// destination position, stay zero from the initialiser. The buffers are only borrowed, so they
// must outlive the job that uses them.
krt410d_copy_param copyRequest(krt410d_screen *screen, krt410d_buffer *src, krt410d_buffer *dst, int bpp, int x, int y,
                               int width, int height)
{
    krt410d_copy_param copy{};
    copy.pool = screen->pool;
    copy.src = src;
    copy.dst = dst;
    copy.bpp = bpp;
    copy.src_x = x;
    copy.src_y = y;
    copy.width = width;
    copy.height = height;
    copy.plane_mask = 0xffffffffu;
    copy.alu = KRT410D_GXcopy;
    return copy;
}

} // namespace

// Returns 1 on success and 0 on failure, unlike the 0 or -1 of its neighbours. The pool is
// attached to the screen only once everything has succeeded, so after a failure the screen holds
// no half-built pool and each exit frees what was made so far.
int krt410d_init_cmdpool(krt410d_screen *screen)
{
    if (!screen)
        return 0;
    auto *pool = static_cast<krt410d_cmdpool *>(calloc(1, sizeof(krt410d_cmdpool)));
    if (!pool) {
        qzfbc_log(LOG_ERR, "cmd struct malloc failed!");
        return 0;
    }
    uint32_t ctx = 0;
    drm_krt410d_vamgr *vamgr = nullptr;
    drm_krt410d_cs *cs = nullptr;
    const int ret = krt410d_setup_ctx(screen->fd, &ctx, &vamgr, &cs);
    if (ret != 0) {
        // A result below -1 is taken as a negative errno, so -12 prints the text for 12; a plain
        // -1 falls back to errno.
        qzfbc_log(LOG_ERR, "setup CTX failed, %s!", strerror(ret < -1 ? -ret : errno));
        free(pool);
        return 0;
    }
    drm_krt410d_cap_entry *caps = nullptr;
    uint32_t count = 0;
    const int qret = krt410d_query_db(screen->fd, &caps, &count);
    if (qret != 0) {
        qzfbc_log(LOG_ERR, "query db info failed, %s!", strerror(-qret));
        krt410d_destory_ctx(screen->fd, ctx, vamgr, cs);
        free(pool);
        return 0;
    }
    // One cluster is assumed when the kernel lists no cluster entry.
    int clusters = 1;
    bool engine = true;
    for (uint32_t i = 0; i < count; ++i) {
        // Only an explicit 2D entry with value 0 rejects the device; a list without that entry is
        // accepted.
        if (caps[i].type == KRT410D_CAP_2D && caps[i].value == 0) {
            qzfbc_log(LOG_ERR, "No G2D Device!");
            engine = false;
            break;
        }
        if (caps[i].type == KRT410D_CAP_NR_CLUSTERS)
            clusters = static_cast<int>(caps[i].value);
    }
    // The query hands over ownership of the array. It is freed before the checks so that both
    // outcomes release it.
    free(caps);
    if (!engine || clusters <= 0) {
        krt410d_destory_ctx(screen->fd, ctx, vamgr, cs);
        free(pool);
        return 0;
    }
    pool->fd = screen->fd;
    pool->ctx = ctx;
    pool->nr_clusters = clusters;
    // Same mapping as clusterSelector: 2, 4 and 8 clusters give 2, 3 and 4, and any other count,
    // such as 6, gives 1.
    pool->selector = clusters == 2 ? 2 : clusters == 4 ? 3 : clusters == 8 ? 4 : 1;
    pool->vamgr = vamgr;
    pool->cs = cs;
    screen->pool = pool;
    return 1;
}

// *out is written only on success. The descriptor is stored, not duplicated, so the caller must
// keep it open until the screen is closed.
int krt410d_screen_init(krt410d_screen **out, int fd)
{
    if (!out)
        return -1;
    auto *screen = static_cast<krt410d_screen *>(calloc(1, sizeof(krt410d_screen)));
    if (!screen)
        return -1;
    screen->fd = fd;
    if (!krt410d_init_cmdpool(screen)) {
        qzfbc_log(LOG_ERR, "krt410d_init_cmdpool failed");
        // The calloc left the pool and the watermark slots null, so closing at this stage skips
        // the context teardown.
        krt410d_screen_close(screen);
        return -1;
    }
    qzfbc::envIntIfSet("QZFBC_KRT410D_LOG_LEVEL", screen->log_level);
    // Composites append to this file, so a dump left by an earlier screen is removed to start
    // afresh.
    if (const char *dump = getenv("QZENC_DUMP_WATERMARK_DESKTOP_PATH"))
        unlink(dump);
    *out = screen;
    qzfbc_log(LOG_INFO, "krt410d_screen_init success");
    return 0;
}

// Buffers are released first, while the pool's context, VA manager and stream still exist; the
// screen itself goes last. A null screen also returns 0.
int krt410d_screen_close(krt410d_screen *screen)
{
    if (!screen)
        return 0;
    krt410d_destroy_watermark_bo(screen);
    krt410d_buffer_release(screen, &screen->src_desktop);
    krt410d_buffer_release(screen, &screen->dst_desktop);
    // The pool is null when its setup failed, and the free below accepts that.
    if (krt410d_cmdpool *pool = screen->pool)
        krt410d_destory_ctx(screen->fd, pool->ctx, pool->vamgr, pool->cs);
    free(screen->pool);
    free(screen);
    qzfbc_log(LOG_INFO, "krt410d_screen_close success");
    return 0;
}

// Wraps a dma-buf in a new descriptor that the caller must release; the dma-buf descriptor itself
// stays open and remains the caller's. Width and height are cut to 16 bits and bpp to 8, so
// dimensions must stay below 65536.
krt410d_buffer *krt410d_drm_buffer_from_fd(krt410d_screen *screen, int dmabuf, int width, int height, int bpp)
{
    if (!screen)
        return nullptr;
    if (dmabuf == -1) {
        qzfbc_log(LOG_ERR, "%s: ihandle = -1", "krt410d_drm_buffer_from_fd");
        return nullptr;
    }
    uint32_t handle = 0;
    // libdrm reports failure here through errno, hence the message uses errno and not ret.
    const int ret = drmPrimeFDToHandle(screen->fd, dmabuf, &handle);
    if (ret != 0) {
        qzfbc_log(LOG_ERR, "%s: Failed import bo, %s", "krt410d_drm_buffer_from_fd", strerror(errno));
        return nullptr;
    }
    krt410d_buffer *buf =
        krt410d_create_buffer(screen, handle, width & 0xffff, height & 0xffff, bpp & 0xff, KRT410D_DOMAIN_READBACK, 0);
    if (!buf)
        qzfbc_log(LOG_ERR, "%s: Failed bind bo info", "krt410d_drm_buffer_from_fd");
    return buf;
}

// The frame may be tiled, so the engine first copies the region into a linear temporary buffer,
// which the CPU then reads row by row. dst must have room for height rows spaced dst_row_bytes
// apart.
int krt410d_download_from_screen(krt410d_screen *screen, int dmabuf, int x, int y, int width, int height, int fb_width,
                                 int fb_height, int bpp, void *dst, int dst_row_bytes)
{
    if (!screen || !dst || dst_row_bytes < 0)
        return -1;
    krt410d_buffer *frame = krt410d_drm_buffer_from_fd(screen, dmabuf, fb_width, fb_height, bpp);
    if (!frame) {
        qzfbc_log(LOG_ERR, "krt410d_drm_buffer_from_fd failed");
        return -1;
    }
    krt410d_buffer *tmp =
        krt410d_create_buffer(screen, 0, width, height, bpp, KRT410D_DOMAIN_READBACK, KRT410D_FLAG_LINEAR);
    const uint8_t *rows = tmp ? static_cast<const uint8_t *>(krt410d_buffer_map(screen->fd, tmp)) : nullptr;
    int ret = -1;
    if (rows) {
        krt410d_copy_param copy = copyRequest(screen, frame, tmp, bpp, x, y, width, height);
        ret = krt410d_2d_copyarea(&copy);
        // Rows are read only once the engine is known to have written them.
        if (ret == 0 && krt410d_exa_wait_bo(screen, krt410d_buffer_handle(tmp), kWaitMs) != 0)
            ret = -1;
        if (ret == 0) {
            // Source and destination rows advance by their own strides, and the smaller one limits
            // the copy. With a pitch of 512, a 400-byte destination row gets 400 bytes; a 600-byte
            // row gets 512 and its last 88 stay untouched.
            const size_t rowBytes = std::min<size_t>(static_cast<size_t>(dst_row_bytes), tmp->pitch);
            for (int i = 0; i < height; ++i)
                memcpy(static_cast<uint8_t *>(dst) + static_cast<size_t>(i) * static_cast<size_t>(dst_row_bytes),
                       rows + static_cast<size_t>(i) * tmp->pitch, rowBytes);
        }
    }
    // blocks left in a stream that failed would point at the buffers released here
    if (ret != 0)
        drm_krt410d_cs_reset(screen->pool->cs);
    krt410d_buffer_release(screen, &tmp);
    krt410d_buffer_release(screen, &frame);
    return ret;
}

int krt410d_draw_cursor_to_screen(krt410d_screen *screen, int dmabuf, int x, int y, int fb_width, int fb_height,
                                  int bpp)
{
    if (!screen)
        return -1;
    qzfbc_log(LOG_ERR, "start mouse !");
    krt410d_buffer *frame = krt410d_drm_buffer_from_fd(screen, dmabuf, fb_width, fb_height, bpp);
    if (!frame) {
        qzfbc_log(LOG_ERR, "krt410d_drm_buffer_from_fd failed");
        return -1;
    }
    qzfbc_log(LOG_ERR, "start mouse end1!");
    // The mark is clipped to the frame: the engine writes wherever a rectangle points.
    Rect mark{x >= 2 ? x - 2 : x, y >= 2 ? y - 2 : y, kMarkSize, kMarkSize};
    // A mark wholly outside the frame queues nothing and still counts as success.
    int ret = 0;
    // At x = 1920 in a frame 1920 wide, the mark spans 1918 to 1921 and is clipped to two columns.
    if (clipRect(mark, fb_width, fb_height)) {
        krt410d_solid_param fill{};
        fill.pool = screen->pool;
        fill.buffer = frame;
        fill.bpp = bpp;
        fill.x = mark.x;
        fill.y = mark.y;
        fill.width = mark.width;
        fill.height = mark.height;
        fill.colour = 0;
        fill.plane_mask = 0xffffffffu;
        // AND with colour 0 yields 0 whatever the frame held, so each covered pixel is cleared in
        // all its bits.
        fill.alu = KRT410D_GXand;
        ret = krt410d_2d_fillrect(&fill);
        // The import's GPU mapping must outlive the job that writes through it.
        if (ret == 0)
            ret = krt410d_exa_wait_bo(screen, krt410d_buffer_handle(frame), kWaitMs);
        // The reset comes before the release below, so no queued block still refers to the frame.
        if (ret != 0)
            drm_krt410d_cs_reset(screen->pool->cs);
    }
    krt410d_buffer_release(screen, &frame);
    qzfbc_log(LOG_ERR, "start mouse end!");
    return ret == 0 ? 0 : -1;
}

// Uploads tightly packed 32-bit rows into a linear buffer and parks it in a slot for later
// composites. The position is not checked here and may be negative, since clipping happens when
// the mark is drawn.
int krt410d_create_watermark_bo(krt410d_screen *screen, const void *rgba, int slot, int x, int y, int width, int height,
                                int bpp)
{
    if (!screen || !rgba || slot < 0 || slot >= KRT410D_WATERMARK_SLOTS || width <= 0 || height <= 0)
        return -1;
    if (bpp != 32) // rows are 4 bytes a pixel
        return -1;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    if (const char *prefix = getenv("QZENC_DUMP_WATERMARK_PATH")) {
        char name[256];
        const int n = snprintf(name, sizeof(name), "%s_%d.rgba", prefix, slot);
        // snprintf returns the length it needed, so a name that would be cut short fails the call
        // instead of writing to a different path. A dump that cannot be opened is merely skipped.
        if (n < 0 || n >= static_cast<int>(sizeof(name)))
            return -1;
        if (FILE *f = openDump(name, false)) {
            fwrite(rgba, rowBytes, static_cast<size_t>(height), f);
            fclose(f);
        }
    }
    krt410d_buffer *buf =
        krt410d_create_buffer(screen, 0, width, height, bpp, 0, KRT410D_USAGE_SCANOUT | KRT410D_FLAG_LINEAR);
    if (!buf) {
        qzfbc_log(LOG_ERR, "krt410d_create_watermark_buffer failed");
        return -1;
    }
    auto *map = static_cast<uint8_t *>(krt410d_buffer_map(screen->fd, buf));
    if (!map) {
        qzfbc_log(LOG_ERR, "drm_krt410d_bo_mmap failed");
        krt410d_buffer_release(screen, &buf);
        return -1;
    }
    // Copied row by row because the buffer's pitch can exceed the source row, which is 400 bytes
    // for a width of 100.
    for (int i = 0; i < height; ++i)
        memcpy(map + static_cast<size_t>(i) * buf->pitch, static_cast<const uint8_t *>(rgba) + i * rowBytes, rowBytes);
    unmapCpu(buf);
    buf->x = x;
    buf->y = y;
    // Stored only after the pixels are in place; from here the screen owns the buffer.
    screen->watermarks[slot] = buf;
    qzfbc_log(LOG_INFO, "krt410d_create_watermark_bo [%d], width:%d, height:%d, xpos:%d, ypos:%d\n", slot, width,
              height, x, y);
    return 0;
}

// Returns the slot count in every case, null screen included, so the result says nothing about how
// many were released.
int krt410d_destroy_watermark_bo(krt410d_screen *screen)
{
    if (!screen)
        return KRT410D_WATERMARK_SLOTS;
    for (int i = 0; i < KRT410D_WATERMARK_SLOTS; ++i) {
        if (screen->watermarks[i]) {
            krt410d_buffer_release(screen, &screen->watermarks[i]);
            screen->watermarks[i] = nullptr;
            qzfbc_log(LOG_INFO, "krt410d_destroy_watermark_bo [%d]", i);
        }
    }
    return KRT410D_WATERMARK_SLOTS;
}

namespace {

// Called between the desktop copy and the watermarks, so the file shows the frame without marks.
// The wait is needed because the CPU reads what the engine writes.
int appendDesktopDump(krt410d_screen *screen, const char *path, krt410d_buffer *dst, int width, int height)
{
    if (krt410d_exa_wait_bo(screen, krt410d_buffer_handle(dst), kWaitMs) != 0)
        return -1;
    const auto *map = static_cast<const uint8_t *>(krt410d_buffer_map(screen->fd, dst));
    if (!map) {
        qzfbc_log(LOG_ERR, "krt410d_pixmap_bo_map dst_desktop_bo failed");
        return -1;
    }
    // A file that cannot be opened skips the dump without failing the composite. Rows are written
    // without their pitch padding, which relies on the linear layout chosen for dst when dumping
    // is on.
    if (FILE *f = openDump(path, true)) {
        for (int i = 0; i < height; ++i)
            fwrite(map + static_cast<size_t>(i) * dst->pitch, static_cast<size_t>(width) * 4, 1, f);
        fclose(f);
    }
    unmapCpu(dst);
    return 0;
}

int compositeWatermarks(krt410d_screen *screen, krt410d_buffer *dst, int bpp)
{
    krt410d_picture target{};
    target.format = KRT410D_PICT_a8r8g8b8;
    target.pitch = static_cast<int32_t>(dst->pitch);
    target.bpp = bpp;
    target.buffer = dst;
    // Stops at the first empty slot, so slots must be filled from 0 without gaps: with 0 and 2
    // set, only 0 is drawn. Later slots land on top of earlier ones.
    for (int slot = 0; slot < KRT410D_WATERMARK_SLOTS && screen->watermarks[slot]; ++slot) {
        krt410d_buffer *mark = screen->watermarks[slot];
        // Clipped to the frame copy; a watermark wholly outside it is dropped.
        Rect r{mark->x, mark->y, mark->width, mark->height};
        // The clipped-off part shifts the source origin: a mark 100 wide at x = -30 is drawn at
        // column 0, 70 wide, reading from its own column 30.
        int sx = 0, sy = 0;
        if (!clipRect(r, dst->width, dst->height, &sx, &sy))
            continue;
        krt410d_picture source{};
        source.format = KRT410D_PICT_a8r8g8b8;
        source.pitch = static_cast<int32_t>(mark->pitch);
        source.bpp = bpp;
        source.buffer = mark;
        krt410d_composite_param comp{};
        comp.pool = screen->pool;
        comp.op = KRT410D_OP_OVER;
        comp.width = r.width;
        comp.height = r.height;
        comp.src = &source;
        comp.src_x = sx;
        comp.src_y = sy;
        comp.dst = &target;
        comp.dst_x = r.x;
        comp.dst_y = r.y;
        // Marks already queued are not undone here; the caller resets the stream on failure.
        if (krt410d_2d_composite(&comp) != 0) {
            qzfbc_log(LOG_ERR, "krt410d_2d_composite failed");
            return -1;
        }
    }
    return 0;
}

} // namespace

// Copies the region into a fresh buffer, blends the marks there and exports it, so the marks are
// never drawn on the incoming frame. On success the two descriptors stay in the screen until the
// next call or the close.
int krt410d_watermark_composite(krt410d_screen *screen, int dmabuf, int x, int y, int width, int height, int pitch,
                                int bpp, int *out_dmabuf)
{
    if (!screen)
        return -1;
    krt410d_buffer_release(screen, &screen->src_desktop);
    krt410d_buffer_release(screen, &screen->dst_desktop);
    // With no mark in slot 0 the call succeeds but leaves *out_dmabuf untouched, so callers must
    // preset it to tell this case apart.
    if (!screen->watermarks[0]) {
        qzfbc_log(LOG_WARNING, "watermark_bo is null");
        return 0;
    }
    // Dumps and marks use 4 bytes a pixel.
    if (bpp != 32 || !out_dmabuf)
        return -1;
    // The destination does not own its handle, as whoever takes the exported frame closes it;
    // one that was never handed out is closed here.
    auto fail = [screen] {
        // The stream is reset first, so that no queued block points at the buffers released next.
        drm_krt410d_cs_reset(screen->pool->cs);
        krt410d_buffer_release(screen, &screen->src_desktop);
        if (screen->dst_desktop) {
            // Read before the release, because the descriptor may be gone afterwards.
            const uint32_t handle = krt410d_buffer_handle(screen->dst_desktop);
            krt410d_buffer_release(screen, &screen->dst_desktop);
            drm_krt410d_bo_free(screen->fd, handle);
        }
        return -1;
    };
    uint32_t handle = 0;
    if (drmPrimeFDToHandle(screen->fd, dmabuf, &handle) != 0) {
        qzfbc_log(LOG_ERR, "%s: Failed import bo, %s", "krt410d_watermark_composite", strerror(errno));
        return -1;
    }
    // The surface is described by its full row length and only the rows needed: pitch 7680 gives
    // 1920 columns, and y = 100 with height 980 gives 1080 rows.
    screen->src_desktop =
        krt410d_create_buffer(screen, handle, pitch / (bpp / 8), y + height, bpp, 0, KRT410D_USAGE_SCANOUT);
    if (!screen->src_desktop) {
        qzfbc_log(LOG_ERR, "krt410d_create_buffer src_desktop_bo failed");
        return fail();
    }
    const char *desktopDump = getenv("QZENC_DUMP_WATERMARK_DESKTOP_PATH");
    // Dumping forces a linear destination so that the CPU finds the rows in order.
    const uint32_t dstFlags = KRT410D_USAGE_SCANOUT | KRT410D_FLAG_NOT_OWNER | (desktopDump ? KRT410D_FLAG_LINEAR : 0);
    screen->dst_desktop = krt410d_create_buffer(screen, 0, width, height, bpp, 0, dstFlags);
    if (!screen->dst_desktop) {
        qzfbc_log(LOG_ERR, "krt410d_create_buffer dst_desktop_bo failed");
        return fail();
    }
    krt410d_copy_param copy = copyRequest(screen, screen->src_desktop, screen->dst_desktop, bpp, x, y, width, height);
    if (krt410d_2d_copyarea(&copy) != 0) {
        qzfbc_log(LOG_ERR, "krt410d_2d_copyarea failed");
        return fail();
    }
    if (desktopDump && appendDesktopDump(screen, desktopDump, screen->dst_desktop, width, height) != 0)
        return fail();
    if (compositeWatermarks(screen, screen->dst_desktop, bpp) != 0)
        return fail();
    // Queued copy and blend work is flushed before the frame is exported, so the receiver is not
    // handed a buffer whose commands still sit in the stream.
    if (krt410d_exa_flush_cmd(screen) != 0)
        return fail();
    int fd = -1;
    if (drmPrimeHandleToFD(screen->fd, krt410d_buffer_handle(screen->dst_desktop), 0, &fd) != 0) {
        qzfbc_log(LOG_ERR, "Failed to get PRIME fd[%d] from framebuffer handle: %s\n", fd, strerror(errno));
        return fail();
    }
    *out_dmabuf = fd;
    return 0;
}
