// Buffers: parameter, packed-header, image and coded buffers.
#include <algorithm>

#include "call.h"

namespace qzsim::va {

// Allocates size * num zeroed bytes, writes the new id and returns a pointer into an object the
// table owns, valid until that id is erased. No limit is checked here; createBuffer bounds the
// product before calling.
Buffer *newBuffer(Driver &d, VABufferType type, unsigned size, unsigned num, VABufferID *id)
{
    auto b = std::make_unique<Buffer>();
    b->type = type;
    b->size = size;
    b->numElements = num;
    if (type != VAImageBufferType || size)
        b->data.assign(size_t(size) * num, 0);
    // Taken before the move, because b is null afterwards.
    Buffer *raw = b.get();
    *id = d.buffers.add(std::move(b));
    return raw;
}

void releaseBuffer(Driver &d, VABufferID id)
{
    d.buffers.erase(id);
}

void completeBuffer(Driver &d, VABufferID id)
{
    Buffer *b = d.buffers.find(id);
    if (!b || b->pendingOn == VA_INVALID_SURFACE)
        return;
    if (Surface *s = d.surfaces.find(b->pendingOn)) {
        completePending(d, *s);
        return;
    }
    b->pendingOn = VA_INVALID_SURFACE;
}

namespace {

VAStatus createBuffer(VADriverContextP ctx, VAContextID context, VABufferType type, unsigned size, unsigned num,
                      void *data, VABufferID *id)
{
    Call c(ctx, "vaCreateBuffer");
    c.line.str("type", vaBufferTypeStr(type)).num("size", size).num("count", num);
    // An injected failure returns before the table or *id is touched.
    if (c.injected)
        return c.done(c.injected);
    // VA_INVALID_ID stands for no context and is accepted; another id must name a live context.
    if (context != VA_INVALID_ID && !c.d.contexts.find(context))
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    // The product is widened to 64 bits first: 65536 * 65536 would wrap to 0 in 32 bits and pass
    // the 1 GiB limit.
    if (size == 0 || num == 0 || uint64_t(size) * num > (1u << 30))
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    Buffer *b = newBuffer(c.d, type, size, num, id);
    // The copy length is size * num, so the client's memory must hold that much. Initial data for
    // a coded buffer is ignored.
    if (data && type != VAEncCodedBufferType)
        std::copy_n(static_cast<const uint8_t *>(data), b->data.size(), b->data.begin());
    c.line.hex("id", *id);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus bufferSetNumElements(VADriverContextP ctx, VABufferID id, unsigned num)
{
    Call c(ctx, "vaBufferSetNumElements");
    if (c.injected)
        return c.done(c.injected);
    Buffer *b = c.d.buffers.find(id);
    if (!b)
        return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    // An external buffer is refused because resizing `data` would not change the memory that
    // bytes() hands out.
    if (b->external || num == 0 || uint64_t(b->size) * num > (1u << 30))
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    b->numElements = num;
    // Existing leading bytes survive and added ones are zero. Growth may move the storage, so
    // pointers from an earlier map can become stale.
    b->data.resize(size_t(b->size) * num);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus mapBuffer(VADriverContextP ctx, VABufferID id, void **out)
{
    Call c(ctx, "vaMapBuffer");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    Buffer *b = c.d.buffers.find(id);
    if (!b)
        return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    b->mapped = true;
    if (b->type == VAEncCodedBufferType) {
        if (b->pendingOn != VA_INVALID_SURFACE) {
            // Not complete yet: a client that maps before it syncs gets nothing.
            b->unfinished = VACodedBufferSegment{};
            *out = &b->unfinished;
            c.line.num("pending", 1);
            return c.done(VA_STATUS_SUCCESS);
        }
        if (b->segments.empty())
            b->segments.push_back(VACodedBufferSegment{});
        *out = b->segments.data();
        c.line.num("coded_size", (long long)b->codedSize).num("segments", (long long)b->segments.size());
    } else {
        *out = b->bytes();
    }
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus unmapBuffer(VADriverContextP ctx, VABufferID id)
{
    Call c(ctx, "vaUnmapBuffer");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    Buffer *b = c.d.buffers.find(id);
    if (!b)
        return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    // Unmapping a buffer that is not mapped also succeeds.
    b->mapped = false;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus destroyBuffer(VADriverContextP ctx, VABufferID id)
{
    Call c(ctx, "vaDestroyBuffer");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    // The storage is freed at once, mapped or not, and a second destroy of the same id reports an
    // invalid buffer.
    return c.done(c.d.buffers.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER);
}

VAStatus bufferInfo(VADriverContextP ctx, VABufferID id, VABufferType *type, unsigned *size, unsigned *num)
{
    Call c(ctx, "vaBufferInfo");
    Buffer *b = c.d.buffers.find(id);
    if (!b)
        return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    *type = b->type;
    *size = b->size;
    *num = b->numElements;
    return c.done(VA_STATUS_SUCCESS);
}

// Coding is finished when EndPicture returns unless completion is delayed until a sync.
VAStatus syncBuffer(VADriverContextP ctx, VABufferID id, uint64_t)
{
    Call c(ctx, "vaSyncBuffer");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    Buffer *b = c.d.buffers.find(id);
    if (!b)
        return c.done(VA_STATUS_ERROR_INVALID_BUFFER);
    if (b->pendingOn != VA_INVALID_SURFACE) {
        c.waitForCompletion();
        completeBuffer(c.d, id);
    }
    return c.done(VA_STATUS_SUCCESS);
}

} // namespace

// The entry points above have internal linkage, so clients reach them through these pointers.
void installBuffers(VADriverVTable &vt)
{
    vt.vaCreateBuffer = createBuffer;
    vt.vaBufferSetNumElements = bufferSetNumElements;
    vt.vaMapBuffer = mapBuffer;
    vt.vaUnmapBuffer = unmapBuffer;
    vt.vaDestroyBuffer = destroyBuffer;
    vt.vaBufferInfo = bufferInfo;
    vt.vaSyncBuffer = syncBuffer;
}

} // namespace qzsim::va
