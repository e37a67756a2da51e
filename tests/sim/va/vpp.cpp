// Video processing: the pipeline's source region scaled (nearest sample) into its NV12 target's
// output region, and the queries a client asks before it builds a pipeline (no filters).
#include <algorithm>

#include "call.h"
#include "encode.h"
#include "formats.h"

#include <va/va_backend_vpp.h>

namespace qzsim::va {
namespace {

constexpr VAProcColorStandardType kInputStandards[] = {VAProcColorStandardBT601, VAProcColorStandardBT709,
                                                       VAProcColorStandardSRGB};
// The one conversion of colour.h.
constexpr VAProcColorStandardType kOutputStandards[] = {VAProcColorStandardBT601};
// Source layouts listed for clients. NV12 is the single output format, which matches the target
// check in processVpp; change the two together.
constexpr uint32_t kInputFormats[] = {VA_FOURCC_NV12, VA_FOURCC_P010, VA_FOURCC_BGRX,
                                      VA_FOURCC_BGRA, VA_FOURCC_RGBX, VA_FOURCC_RGBA};
constexpr uint32_t kOutputFormats[] = {VA_FOURCC_NV12};
constexpr uint32_t kMaxSize = 4096;

// A region inside a surface; null or empty means the whole surface.
VARectangle regionOf(const VARectangle *r, const Surface &s)
{
    // VARectangle carries 16-bit sizes, so the surface dimensions are narrowed here. A rectangle
    // with a zero width or height also yields the whole surface, and its x and y are then ignored.
    VARectangle whole{0, 0, uint16_t(s.width), uint16_t(s.height)};
    if (!r || r->width == 0 || r->height == 0)
        return whole;
    return *r;
}

bool inside(const VARectangle &r, const Surface &s)
{
    // The sums are done in int, so 16-bit fields cannot wrap: 32767 + 65535 stays 98302 and fails
    // the test. The sign checks come first, so the sums are never negative.
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= s.width && r.y + r.height <= s.height;
}

// Nearest sample of the source region for each sample of the output region; the rest of the
// target is black.
void scale(const Yuv8 &src, const VARectangle &from, const VARectangle &to, Yuv8 &dst)
{
    // 16 is black for limited-range luma. The loops below then overwrite just the output region.
    std::fill(dst.y.begin(), dst.y.end(), uint8_t(16));
    // Maps the centre of output sample d to a source position; doubling both sides keeps the half
    // sample in integers. Shrinking 8 samples to 4 reads 1, 3, 5, 7; stretching 2 to 4 reads 0, 0,
    // 1, 1. The product can pass 32 bits for large regions, hence int64_t.
    auto pick = [](int d, int toStart, int toLen, int fromStart, int fromLen) {
        return fromStart + int((int64_t(d - toStart) * 2 + 1) * fromLen / (int64_t(toLen) * 2));
    };
    for (int y = to.y; y < to.y + to.height && y < dst.height; ++y) {
        int sy = std::clamp(pick(y, to.y, to.height, from.y, from.height), 0, src.height - 1);
        for (int x = to.x; x < to.x + to.width && x < dst.width; ++x) {
            int sx = std::clamp(pick(x, to.x, to.width, from.x, from.width), 0, src.width - 1);
            dst.y[size_t(y) * dst.width + x] = src.y[size_t(sy) * src.width + sx];
        }
    }
    int cw = dst.width / 2, scw = src.width / 2, sch = src.height / 2;
    // Chroma rows are half the luma rows, with the start rounded down and the end rounded up, so a
    // row the region only half covers is still written. For y 1 and height 2, luma rows 1 and 2
    // touch chroma rows 0 and 1.
    for (int y = to.y / 2; y < (to.y + to.height + 1) / 2 && y < dst.height / 2; ++y) {
        // With an odd to.y, 2 * y can lie one row before the region and pick goes below from.y.
        // For to.y 1, to.height 10, from.y 0 and from.height 100, row 0 gives -5, halved to -2,
        // and the clamp brings it back to 0.
        int sy = std::clamp(pick(2 * y, to.y, to.height, from.y, from.height) / 2, 0, sch - 1);
        for (int x = to.x / 2; x < (to.x + to.width + 1) / 2 && x < cw; ++x) {
            int sx = std::clamp(pick(2 * x, to.x, to.width, from.x, from.width) / 2, 0, scw - 1);
            dst.u[size_t(y) * cw + x] = src.u[size_t(sy) * scw + sx];
            dst.v[size_t(y) * cw + x] = src.v[size_t(sy) * scw + sx];
        }
    }
}

VAStatus queryFilters(VADriverContextP ctx, VAContextID context, VAProcFilterType *, unsigned *num)
{
    Call c(ctx, "vaQueryVideoProcFilters");
    c.line.hex("context", context);
    // A set injected status is returned before any argument is looked at, so it wins over the real
    // checks.
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.contexts.find(context))
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    if (!num)
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    *num = 0;
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus queryFilterCaps(VADriverContextP ctx, VAContextID context, VAProcFilterType type, void *, unsigned *num)
{
    Call c(ctx, "vaQueryVideoProcFilterCaps");
    c.line.hex("context", context).num("filter", type);
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.contexts.find(context))
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    // The count is cleared although the call fails, so a caller that reads it anyway sees no
    // capabilities.
    if (num)
        *num = 0;
    return c.done(VA_STATUS_ERROR_UNSUPPORTED_FILTER);
}

VAStatus queryPipelineCaps(VADriverContextP ctx, VAContextID context, VABufferID *, unsigned numFilters,
                           VAProcPipelineCaps *caps)
{
    Call c(ctx, "vaQueryVideoProcPipelineCaps");
    c.line.hex("context", context).num("filters", numFilters);
    if (c.injected)
        return c.done(c.injected);
    if (!c.d.contexts.find(context))
        return c.done(VA_STATUS_ERROR_INVALID_CONTEXT);
    if (!caps)
        return c.done(VA_STATUS_ERROR_INVALID_PARAMETER);
    // Refused before the record is touched: with filters requested, caps keeps whatever the caller
    // had in it.
    if (numFilters)
        return c.done(VA_STATUS_ERROR_UNSUPPORTED_FILTER);
    caps->pipeline_flags = 0;
    caps->filter_flags = 0;
    caps->num_forward_references = 0;
    caps->num_backward_references = 0;
    // The lists are the driver's own, as clients expect (they hand in an uninitialised record).
    caps->input_color_standards = const_cast<VAProcColorStandardType *>(kInputStandards);
    caps->num_input_color_standards = uint32_t(std::size(kInputStandards));
    caps->output_color_standards = const_cast<VAProcColorStandardType *>(kOutputStandards);
    caps->num_output_color_standards = uint32_t(std::size(kOutputStandards));
    // A bit mask indexed by rotation value, so this offers the unrotated case alone.
    caps->rotation_flags = 1u << VA_ROTATION_NONE;
    caps->blend_flags = 0;
    caps->mirror_flags = 0;
    caps->num_additional_outputs = 0;
    caps->input_pixel_format = const_cast<uint32_t *>(kInputFormats);
    caps->num_input_pixel_formats = uint32_t(std::size(kInputFormats));
    caps->output_pixel_format = const_cast<uint32_t *>(kOutputFormats);
    caps->num_output_pixel_formats = uint32_t(std::size(kOutputFormats));
    caps->min_input_width = caps->min_input_height = caps->min_output_width = caps->min_output_height = 1;
    caps->max_input_width = caps->max_input_height = caps->max_output_width = caps->max_output_height = kMaxSize;
    return c.done(VA_STATUS_SUCCESS);
}

} // namespace

// Runs one pipeline job: the source becomes 8-bit planes, scale fills a second set, and writeNv12
// stores that in the target. The checks come before the write, so a refused job does not reach it.
VAStatus processVpp(PictureJob &job)
{
    VAProcPipelineParameterBuffer pp;
    // pp starts uninitialised, so its fields may be read only after paramsOf has succeeded.
    if (!paramsOf(job.pipeline, pp))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    if (pp.num_filters)
        return VA_STATUS_ERROR_UNSUPPORTED_FILTER;
    Surface *src = job.d.surfaces.find(pp.surface);
    if (!src)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    Surface &dst = job.target;
    if (dst.fourcc != VA_FOURCC_NV12 || dst.import)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    VARectangle from = regionOf(pp.surface_region, *src), to = regionOf(pp.output_region, dst);
    if (!inside(from, *src) || !inside(to, dst))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    Yuv8 in, out;
    // Sizes are rounded up to even (5 becomes 6, 6 stays 6), because scale halves them for chroma
    // and would otherwise lose the last odd column or row.
    readSourcePicture(job.d, *src, (src->width + 1) & ~1, (src->height + 1) & ~1, 8, in);
    out.resize((dst.width + 1) & ~1, (dst.height + 1) & ~1, 8);
    scale(in, from, to, out);
    writeNv12(dst, out);
    // Logs the resolved rectangles, so a null region shows up as the full surface size.
    job.line.hex("source", pp.surface)
        .num("from_w", from.width)
        .num("from_h", from.height)
        .num("to_w", to.width)
        .num("to_h", to.height);
    return VA_STATUS_SUCCESS;
}

void installVpp(VADriverVTableVPP &vt)
{
    vt.version = VA_DRIVER_VTABLE_VPP_VERSION;
    vt.vaQueryVideoProcFilters = queryFilters;
    vt.vaQueryVideoProcFilterCaps = queryFilterCaps;
    vt.vaQueryVideoProcPipelineCaps = queryPipelineCaps;
}

} // namespace qzsim::va
