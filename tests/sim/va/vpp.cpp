// Video processing: the pipeline's source surface converted into its NV12 target.

#include "encode.h"

namespace qzsim::va {

VAStatus processVpp(PictureJob &job)
{
    VAProcPipelineParameterBuffer pp;
    if (!paramsOf(job.pipeline, pp))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    Surface *src = job.d.surfaces.find(pp.surface);
    if (!src)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    Surface &dst = job.target;
    if (dst.fourcc != VA_FOURCC_NV12 || dst.import)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    // Scaling is not simulated: the target takes the source's top-left part.
    Yuv8 pic;
    readSourcePicture(job.d, *src, (dst.width + 1) & ~1, (dst.height + 1) & ~1, 8, pic);
    writeNv12(dst, pic);
    job.line.hex("source", pp.surface);
    return VA_STATUS_SUCCESS;
}

} // namespace qzsim::va
