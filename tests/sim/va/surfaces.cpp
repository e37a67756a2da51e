// Surfaces: CPU memory, DMA-BUF import, surface attributes, sync and status.
#include <sys/mman.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <va/va_drmcommon.h>

#include <drm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "call.h"
#include "formats.h"
#include "private_records.h"
#include "tiling.h"

namespace qzsim::va {

// importBuffer stores map only once mmap has succeeded, and a failed duplication leaves fd at -1,
// so its early returns release just what was acquired.
Import::~Import()
{
    if (map)
        ::munmap(map, mapSize);
    if (fd >= 0)
        ::close(fd);
}

// For an import the count starts at its offset and ends at the smaller of the declared size and
// the real object. With dataSize 8192, mapSize 4096 and offset 1024 it gives 3072; an offset at or
// past the end gives 0 instead of wrapping around.
size_t Surface::readable() const
{
    if (!import)
        return memory.size();
    size_t end = std::min(import->dataSize, import->mapSize);
    return end > import->offset ? end - import->offset : 0;
}

// The ids are looked up again because a coded buffer may have been destroyed since it was queued.
// Coded size and segments stay as they are, unlike in destroySurfaces, which discards the output.
// Clearing the list makes a later syncSurface return without waiting.
void completePending(Driver &d, Surface &s)
{
    for (VABufferID id : s.pendingCoded)
        if (Buffer *b = d.buffers.find(id))
            b->pendingOn = VA_INVALID_SURFACE;
    s.pendingCoded.clear();
}

namespace {

constexpr int kMaxSize = 4096;

// Matches one format value exactly, so a mask with several bits set yields 0, just as an unknown
// format does.
uint32_t defaultFourcc(unsigned rt)
{
    switch (rt) {
    case VA_RT_FORMAT_YUV420:
        return VA_FOURCC_NV12;
    case VA_RT_FORMAT_YUV420_10:
        return VA_FOURCC_P010;
    case VA_RT_FORMAT_RGB32:
        return VA_FOURCC_BGRX;
    default:
        return 0;
    }
}

// Plane layout of a CPU surface.
void layOut(Surface &s, const FormatRow &f, uint32_t pitchPad)
{
    // An odd width is rounded up so that a row of interleaved chroma fits the same pitch: width 5
    // needs three pairs, 6 bytes.
    int w = f.twoPlanes ? (s.width + 1) & ~1 : s.width;
    s.pitch = uint32_t(w) * f.bytesPerSample + pitchPad;
    size_t rows = size_t(s.height);
    s.uvOffset = uint32_t(s.pitch * rows);
    // Chroma rows round up as well: height 5 gives 5 luma and 3 chroma rows, 8 in all.
    if (f.twoPlanes)
        rows += size_t(s.height + 1) / 2;
    s.memory.assign(s.pitch * rows, 0);
}

// The defaults describe a surface in the driver's own memory, and fourcc 0 means that the client
// named none. The external pointer is borrowed from the client's attribute list and is not kept
// after the create call.
struct Request {
    uint32_t fourcc = 0;
    uint32_t memType = VA_SURFACE_ATTRIB_MEM_TYPE_VA;
    const VASurfaceAttribExternalBuffers *external = nullptr;
};

// When a type is repeated the last value wins. An unknown type is an error only if it is flagged
// settable; entries without that flag are skipped before their type is looked at.
VAStatus parseAttribs(const VASurfaceAttrib *list, unsigned n, Request &r)
{
    for (unsigned i = 0; i < n; ++i) {
        const VASurfaceAttrib &a = list[i];
        if (!(a.flags & VA_SURFACE_ATTRIB_SETTABLE))
            continue;
        switch (a.type) {
        case VASurfaceAttribPixelFormat:
            r.fourcc = uint32_t(a.value.value.i);
            break;
        case VASurfaceAttribMemoryType:
            r.memType = uint32_t(a.value.value.i);
            break;
        case VASurfaceAttribExternalBufferDescriptor:
            r.external = static_cast<const VASurfaceAttribExternalBuffers *>(a.value.value.p);
            break;
        case VASurfaceAttribUsageHint:
            break;
        default:
            return VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
        }
    }
    return VA_STATUS_SUCCESS;
}

// Called before the request is validated, so a descriptor that is then refused still shows up in
// the trace.
void traceExternal(TraceLine &line, const VASurfaceAttribExternalBuffers &e)
{
    if (!line.on())
        return;
    line.open("external")
        .hex("pixel_format", e.pixel_format)
        .num("width", e.width)
        .num("height", e.height)
        .num("data_size", e.data_size)
        .num("num_planes", e.num_planes)
        .num("pitch0", e.pitches[0])
        .num("offset0", e.offsets[0])
        .num("num_buffers", e.num_buffers)
        .hex("flags", e.flags)
        .close();
}

// Whether the display's device records the buffer as tiled, as the board's driver reads its own
// scan-out: the buffer's tiling metadata through a GEM handle of our own open file of the device
// (a handle of the client's file might be the client's, and closing it would take it away).
bool tiledOnDevice(Driver &d, int bufFd)
{
    if (d.drmFd < 0)
        return false;
    // Opening through /proc gives a new open file with its own GEM handles, where a dup would
    // share the client's. It is kept in the driver, so later imports reuse it.
    if (d.ownDrmFd < 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", d.drmFd);
        d.ownDrmFd = ::open(link, O_RDWR | O_CLOEXEC);
        if (d.ownDrmFd < 0)
            return false;
    }
    // A descriptor the device cannot import, such as plain shared memory, ends here and is treated
    // as linear.
    drm_prime_handle prime{};
    prime.fd = bufFd;
    if (::ioctl(d.ownDrmFd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime) != 0)
        return false;
    namespace wire = qzsim::drm::wire;
    wire::TilingRec rec{};
    rec.handle = prime.handle;
    rec.op = 2; // get
    // Any nonzero value in bits 32 to 34 of the returned word counts as tiled. A failed query
    // counts as linear, but control still goes on to the close below.
    bool tiled = ::ioctl(d.ownDrmFd, DRM_IOWR(DRM_COMMAND_BASE + wire::Tiling, wire::TilingRec), &rec) == 0 &&
                 ((rec.word >> 32) & 7) != 0;
    // Needed whatever the query returned, since the handle would otherwise stay open in the
    // long-lived ownDrmFd and keep the buffer alive.
    drm_gem_close close{};
    close.handle = prime.handle;
    ::ioctl(d.ownDrmFd, DRM_IOCTL_GEM_CLOSE, &close);
    return tiled;
}

// Duplicates and maps the descriptor; a declared geometry that overruns the object is reported.
VAStatus importBuffer(Driver &d, Surface &s, const VASurfaceAttribExternalBuffers &e, int fd, TraceLine &line)
{
    // Owned locally until the end, so each early return unmaps and closes through the destructor
    // and leaves the surface without an import.
    auto imp = std::make_unique<Import>();
    // With a descriptor of its own, the import survives the client closing the one it passed.
    imp->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (imp->fd < 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // Seeking to the end yields the object's real size, independent of what the client declared.
    // Empty objects are refused here, as a mapping cannot have length zero.
    off_t size = ::lseek(imp->fd, 0, SEEK_END);
    if (size <= 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    imp->mapSize = size_t(size);
    // The mapping is shared, so pixels the client writes after the import are seen by later reads;
    // the driver itself only reads.
    void *m = ::mmap(nullptr, imp->mapSize, PROT_READ, MAP_SHARED, imp->fd, 0);
    if (m == MAP_FAILED)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    imp->map = static_cast<uint8_t *>(m);
    imp->dataSize = e.data_size;
    imp->pitch = e.pitches[0];
    imp->offset = e.offsets[0];
    // Not null here: createSurfacesCommon has already looked up the same fourcc and refused
    // unknown ones.
    const FormatRow *f = formatOf(s.fourcc);
    uint64_t rows = uint64_t(s.height) + (f->twoPlanes ? uint64_t(s.height + 1) / 2 : 0);
    // The last row counts only its pixels, not a full pitch. A 1920x1080 surface of 4-byte pixels
    // with pitch 8192 and offset 0 needs 1079 * 8192 + 7680 = 8846848 bytes. The 64-bit arithmetic
    // keeps large client pitches from wrapping.
    uint64_t needed = imp->offset + uint64_t(imp->pitch) * (rows ? rows - 1 : 0) + s.width * f->bytesPerSample;
    if (!f->twoPlanes && f->bytesPerSample == 4 && tiledOnDevice(d, fd)) {
        imp->tiled = true;
        line.num("tiled", 1);
        // The device's layout pads the last band of four rows, which a client sizing the frame as
        // height x pitch does not count: the object itself bounds the reads.
        imp->dataSize = imp->mapSize;
        // In a tiled buffer the offset is turned into a starting row. A zero pitch cannot be
        // divided by; it keeps the linear figure and is caught by the pitch test below.
        if (imp->pitch)
            needed = tiling::rowsEnd(imp->offset / imp->pitch, unsigned(s.height), imp->pitch, true);
    }
    // An overrun is counted, printed and traced, yet the import still succeeds. Readers must
    // therefore stay within readable() or the import's own sizes rather than rely on the geometry.
    if (imp->pitch < uint64_t(s.width) * f->bytesPerSample || needed > imp->dataSize || needed > imp->mapSize) {
        ++d.overruns;
        std::fprintf(stderr, "qzsim-va: import %dx%d pitch %u offset %u needs %llu bytes; declared %u, object %zu\n",
                     s.width, s.height, imp->pitch, imp->offset, (unsigned long long)needed, e.data_size, imp->mapSize);
        line.num("overrun", (long long)needed).num("object_size", (long long)imp->mapSize);
    }
    s.pitch = imp->pitch;
    // Kept relative to the first plane, matching readable(), which also counts from the import's
    // offset: plane offsets 4096 and 1052672 give 1048576. With a single declared plane, chroma is
    // taken to follow the luma rows directly.
    s.uvOffset = f->twoPlanes ? (e.num_planes > 1 ? e.offsets[1] - imp->offset : s.pitch * s.height) : 0;
    s.import = std::move(imp);
    return VA_STATUS_SUCCESS;
}

// All or nothing: ids are collected in a local list and reach the client's array only after every
// surface was made. The arguments are traced before an injected failure returns, so the trace
// shows what was asked for.
VAStatus createSurfacesCommon(Call &c, unsigned rt, unsigned w, unsigned h, VASurfaceID *out, unsigned num,
                              VASurfaceAttrib *attribs, unsigned numAttribs)
{
    c.line.hex("rt_format", rt).num("width", w).num("height", h).num("count", num);
    if (c.injected)
        return c.injected;
    Request r;
    if (VAStatus s = parseAttribs(attribs, numAttribs, r))
        return s;
    // The pixel format comes from the attribute if given, else from the external descriptor, else
    // from the default for the render target format.
    if (r.external) {
        traceExternal(c.line, *r.external);
        if (!r.fourcc)
            r.fourcc = r.external->pixel_format;
    }
    if (!r.fourcc)
        r.fourcc = defaultFourcc(rt);
    c.line.hex("fourcc", r.fourcc).hex("mem_type", r.memType);
    const FormatRow *f = formatOf(r.fourcc);
    // The pixel format must belong to the requested render target format: NV12 asked for as RGB32
    // is refused.
    if (!f || f->rtFormat != rt)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    if (w == 0 || h == 0 || w > kMaxSize || h > kMaxSize)
        return VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED;
    bool prime = r.memType == VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME;
    if (!prime && r.memType != VA_SURFACE_ATTRIB_MEM_TYPE_VA)
        return VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE;
    // Surface i takes buffers[i], so the descriptor must list at least as many buffers as there
    // are surfaces; geometry and offsets are common to them all.
    if (prime && (!r.external || r.external->num_buffers < num || !r.external->buffers))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    std::vector<VASurfaceID> made;
    for (unsigned i = 0; i < num; ++i) {
        auto s = std::make_unique<Surface>();
        s->rtFormat = rt;
        s->fourcc = r.fourcc;
        s->width = int(w);
        s->height = int(h);
        VAStatus st = VA_STATUS_SUCCESS;
        if (prime)
            st = importBuffer(c.d, *s, *r.external, int(r.external->buffers[i]), c.line);
        else
            layOut(*s, *f, c.d.knobs.pitchPad);
        if (st != VA_STATUS_SUCCESS) {
            // The surface that failed was never added, so only the earlier ones have to be
            // removed.
            for (auto id : made)
                c.d.surfaces.erase(id);
            return st;
        }
        made.push_back(c.d.surfaces.add(std::move(s)));
    }
    std::copy(made.begin(), made.end(), out);
    if (c.line.on() && num)
        c.line.hex("first", out[0]);
    return VA_STATUS_SUCCESS;
}

VAStatus createSurfaces2(VADriverContextP ctx, unsigned rt, unsigned w, unsigned h, VASurfaceID *out, unsigned num,
                         VASurfaceAttrib *attribs, unsigned numAttribs)
{
    Call c(ctx, "vaCreateSurfaces");
    return c.done(createSurfacesCommon(c, rt, w, h, out, num, attribs, numAttribs));
}

// The signs are checked before the casts, as -1 would turn into 4294967295. Without attributes the
// surfaces always get CPU memory in the default pixel format.
VAStatus createSurfaces(VADriverContextP ctx, int w, int h, int rt, int num, VASurfaceID *out)
{
    Call c(ctx, "vaCreateSurfaces");
    if (w <= 0 || h <= 0 || num < 0)
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    return c.done(createSurfacesCommon(c, unsigned(rt), unsigned(w), unsigned(h), out, unsigned(num), nullptr, 0));
}

// An unknown id sets the returned status but does not stop the loop, so the remaining surfaces are
// still destroyed.
VAStatus destroySurfaces(VADriverContextP ctx, VASurfaceID *list, int num)
{
    Call c(ctx, "vaDestroySurfaces");
    c.line.num("count", num);
    if (c.injected)
        return c.done(c.injected);
    VAStatus st = VA_STATUS_SUCCESS;
    for (int i = 0; i < num; ++i) {
        // An image derived from the surface keeps a copy of its memory rather than a dangling view.
        for (auto &[iid, img] : c.d.images.items)
            if (img->derivedFrom == list[i])
                if (Buffer *b = c.d.buffers.find(img->image.buf); b && b->external) {
                    // Has to happen before the erase below, while the memory that external points
                    // to still exists.
                    b->data.assign(b->external, b->external + b->size);
                    b->external = nullptr;
                    img->derivedFrom = VA_INVALID_SURFACE;
                }
        if (Surface *s = c.d.surfaces.find(list[i]); s && !s->pendingCoded.empty()) {
            // Its output was never synced: the picture is lost to the client.
            c.d.lostOutputs.push_back(list[i]);
            c.line.num("lost_output", 1);
            // Detaches the buffers from the vanishing surface and empties them, so no coded size
            // or segments remain for the lost picture.
            for (VABufferID id : s->pendingCoded)
                if (Buffer *b = c.d.buffers.find(id))
                    b->pendingOn = VA_INVALID_SURFACE, b->codedSize = 0, b->segments.clear();
        }
        if (!c.d.surfaces.erase(list[i]))
            st = VA_STATUS_ERROR_INVALID_SURFACE;
    }
    return c.done(st);
}

// Works in two steps: a null list returns the number of entries, and a second call fills them in.
// A list that is too short gets the needed count and an error, with nothing copied.
VAStatus querySurfaceAttributes(VADriverContextP ctx, VAConfigID config, VASurfaceAttrib *list, unsigned *num)
{
    Call c(ctx, "vaQuerySurfaceAttributes");
    if (c.injected)
        return c.done(c.injected);
    unsigned rt = VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_YUV420_10 | VA_RT_FORMAT_RGB32;
    // A valid config narrows the pixel formats to its own render targets, VA_INVALID_ID lists
    // those of all three, and any other unknown id is an error.
    if (Config *cfg = c.d.configs.find(config))
        rt = cfg->attrib(VAConfigAttribRTFormat, rt);
    else if (config != VA_INVALID_ID)
        return c.done(VA_STATUS_ERROR_INVALID_CONFIG);
    std::vector<VASurfaceAttrib> out;
    auto add = [&](VASurfaceAttribType t, uint32_t flags, int v) {
        VASurfaceAttrib a{};
        a.type = t;
        a.flags = flags;
        a.value.type = VAGenericValueTypeInteger;
        a.value.value.i = v;
        out.push_back(a);
    };
    for (auto &f : kFormats)
        if (f.rtFormat & rt)
            add(VASurfaceAttribPixelFormat, VA_SURFACE_ATTRIB_GETTABLE | VA_SURFACE_ATTRIB_SETTABLE, int(f.fourcc));
    add(VASurfaceAttribMinWidth, VA_SURFACE_ATTRIB_GETTABLE, 1);
    add(VASurfaceAttribMinHeight, VA_SURFACE_ATTRIB_GETTABLE, 1);
    add(VASurfaceAttribMaxWidth, VA_SURFACE_ATTRIB_GETTABLE, kMaxSize);
    add(VASurfaceAttribMaxHeight, VA_SURFACE_ATTRIB_GETTABLE, kMaxSize);
    add(VASurfaceAttribMemoryType, VA_SURFACE_ATTRIB_GETTABLE | VA_SURFACE_ATTRIB_SETTABLE,
        int(VA_SURFACE_ATTRIB_MEM_TYPE_VA | VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME));
    // Built by hand because add makes integer values, while this attribute carries a pointer.
    VASurfaceAttrib ext{};
    ext.type = VASurfaceAttribExternalBufferDescriptor;
    ext.flags = VA_SURFACE_ATTRIB_SETTABLE;
    ext.value.type = VAGenericValueTypePointer;
    out.push_back(ext);
    if (!list) {
        *num = unsigned(out.size());
        return c.done(VA_STATUS_SUCCESS);
    }
    if (*num < out.size()) {
        *num = unsigned(out.size());
        return c.done(VA_STATUS_ERROR_MAX_NUM_EXCEEDED);
    }
    std::copy(out.begin(), out.end(), list);
    *num = unsigned(out.size());
    return c.done(VA_STATUS_SUCCESS);
}

// A surface with no pending coded buffers returns at once, so repeated syncs are harmless.
VAStatus syncSurface(VADriverContextP ctx, VASurfaceID id)
{
    Call c(ctx, "vaSyncSurface");
    c.line.hex("surface", id);
    if (c.injected)
        return c.done(c.injected);
    Surface *s = c.d.surfaces.find(id);
    if (!s)
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    if (!s->pendingCoded.empty()) {
        c.waitForCompletion();
        // Looked up afresh after the wait instead of reusing the old pointer; if the surface is
        // gone, there is nothing left to complete and the call still succeeds.
        if ((s = c.d.surfaces.find(id)))
            completePending(c.d, *s);
    }
    return c.done(VA_STATUS_SUCCESS);
}

// The timeout is ignored, so this waits exactly as syncSurface does.
VAStatus syncSurface2(VADriverContextP ctx, VASurfaceID id, uint64_t)
{
    return syncSurface(ctx, id);
}

// Only looks at pendingCoded and does not call completePending, so polling here does not itself
// make a surface ready.
VAStatus querySurfaceStatus(VADriverContextP ctx, VASurfaceID id, VASurfaceStatus *status)
{
    Call c(ctx, "vaQuerySurfaceStatus");
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.surfaces.find(id))
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    *status = c.d.surfaces.find(id)->pendingCoded.empty() ? VASurfaceReady : VASurfaceRendering;
    return c.done(VA_STATUS_SUCCESS);
}

// Reports no error details for any existing surface: the status passed in is ignored and info is
// set to null.
VAStatus querySurfaceError(VADriverContextP ctx, VASurfaceID id, VAStatus, void **info)
{
    Call c(ctx, "vaQuerySurfaceError");
    if (!c.d.surfaces.find(id))
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    *info = nullptr;
    return c.done(VA_STATUS_SUCCESS);
}

} // namespace

// The entry points are local to this unit, so the driver reaches them through this table. Both
// create entries end in createSurfacesCommon, and both sync entries in syncSurface.
void installSurfaces(VADriverVTable &vt)
{
    vt.vaCreateSurfaces = createSurfaces;
    vt.vaCreateSurfaces2 = createSurfaces2;
    vt.vaDestroySurfaces = destroySurfaces;
    vt.vaQuerySurfaceAttributes = querySurfaceAttributes;
    vt.vaSyncSurface = syncSurface;
    vt.vaSyncSurface2 = syncSurface2;
    vt.vaQuerySurfaceStatus = querySurfaceStatus;
    vt.vaQuerySurfaceError = querySurfaceError;
}

} // namespace qzsim::va
