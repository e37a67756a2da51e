// Contexts and the picture cycle: BeginPicture, RenderPicture (buffers copied), EndPicture (coding).
#include <algorithm>
#include <cstring>

#include "call.h"
#include "encode.h"
#include "hevc_header.h"

namespace qzsim::va {

// An unknown id and a buffer of another type both give 0, so a caller that compares sizes needs no
// separate error path.
size_t codedCapacity(Driver &d, VABufferID id)
{
    Buffer *b = d.buffers.find(id);
    return b && b->type == VAEncCodedBufferType ? b->data.size() : 0;
}

// Copies a coded picture into its buffer and rebuilds the segment list a client walks after
// mapping. Both refusals come before the first write, so the buffer keeps its old contents then.
// lastCoded tells endPicture which buffer a delayed completion concerns.
VAStatus writeCoded(Driver &d, VABufferID id, const std::vector<uint8_t> &bytes)
{
    Buffer *b = d.buffers.find(id);
    if (!b || b->type != VAEncCodedBufferType)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    if (bytes.size() > b->data.size())
        return VA_STATUS_ERROR_NOT_ENOUGH_BUFFER;
    std::copy(bytes.begin(), bytes.end(), b->data.begin());
    b->codedSize = bytes.size();
    d.lastCoded = id;
    // At least one segment, even for no bytes, and never more segments than bytes. With the knob
    // at 4, ten bytes give 4 segments and two bytes give 2.
    size_t n = std::max<size_t>(1, std::min<size_t>(d.knobs.segments, bytes.size()));
    b->segments.assign(n, VACodedBufferSegment{});
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        // The remainder goes one byte each to the first segments: ten bytes in 4 segments become
        // 3, 3, 2, 2, which add up to the whole.
        size_t len = bytes.size() / n + (i < bytes.size() % n);
        auto &s = b->segments[i];
        s.size = uint32_t(len);
        s.buf = b->data.data() + at;
        at += len;
    }
    // Linked after assign has fixed the vector's size. buf points into data and next into
    // segments, so resizing either vector would leave the list dangling. The last next stays null
    // and ends the client's walk.
    for (size_t i = 0; i + 1 < n; ++i)
        b->segments[i].next = &b->segments[i + 1];
    return VA_STATUS_SUCCESS;
}

namespace {

VAStatus createContext(VADriverContextP ctx, VAConfigID config, int w, int h, int flag, VASurfaceID *targets, int num,
                       VAContextID *out)
{
    Call c(ctx, "vaCreateContext");
    c.line.hex("config", config).num("width", w).num("height", h).num("flag", flag).num("targets", num);
    // The arguments are put on the trace line first, and an injected status returns before any
    // state is touched. The other entries here follow the same order.
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.configs.find(config))
        return c.done(VA_STATUS_ERROR_INVALID_CONFIG);
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096)
        return c.done(VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED);
    // The targets are checked but not kept in the context. With num 0 the list is not read, so it
    // may be null.
    for (int i = 0; i < num; ++i)
        if (!c.d.surfaces.find(targets[i]))
            return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    auto cx = std::make_unique<Context>();
    cx->config = config;
    cx->width = w;
    cx->height = h;
    *out = c.d.contexts.add(std::move(cx));
    c.line.hex("id", *out);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus destroyContext(VADriverContextP ctx, VAContextID id)
{
    Call c(ctx, "vaDestroyContext");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    return c.done(c.d.contexts.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_CONTEXT);
}

VAStatus beginPicture(VADriverContextP ctx, VAContextID id, VASurfaceID target)
{
    Call c(ctx, "vaBeginPicture");
    c.line.hex("context", id).hex("target", target);
    if (c.injected)
        return c.done(c.injected);
    Context *cx = c.d.contexts.find(id);
    if (!cx)
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    // Targets need not be listed at CreateContext: clients create their pools later.
    if (!c.d.surfaces.find(target))
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    // The target is kept by id and looked up again in endPicture. A second BeginPicture on the
    // same context starts over and drops what was rendered.
    cx->target = target;
    cx->inPicture = true;
    cx->rendered.clear();
    return c.done(VA_STATUS_SUCCESS);
}

// May run several times within one picture. Buffers are appended in call order, and collect
// depends on that order to pair packed headers with their data and slices.
VAStatus renderPicture(VADriverContextP ctx, VAContextID id, VABufferID *list, int num)
{
    Call c(ctx, "vaRenderPicture");
    c.line.hex("context", id).num("count", num);
    if (c.injected)
        return c.done(c.injected);
    Context *cx = c.d.contexts.find(id);
    if (!cx)
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    if (!cx->inPicture)
        return c.done(VA_STATUS_ERROR_OPERATION_FAILED);
    // All ids are checked before the first copy, so one bad id leaves the rendered list unchanged.
    for (int i = 0; i < num; ++i)
        if (!c.d.buffers.find(list[i]))
            return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    for (int i = 0; i < num; ++i) {
        Buffer *b = c.d.buffers.find(list[i]);
        RenderedBuffer r;
        r.type = b->type;
        // A copy, so what the client does to its buffer after this call no longer reaches the
        // picture. size is widened before the multiplication to keep the product from wrapping at
        // 32 bits.
        r.data.assign(b->bytes(), b->bytes() + size_t(b->size) * b->numElements);
        // The ROI list is behind a pointer that is valid only during this call.
        if (b->type == VAEncMiscParameterBufferType &&
            r.data.size() >= sizeof(VAEncMiscParameterBuffer) + sizeof(VAEncMiscParameterBufferROI)) {
            auto *misc = reinterpret_cast<const VAEncMiscParameterBuffer *>(r.data.data());
            if (misc->type == VAEncMiscParameterTypeROI) {
                VAEncMiscParameterBufferROI roi;
                // Copied out instead of cast: the record holds a pointer but starts right after a
                // 4-byte header, where it would be misaligned.
                std::memcpy(&roi, r.data.data() + sizeof(VAEncMiscParameterBuffer), sizeof roi);
                // Limits what is read through the client's pointer. A null list or more than 256
                // regions leaves r.roi empty and the call still succeeds.
                if (roi.roi && roi.num_roi <= 256) {
                    auto *p = reinterpret_cast<const uint8_t *>(roi.roi);
                    r.roi.assign(p, p + roi.num_roi * sizeof(VAEncROI));
                }
            }
        }
        // Traced before r is moved into the list, because the move takes its data away.
        TraceLine line(c.d.trace, "buffer");
        line.hex("id", list[i]);
        traceRenderedBuffer(line, r.type, r.data, r.roi);
        cx->rendered.push_back(std::move(r));
    }
    return c.done(VA_STATUS_SUCCESS);
}

// Sorts the rendered buffers of the picture into the job; packed slice headers pair with the
// slice parameter buffer that follows them.
VAStatus collect(PictureJob &job)
{
    // An index into job.packed, not a pointer, since push_back may move the elements; -1 means the
    // next slice has no packed header. A packed sequence header, a packed slice header and then a
    // slice give that slice index 1.
    int pendingSliceHeader = -1;
    const PackedHeader *pendingParam = nullptr;
    PackedHeader param{};
    for (auto &r : job.context.rendered) {
        switch (r.type) {
        case VAEncSequenceParameterBufferType:
            // Kept in the context so that later pictures can go without sequence parameters.
            job.context.sequence = r.data;
            break;
        case VAEncPictureParameterBufferType:
            // The job points into the rendered list, so these pointers end when endPicture clears
            // it. A repeated picture buffer replaces the earlier one.
            job.picture = &r.data;
            break;
        case VAEncSliceParameterBufferType:
            job.slices.push_back(&r.data);
            job.packedBeforeSlice.push_back(pendingSliceHeader);
            pendingSliceHeader = -1;
            break;
        case VAEncPackedHeaderParameterBufferType: {
            VAEncPackedHeaderParameterBuffer p;
            if (r.data.size() < sizeof p)
                return VA_STATUS_ERROR_INVALID_BUFFER;
            std::memcpy(&p, r.data.data(), sizeof p);
            param = {p.type, p.bit_length, p.has_emulation_bytes != 0, nullptr};
            pendingParam = &param;
            break;
        }
        case VAEncPackedHeaderDataBufferType:
            // Data has to follow a parameter buffer of its own: pendingParam is cleared once used,
            // so a second data buffer in a row is refused.
            if (!pendingParam)
                return VA_STATUS_ERROR_INVALID_BUFFER;
            // The bit length is rounded up to whole bytes: 67 bits need 9 bytes.
            if ((param.bitLength + 7) / 8 > r.data.size())
                return VA_STATUS_ERROR_INVALID_BUFFER;
            param.data = &r.data;
            // Taken before the push_back below, when the size is the index this header is about to
            // get.
            if (param.type == VAEncPackedHeaderSlice)
                pendingSliceHeader = int(job.packed.size());
            if (job.profile.codec == Codec::Hevc &&
                (param.type == VAEncPackedHeaderSequence || param.type == VAEncPackedHeaderPicture))
                gatherHevcParameterSets(r.data, param.hasEmulationBytes, param.type == VAEncPackedHeaderSequence,
                                        job.context.hevcSps, job.context.hevcPps);
            job.packed.push_back(param);
            pendingParam = nullptr;
            break;
        case VAProcPipelineParameterBufferType:
            job.pipeline = &r.data;
            break;
        // Other types are no error; they have no place in the job and stay in the rendered list.
        default:
            break;
        }
    }
    // Also set when this picture brought no sequence buffer but an earlier one did.
    if (!job.context.sequence.empty())
        job.sequence = &job.context.sequence;
    return VA_STATUS_SUCCESS;
}

VAStatus endPicture(VADriverContextP ctx, VAContextID id)
{
    Call c(ctx, "vaEndPicture");
    c.line.hex("context", id);
    if (c.injected)
        return c.done(c.injected);
    Context *cx = c.d.contexts.find(id);
    if (!cx)
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    if (!cx->inPicture)
        return c.done(VA_STATUS_ERROR_OPERATION_FAILED);
    // Cleared before the remaining checks, so a picture that fails from here on has to start again
    // with BeginPicture.
    cx->inPicture = false;
    // Looked up afresh by id, because the client may have destroyed the config or the surface
    // since the picture began.
    Config *cfg = c.d.configs.find(cx->config);
    Surface *target = c.d.surfaces.find(cx->target);
    const ProfileEntry *pe = cfg ? offered(c.d, cfg->profile, cfg->entrypoint) : nullptr;
    if (!cfg || !pe)
        return c.done(VA_STATUS_ERROR_INVALID_CONFIG);
    if (!target)
        return c.done(VA_STATUS_ERROR_INVALID_SURFACE);
    PictureJob job{c.d, *cx, *cfg, *pe, *target, c.line, nullptr, nullptr, {}, {}, {}, nullptr};
    // Reset so that the delay below cannot pick up the buffer of an earlier picture.
    c.d.lastCoded = VA_INVALID_ID;
    VAStatus st = collect(job);
    if (st == VA_STATUS_SUCCESS) {
        switch (pe->codec) {
        case Codec::H264:
            st = encodeH264(job);
            break;
        case Codec::Hevc:
            st = encodeHevc(job);
            break;
        case Codec::Vpp:
            st = processVpp(job);
            break;
        }
    }
    // Runs after a failure too; frames therefore counts the attempts that got as far as collect.
    cx->rendered.clear();
    ++cx->frames;
    // Delayed completion: the coded buffer stays empty until the target is synced.
    if (st == VA_STATUS_SUCCESS && c.d.knobs.syncDelayUs)
        if (Buffer *b = c.d.buffers.find(c.d.lastCoded)) {
            // Linked both ways, from buffer to surface and from surface to buffer.
            b->pendingOn = cx->target;
            target->pendingCoded.push_back(c.d.lastCoded);
            c.line.num("pending", 1);
        }
    return c.done(st);
}

} // namespace

void installPictures(VADriverVTable &vt)
{
    vt.vaCreateContext = createContext;
    vt.vaDestroyContext = destroyContext;
    vt.vaBeginPicture = beginPicture;
    vt.vaRenderPicture = renderPicture;
    vt.vaEndPicture = endPicture;
}

} // namespace qzsim::va
