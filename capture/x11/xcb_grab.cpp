// The xcb grab: the captured rectangle of the root window is copied into a staging pixmap, read
// back through an MIT-SHM segment and exported through DRI3. Extensions the server lacks are
// never requested: such a request would close the connection.
#include "capture/x11/x_backends.h"

#include "capture/x11/x_common.h"
#include "qzfbc_log.h"

#include <xcb/dri3.h>
#include <xcb/shm.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Frees an xcb reply at the end of its scope; &free has to be given at construction because the
// deleter is a function pointer.
template <class T>
using Reply = std::unique_ptr<T, decltype(&free)>;

// Fits the crop rectangle, given relative to the output, into the output. A negative origin or an
// empty size selects the whole output. On a 1920x1080 output, x 1800 with width 400 is cut to
// width 120. An x of 2000 becomes 1920 with width 0, which xcbGrabSetup then rejects.
void clampCrop(XcbGrab *g)
{
    const int32_t w = g->crtcWidth, h = g->crtcHeight;
    if (g->cropX < 0 || g->cropY < 0 || g->cropWidth <= 0 || g->cropHeight <= 0) {
        g->cropX = g->cropY = 0;
        g->cropWidth = w;
        g->cropHeight = h;
        return;
    }
    g->cropX = std::min(g->cropX, w);
    g->cropY = std::min(g->cropY, h);
    g->cropWidth = std::min(g->cropWidth, w - g->cropX);
    g->cropHeight = std::min(g->cropHeight, h - g->cropY);
}

// Picks the output by index if outputIndex is 0 or more, otherwise by name, and copies its
// rectangle into the grab. An index past the end, an unknown name or a null name gives false, and
// the caller falls back to the root window.
bool findOutput(XcbGrab *g, int outputIndex, const char *outputName)
{
    std::vector<qzx::RandrOutput> outputs;
    if (!qzx::randrOutputs(g->connection, g->root, &outputs))
        return false;
    qzfbc_log(LOG_INFO, "X outputs count %zu", outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        const qzx::RandrOutput &o = outputs[i];
        const bool match =
            outputIndex >= 0 ? i == static_cast<size_t>(outputIndex) : outputName && o.name == outputName;
        if (!match)
            continue;
        qzfbc_log(LOG_INFO, "crtc id 0x%x, name %s", o.crtc, o.entry.name);
        g->crtcX = static_cast<int32_t>(o.entry.x);
        g->crtcY = static_cast<int32_t>(o.entry.y);
        g->crtcWidth = static_cast<int32_t>(o.entry.width);
        g->crtcHeight = static_cast<int32_t>(o.entry.height);
        g->width = o.entry.width;
        g->height = o.entry.height;
        g->bpp = 32;
        // Bytes per row at 4 bytes a pixel: 1920 pixels give 7680.
        g->pitch = o.entry.width * 4;
        qzfbc_log(LOG_INFO, "X crtc rect %d,%d %dx%d", g->crtcX, g->crtcY, g->crtcWidth, g->crtcHeight);
        return true;
    }
    return false;
}

// Creates a shared memory segment and attaches it to this process and to the X server. It reports
// no result: success shows as a nonzero shmSeg. Each failure path undoes the earlier steps, so the
// caller can switch to its own buffer.
void attachSegment(XcbGrab *g, size_t bytes)
{
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(g->connection, xcb_shm_query_version(g->connection), nullptr), &free);
    if (!v) {
        qzfbc_log(LOG_ERR, "xcb_shm_query_version_reply fail");
        return;
    }
    // Only this user may read the desktop's pixels.
    g->shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (g->shmId < 0) {
        qzfbc_log(LOG_ERR, "shmget fail: %m");
        return;
    }
    void *addr = shmat(g->shmId, nullptr, 0);
    // shmat signals failure with the address -1, not with null.
    if (addr == reinterpret_cast<void *>(-1)) {
        qzfbc_log(LOG_ERR, "shmat fail: %m");
        shmctl(g->shmId, IPC_RMID, nullptr);
        g->shmId = -1;
        return;
    }
    g->shmAddr = static_cast<uint8_t *>(addr);
    g->shmSeg = xcb_generate_id(g->connection);
    // The checked form waits for the server's answer. That catches a server that cannot reach the
    // segment, such as one on another machine, and it ensures the server has attached before the
    // id is removed below.
    xcb_generic_error_t *e =
        xcb_request_check(g->connection, xcb_shm_attach_checked(g->connection, g->shmSeg, g->shmId, 0));
    if (e) {
        qzfbc_log(LOG_ERR, "xcb_shm_attach fail: %d", e->error_code);
        free(e);
        g->shmSeg = 0;
        shmdt(addr);
        g->shmAddr = nullptr;
        shmctl(g->shmId, IPC_RMID, nullptr);
        g->shmId = -1;
        return;
    }
    // Both sides are attached (or the server refused): nothing needs the id any longer, and the
    // segment goes away with the last detach, even after a crash.
    shmctl(g->shmId, IPC_RMID, nullptr);
    qzfbc_log(LOG_INFO, "shmid: 0x%x, shmaddr %p", g->shmId, addr);
}

// Without MIT-SHM the pixmap is read with a plain GetImage into the grab's own buffer.
void readPlain(XcbGrab *g)
{
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(g->connection,
                            xcb_get_image(g->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, g->pixmap, 0, 0,
                                          static_cast<uint16_t>(g->cropWidth), static_cast<uint16_t>(g->cropHeight),
                                          ~0u),
                            nullptr),
        &free);
    if (!img)
        return;
    // The smaller of the two sizes is copied, so neither the reply is read nor the buffer written
    // past its end.
    const size_t n = std::min<size_t>(static_cast<size_t>(xcb_get_image_data_length(img.get())), g->ownFrame.size());
    std::memcpy(g->ownFrame.data(), xcb_get_image_data(img.get()), n);
}

// Asks the server for a file descriptor to the staging pixmap's buffer and notes the row stride in
// exportPitch. On success the descriptor belongs to the caller, who has to close it; on failure
// the result is -1.
int exportPixmap(XcbGrab *g)
{
    Reply<xcb_dri3_buffer_from_pixmap_reply_t> r(
        xcb_dri3_buffer_from_pixmap_reply(g->connection, xcb_dri3_buffer_from_pixmap(g->connection, g->pixmap),
                                          nullptr),
        &free);
    if (!r) {
        qzfbc_log(LOG_ERR, "xcb_dri3_buffer_from_pixmap_reply: reply is NULL");
        return -1;
    }
    int *fds = xcb_dri3_buffer_from_pixmap_reply_fds(g->connection, r.get());
    // Exactly one descriptor is expected. Any received ones are closed here, because freeing the
    // reply does not close them and each call would leak some.
    if (r->nfd != 1) {
        qzfbc_log(LOG_ERR, "xcb_dri3_buffer_from_pixmap_reply: nfd zero");
        for (int i = 0; i < r->nfd; ++i)
            close(fds[i]);
        return -1;
    }
    // Keeps the descriptor from being inherited by programs the process starts with exec.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    g->exportPitch = r->stride;
    return fds[0];
}

// Steps through the screens to the one with the given number, the number xcb_connect read from the
// display name. Returns null if there is no such screen. The result points into the connection's
// setup data and must not be freed.
xcb_screen_t *_selectScreen(const xcb_setup_t *setup, int screen)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it))
        if (i == screen)
            return it.data;
    return nullptr;
}

} // namespace

// Prepares for xcbGrabFrame: connection, output rectangle, crop, staging pixmap and a buffer for
// the pixels. Returns 0, or -1 when there is no usable connection or the crop ends up empty.
int xcbGrabSetup(XcbGrab *g, int outputIndex, const char *outputName, int cropX, int cropY, int cropWidth,
                 int cropHeight)
{
    qzfbc_log(LOG_INFO, "%s %d. %d %d %dx%d", "xcbGrabSetup", 187, cropX, cropY, cropWidth, cropHeight);
    g->cropX = cropX;
    g->cropY = cropY;
    g->cropWidth = cropWidth;
    g->cropHeight = cropHeight;
    if (!g->connection) {
        g->connection = xcb_connect(nullptr, &g->screen);
        const xcb_setup_t *setup = xcb_connection_has_error(g->connection) ? nullptr : xcb_get_setup(g->connection);
        if (!setup)
            qzfbc_log(LOG_ERR, "xcb_get_setup fail");
        xcb_screen_t *scr = setup ? _selectScreen(setup, g->screen) : nullptr;
        if (!scr) {
            qzfbc_log(LOG_ERR, "_selectScreen fail");
            return -1;
        }
        g->root = scr->root;
    }
    Reply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(g->connection, xcb_get_geometry(g->connection, g->root), nullptr), &free);
    if (!geo) {
        qzfbc_log(LOG_ERR, "xcb_get_geometry fail");
        return -1;
    }
    // The root size is remembered here and compared by xcbGrabCheck to notice a change of
    // resolution.
    g->rootWidth = geo->width;
    g->rootHeight = geo->height;
    qzfbc_log(LOG_INFO, "X root window: xid 0x%d, depth %d, size %dx%d", static_cast<int>(g->root), geo->depth,
              geo->width, geo->height);
    if (!findOutput(g, outputIndex, outputName)) {
        // No RandR output: the root window stands for the output.
        g->crtcX = g->crtcY = 0;
        g->crtcWidth = geo->width;
        g->crtcHeight = geo->height;
        g->width = geo->width;
        g->height = geo->height;
        g->pitch = g->width * 4;
    }
    // Has to follow the choice of the output, whose size is the limit for the crop.
    clampCrop(g);
    if (g->cropWidth <= 0 || g->cropHeight <= 0) {
        qzfbc_log(LOG_ERR, "xcbGrabSetup: nothing to capture");
        return -1;
    }
    qzfbc_log(LOG_INFO, "staging buffer size: %dx%d", g->cropWidth, g->cropHeight);
    g->hasShm = qzx::hasExtension(g->connection, &xcb_shm_id);
    g->hasDri3 = qzx::hasExtension(g->connection, &xcb_dri3_id);

    g->pixmap = xcb_generate_id(g->connection);
    // CopyArea requires source and target to have the same depth, so the pixmap takes the root
    // window's.
    xcb_create_pixmap(g->connection, geo->depth, g->pixmap, g->root, static_cast<uint16_t>(g->cropWidth),
                      static_cast<uint16_t>(g->cropHeight));
    g->gc = xcb_generate_id(g->connection);
    // By default a graphics context clips by child windows, so a copy from the root would leave
    // out the areas that application windows cover. This mode includes them.
    const uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_create_gc(g->connection, g->gc, g->pixmap, XCB_GC_SUBWINDOW_MODE, &mode);
    // Widened to size_t before multiplying, so large sizes do not overflow int. A 1920x1080 crop
    // needs 8294400 bytes.
    const size_t bytes = static_cast<size_t>(g->cropWidth) * static_cast<size_t>(g->cropHeight) * 4;
    if (g->hasShm)
        attachSegment(g, bytes);
    else
        qzfbc_log(LOG_ERR, "X server has no MIT-SHM: frames are read with GetImage");
    // Reached both without the extension and after a failed attach. shmAddr then points into
    // ownFrame, so the frame's reader finds the pixels in the same place either way;
    // xcbGrabRelease tells the two cases apart by shmSeg.
    if (!g->shmSeg) {
        g->ownFrame.assign(bytes, 0);
        g->shmAddr = g->ownFrame.data();
    }
    xcb_flush(g->connection);
    return 0;
}

// Copies the current picture into the staging pixmap, then reads it back if readBack is set and
// exports it if DRI3 is present. The server handles one connection's requests in order, so both
// see the new copy. frame points at the grab's own buffer, which the next readback overwrites.
int xcbGrabFrame(XcbGrab *g, uint8_t **frame, int *dmaBufFd)
{
    *dmaBufFd = -1;
    *frame = g->shmAddr;
    g->exportPitch = 0;
    if (!g->connection || !g->pixmap)
        return -1;
    // The crop is relative to the output and the copy is in root coordinates, so the two offsets
    // add up: an output at x 1920 with a crop at 100 is read from 2020.
    xcb_copy_area(g->connection, g->root, g->pixmap, g->gc, static_cast<int16_t>(g->crtcX + g->cropX),
                  static_cast<int16_t>(g->crtcY + g->cropY), 0, 0, static_cast<uint16_t>(g->cropWidth),
                  static_cast<uint16_t>(g->cropHeight));
    if (g->readBack) {
        if (g->shmSeg) {
            // The reply carries no pixels. Waiting for it matters because it arrives after the
            // server has filled the segment; without the wait, the caller could read a
            // half-written frame.
            Reply<xcb_shm_get_image_reply_t> r(
                xcb_shm_get_image_reply(g->connection,
                                        xcb_shm_get_image(g->connection, g->pixmap, 0, 0,
                                                          static_cast<uint16_t>(g->cropWidth),
                                                          static_cast<uint16_t>(g->cropHeight), ~0u,
                                                          XCB_IMAGE_FORMAT_Z_PIXMAP, g->shmSeg, 0),
                                        nullptr),
                &free);
        } else {
            readPlain(g);
        }
    }
    if (g->hasDri3)
        *dmaBufFd = exportPixmap(g);
    xcb_flush(g->connection);
    return xcb_connection_has_error(g->connection) ? -1 : 0;
}

// Returns 1 when the grab has to be set up again: no connection, no answer, or a root size
// different from the one seen at setup. The stored size is left as it is, so a change keeps being
// reported until the next setup.
int xcbGrabCheck(XcbGrab *g)
{
    if (!g->connection)
        return 1;
    xcb_screen_t *scr = qzx::screenOf(g->connection, g->screen);
    // The size is asked from the server, because the screen data held by the connection dates from
    // when it was opened.
    Reply<xcb_get_geometry_reply_t> geo(
        scr ? xcb_get_geometry_reply(g->connection, xcb_get_geometry(g->connection, scr->root), nullptr) : nullptr,
        &free);
    if (scr)
        g->root = scr->root;
    const uint32_t w = geo ? geo->width : 0, h = geo ? geo->height : 0;
    if (geo && w == g->rootWidth && h == g->rootHeight)
        return 0;
    qzfbc_log(LOG_WARNING, "X res changed: %dx%d -> %dx%d", g->rootWidth, g->rootHeight, w, h);
    return 1;
}

// Frees the server's objects while the connection works, then the local mapping and the
// connection. The structure is reset at the end, so stale ids cannot be used again.
int xcbGrabRelease(XcbGrab *g)
{
    if (g->connection && !xcb_connection_has_error(g->connection)) {
        if (g->shmSeg)
            xcb_shm_detach(g->connection, g->shmSeg);
        if (g->gc)
            xcb_free_gc(g->connection, g->gc);
        if (g->pixmap)
            xcb_free_pixmap(g->connection, g->pixmap);
        // Once the server has detached, the process's detach below ends the segment.
        free(xcb_get_input_focus_reply(g->connection, xcb_get_input_focus(g->connection), nullptr));
    }
    // Without a segment, shmAddr points into ownFrame, which is ordinary memory and must not be
    // passed to shmdt.
    if (g->shmSeg && g->shmAddr)
        shmdt(g->shmAddr);
    if (g->connection)
        xcb_disconnect(g->connection);
    *g = XcbGrab{};
    return 0;
}
