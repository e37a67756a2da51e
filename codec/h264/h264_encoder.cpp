// H.264 encoder over the VA encode entry point: negotiation, set-up, GOP with B pictures held
// until their anchor is coded, references, parameter buffers, packed headers and the output,
// at once or through an output thread.
#include "codec/h264/h264_encoder.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <va/va_enc_h264.h>

#include "codec/encoder_common.h"
#include "codec/bitstream/h264_headers.h"
#include "codec/va/va_check.h"
#include "codec/va/va_layer.h"
#include "codec/va/va_render.h"
#include "qzfbc_log.h"

namespace {

// Values are ten times the level number, so 42 is level 4.2. qzgpuSetupH264Va replaces a level
// that is not listed here with 42; a request of 23, for example, is coded as 42.
constexpr uint32_t kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};

struct RcName {
    uint32_t bit;
    const char *name;
    // Passed to qzfbc_log as the format string with bit as its one argument, so each entry needs
    // exactly one conversion that takes an unsigned value.
    const char *line;
};
// Logged in this order; the fallback takes the first offered of kRcPreference.
const RcName kRcNames[] = {
    {VA_RC_NONE, "NONE", "NONE 0x%x "},
    {VA_RC_CBR, "CBR", "CBR 0x%x "},
    {VA_RC_VBR, "VBR", "VBR 0x%x "},
    {VA_RC_VCM, "VCM", "VCM 0x%x "},
    {VA_RC_CQP, "CQP", "CQP 0x%x "},
    {VA_RC_VBR_CONSTRAINED, "VBR_CONSTRAINED", "VBR_CONSTRAINED 0x%x "},
    {VA_RC_QVBR, "VA_RC_QVBR", "VA_RC_QVBR 0x%x "},
    {VA_RC_AVBR, "VA_RC_AVBR", "VA_RC_AVBR 0x%x "},
};
// The order decides which mode replaces a requested one the driver lacks. If VBR is requested and
// the driver offers only CBR and CQP, VBR fails the test, CQP comes next and is taken, and CBR is
// not reached.
const uint32_t kRcPreference[] = {VA_RC_VBR, VA_RC_CQP, VA_RC_VBR_CONSTRAINED, VA_RC_CBR, VA_RC_VCM, VA_RC_NONE};

const char *rcName(uint32_t bit)
{
    // QVBR and AVBR come out as "Unknown" although the table names them. As kRcPreference holds
    // neither, this shows only when one of them was the requested mode and the warning prints it.
    for (const auto &r : kRcNames)
        if (r.bit == bit && r.bit != VA_RC_QVBR && r.bit != VA_RC_AVBR)
            return r.name;
    return "Unknown";
}

struct PackedName {
    uint32_t bit;
    const char *line;
};
const PackedName kPackedNames[] = {
    {VA_ENC_PACKED_HEADER_SEQUENCE, "Support packed sequence headers\n"},
    {VA_ENC_PACKED_HEADER_PICTURE, "Support packed picture headers\n"},
    {VA_ENC_PACKED_HEADER_SLICE, "Support packed slice headers\n"},
    {VA_ENC_PACKED_HEADER_MISC, "Support packed misc headers\n"},
};

struct ProfileRow {
    VAProfile profile;
    uint32_t constraints;
    const char *line;
};
// Row 0 doubles as the fallback: a profile without a row here is coded as kProfiles[0], and the
// log message for that case says Constrained Baseline. Keep that row first when adding others.
const ProfileRow kProfiles[] = {
    {VAProfileH264ConstrainedBaseline, 0x3, "Use profile VAProfileH264ConstrainedBaseline\n"},
    {VAProfileH264Main, 0x2, "Use profile VAProfileH264Main\n"},
    {VAProfileH264High, 0x8, "Use profile VAProfileH264High\n"},
};

bool isBaseline(const qzgpuCodecContext *ctx)
{
    return ctx->profile == VAProfileH264ConstrainedBaseline;
}

int picTypeOf(int frameType)
{
    switch (frameType) {
    case QZGPU_H264_IDR:
        return QZGPU_PIC_IDR;
    case QZGPU_H264_I:
        return QZGPU_PIC_I;
    case QZGPU_H264_P:
        return QZGPU_PIC_P;
    case QZGPU_H264_B:
        return QZGPU_PIC_B;
    default:
        return QZGPU_PIC_OTHER;
    }
}

void invalidPicture(VAPictureH264 *p)
{
    // Zeroing alone is not enough, because surface id 0 can be a real surface; the id and the flag
    // both have to say that the entry is empty.
    memset(p, 0, sizeof(*p));
    p->picture_id = VA_INVALID_SURFACE;
    p->flags = VA_PICTURE_H264_INVALID;
}

// --- reference lists ---

int byFrameIdxDesc(const void *a, const void *b)
{
    // The fields are compared rather than subtracted: frame_idx is unsigned, and a difference
    // would wrap instead of turning negative.
    const auto *x = static_cast<const VAPictureH264 *>(a);
    const auto *y = static_cast<const VAPictureH264 *>(b);
    return x->frame_idx < y->frame_idx ? 1 : x->frame_idx > y->frame_idx ? -1 : 0;
}
int byPocAsc(const void *a, const void *b)
{
    const auto *x = static_cast<const VAPictureH264 *>(a);
    const auto *y = static_cast<const VAPictureH264 *>(b);
    return x->TopFieldOrderCnt < y->TopFieldOrderCnt ? -1 : x->TopFieldOrderCnt > y->TopFieldOrderCnt ? 1 : 0;
}
int byPocDesc(const void *a, const void *b)
{
    return -byPocAsc(a, b);
}

void sortReferences(qzgpuCodecContext *ctx)
{
    // Builds the default list orders from refH264 and the order count in currH264, so fillPicture
    // has to have set currH264 for this picture first. Unused entries stay invalid.
    const uint32_t n = ctx->numShortTerm;
    for (auto *l : {ctx->refListP0, ctx->refListB0, ctx->refListB1})
        for (int i = 0; i < 32; ++i)
            invalidPicture(&l[i]);
    memcpy(ctx->refListP0, ctx->refH264, n * sizeof(VAPictureH264));
    qsort(ctx->refListP0, n, sizeof(VAPictureH264), byFrameIdxDesc);

    const int32_t cur = ctx->currH264.TopFieldOrderCnt;
    VAPictureH264 before[QZGPU_MAX_REFS], after[QZGPU_MAX_REFS];
    uint32_t nb = 0, na = 0;
    // Splits the references around the current picture. With references at order counts 0, 4 and
    // 12 and the current one at 8, before sorts to 4, 0 and after to 12; list B0 becomes 4, 0, 12
    // and list B1 becomes 12, 4, 0, each starting with the nearest picture on its own side.
    for (uint32_t i = 0; i < n; ++i) {
        if (ctx->refH264[i].TopFieldOrderCnt < cur)
            before[nb++] = ctx->refH264[i];
        else
            after[na++] = ctx->refH264[i];
    }
    qsort(before, nb, sizeof(VAPictureH264), byPocDesc);
    qsort(after, na, sizeof(VAPictureH264), byPocAsc);
    memcpy(ctx->refListB0, before, nb * sizeof(VAPictureH264));
    memcpy(ctx->refListB0 + nb, after, na * sizeof(VAPictureH264));
    memcpy(ctx->refListB1, after, na * sizeof(VAPictureH264));
    memcpy(ctx->refListB1 + na, before, nb * sizeof(VAPictureH264));
}

// --- parameter buffers ---

void fillSequence(qzgpuCodecContext *ctx)
{
    VAEncSequenceParameterBufferH264 &seq = ctx->seqH264;
    memset(&seq, 0, sizeof(seq));
    seq.seq_parameter_set_id = 0;
    seq.level_idc = uint8_t(ctx->level);
    seq.intra_period = ctx->intraPeriod;
    seq.intra_idr_period = ctx->idrInterval;
    // Takes the effective distance, not ipPeriod itself, so the driver is told of B pictures only
    // when they can be coded.
    seq.ip_period = uint32_t(qzgpuH264AnchorDistance(ctx));
    seq.bits_per_second = ctx->bitrate;
    seq.max_num_ref_frames = qzgpuRefLimit(ctx);
    seq.picture_width_in_mbs = uint16_t(ctx->alignedWidth / 16);
    seq.picture_height_in_mbs = uint16_t(ctx->alignedHeight / 16);
    seq.seq_fields.bits.chroma_format_idc = 1;
    seq.seq_fields.bits.frame_mbs_only_flag = 1;
    seq.seq_fields.bits.direct_8x8_inference_flag = 1;
    // The bitstream stores this width less 4: 12 bits are written as 8, and 8 bits as 4. It must
    // describe the same width that maxFrameNum is derived from, or the decoder would wrap
    // frame_num at another point than update_ReferenceFrames does.
    seq.seq_fields.bits.log2_max_frame_num_minus4 = ctx->log2MaxFrameNum - 4;
    seq.seq_fields.bits.pic_order_cnt_type = uint32_t(ctx->pocType);
    seq.seq_fields.bits.log2_max_pic_order_cnt_lsb_minus4 = ctx->pocType == 0 ? ctx->log2MaxPocLsb - 4 : 0;
    seq.time_scale = 900;
    seq.num_units_in_tick = 15;
    // The picture is coded at its aligned size and cropped back by the decoder. With 4:2:0 frames
    // the offsets count units of two luma samples: a height of 1080 is coded as 1088, so the
    // bottom offset is 8 / 2 = 4; a width of 1366 is coded as 1408, so the right offset is 42 / 2
    // = 21.
    if (ctx->alignedWidth != ctx->width || ctx->alignedHeight != ctx->height) {
        seq.frame_cropping_flag = 1;
        seq.frame_crop_left_offset = 0;
        seq.frame_crop_right_offset = (ctx->alignedWidth - ctx->width) / 2;
        seq.frame_crop_top_offset = 0;
        seq.frame_crop_bottom_offset = (ctx->alignedHeight - ctx->height) / 2;
    }
}

int render_sequence(qzgpuCodecContext *ctx)
{
    // Rate control travels with the sequence, hence only with an IDR that carries one. A bitrate
    // changed between those goes out through the rateChanged branch of codePicture.
    VABufferID ids[2] = {
        qzgpuMakeBuffer(ctx, VAEncSequenceParameterBufferType, sizeof(ctx->seqH264), &ctx->seqH264),
        qzgpuMakeRateControl(ctx),
    };
    return qzgpuRenderBuffers(ctx, ids, 2);
}

void fillPicture(qzgpuCodecContext *ctx, const qzgpuPendingFrame &f, int type, int32_t poc)
{
    // Besides the parameter buffer this sets currH264, which sortReferences reads for the order
    // count and update_ReferenceFrames later stores as the new reference. It therefore has to run
    // before both, and once for each picture.
    VAEncPictureParameterBufferH264 &pic = ctx->picH264;
    memset(&pic, 0, sizeof(pic));
    ctx->currH264.picture_id = f.surface;
    ctx->currH264.frame_idx = ctx->frameNum;
    ctx->currH264.flags = 0;
    ctx->currH264.TopFieldOrderCnt = poc;
    ctx->currH264.BottomFieldOrderCnt = poc;
    pic.CurrPic = ctx->currH264;
    // Entries from numShortTerm on are marked invalid explicitly, since the memset above would
    // leave them naming surface 0.
    for (int i = 0; i < 16; ++i) {
        if (uint32_t(i) < ctx->numShortTerm)
            pic.ReferenceFrames[i] = ctx->refH264[i];
        else
            invalidPicture(&pic.ReferenceFrames[i]);
    }
    if (getenv("TO_DEL")) {
        sortReferences(ctx);
        for (auto &r : pic.ReferenceFrames)
            invalidPicture(&r);
        if (type == QZGPU_H264_P && ctx->numShortTerm > 0) {
            pic.ReferenceFrames[0] = ctx->refListP0[0];
        } else if (type == QZGPU_H264_B && ctx->numShortTerm > 0) {
            pic.ReferenceFrames[0] = ctx->refListB0[0];
            pic.ReferenceFrames[1] = ctx->refListB1[0];
        }
    }
    pic.pic_parameter_set_id = 0;
    pic.seq_parameter_set_id = 0;
    pic.pic_fields.bits.idr_pic_flag = type == QZGPU_H264_IDR;
    // B pictures are not references here. This has to agree with update_ReferenceFrames, which
    // neither stores a B picture nor advances frameNum after one.
    pic.pic_fields.bits.reference_pic_flag = type != QZGPU_H264_B;
    // Constrained Baseline has no CABAC.
    pic.pic_fields.bits.entropy_coding_mode_flag = ctx->entropy != 2 && !isBaseline(ctx);
    pic.pic_fields.bits.deblocking_filter_control_present_flag = 1;
    pic.frame_num = uint16_t(ctx->frameNum);
    // Coded buffers are reused in a ring by display index: frame d and frame d + QZGPU_SLOTS share
    // one. codePicture and h264QueueOutput compute the same index, and all three must stay in step
    // or the output would be read from another frame's buffer.
    pic.coded_buf = ctx->codedBuf[f.display % QZGPU_SLOTS];
    pic.last_picture = 0;
    pic.pic_init_qp = uint8_t(ctx->qpI);
}

int render_picture(qzgpuCodecContext *ctx)
{
    VABufferID id = qzgpuMakeBuffer(ctx, VAEncPictureParameterBufferType, sizeof(ctx->picH264), &ctx->picH264);
    return qzgpuRenderBuffers(ctx, &id, 1);
}

int render_packedsequence(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_seq_buffer(&ctx->seqH264, ctx->profile, ctx->constraintFlags, &bs);
    // The result is kept until the bitstream is freed, so a failed render does not leak it. The
    // header is built from seqH264, which must already be filled for this picture.
    const int rc = qzgpuRenderPacked(ctx, VAEncPackedHeaderSequence, &bs);
    bitstream_free(&bs);
    return rc;
}

int render_packedpicture(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_pic_buffer(&ctx->picH264, &bs);
    const int rc = qzgpuRenderPacked(ctx, VAEncPackedHeaderPicture, &bs);
    bitstream_free(&bs);
    return rc;
}

int render_packedslice(qzgpuCodecContext *ctx)
{
    bitstream bs;
    // The slice header depends on fields of the sequence and the picture as well as the slice, so
    // all three structures must be complete; render_slice calls this only after its last field is
    // set.
    build_packed_slice_buffer(&ctx->seqH264, &ctx->picH264, &ctx->sliceH264, &bs);
    const int rc = qzgpuRenderPacked(ctx, VAEncPackedHeaderSlice, &bs);
    bitstream_free(&bs);
    return rc;
}

[[maybe_unused]] int render_packedsei(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_sei_buffer_timing(ctx->bitrate, ctx->encodeCounter, &bs);
    const int rc = qzgpuRenderPacked(ctx, VAEncPackedHeaderRawData, &bs);
    bitstream_free(&bs);
    return rc;
}

int render_slice(qzgpuCodecContext *ctx, const qzgpuPendingFrame &f, int type)
{
    // Sorted here, after fillPicture has set the order count of the current picture; lists left
    // from the previous picture would be split around the wrong point.
    sortReferences(ctx);
    VAEncSliceParameterBufferH264 &s = ctx->sliceH264;
    memset(&s, 0, sizeof(s));
    s.macroblock_address = 0;
    // One slice covers the whole picture. A macroblock is 16 x 16 = 256 pixels, so 1920 x 1088
    // gives 8160 macroblocks.
    s.num_macroblocks = ctx->alignedWidth * ctx->alignedHeight / 256;
    s.slice_type = type == QZGPU_H264_IDR || type == QZGPU_H264_I ? H264_SLICE_I
                   : type == QZGPU_H264_B                         ? H264_SLICE_B
                                                                  : H264_SLICE_P;
    s.pic_parameter_set_id = 0;
    s.idr_pic_id = uint16_t(ctx->idrPicId);
    for (int i = 0; i < 32; ++i) {
        invalidPicture(&s.RefPicList0[i]);
        invalidPicture(&s.RefPicList1[i]);
    }
    // maxRefFrames packs two limits: list 0 in the low 16 bits, list 1 in the high 16. With
    // 0x00010003 and two references held, list 0 takes min(3, 2) = 2 entries and list 1 takes
    // min(1, 2) = 1. A list 0 limit of zero is raised to one so that a P picture can still name
    // its reference.
    const uint32_t l0 = std::max<uint32_t>(ctx->maxRefFrames & 0xffff, 1);
    const uint32_t l1 = ctx->maxRefFrames >> 16;
    const uint32_t n = ctx->numShortTerm;
    if (s.slice_type == H264_SLICE_P) {
        for (uint32_t i = 0; i < std::min(l0, n); ++i)
            s.RefPicList0[i] = ctx->refListP0[i];
    } else if (s.slice_type == H264_SLICE_B) {
        for (uint32_t i = 0; i < std::min(l0, n); ++i)
            s.RefPicList0[i] = ctx->refListB0[i];
        for (uint32_t i = 0; i < std::min(std::max<uint32_t>(l1, 1), n); ++i)
            s.RefPicList1[i] = ctx->refListB1[i];
    }
    s.direct_spatial_mv_pred_flag = 1;
    s.slice_alpha_c0_offset_div2 = 0;
    s.slice_beta_offset_div2 = 0;
    // Order counts restart at each IDR, and only the low part is transmitted. With maxPocLsb 256,
    // an IDR at display 100 and this frame at 400, the distance is 300 and the field is 44. Type 2
    // sends no such field, as its order follows from frame_num.
    s.pic_order_cnt_lsb = ctx->pocType == 0 ? uint16_t((f.display - ctx->lastIdrDisplay) % ctx->maxPocLsb) : 0;
    // The packed header is rendered ahead of the slice parameters it belongs to. If that fails the
    // slice buffer is not sent, and the error makes codePicture drop the frame after vaEndPicture.
    if (ctx->packedHeaders && (ctx->packedOffered & VA_ENC_PACKED_HEADER_SLICE) && render_packedslice(ctx) != 0)
        return -1;
    VABufferID id = qzgpuMakeBuffer(ctx, VAEncSliceParameterBufferType, sizeof(s), &s);
    return qzgpuRenderBuffers(ctx, &id, 1);
}

// --- references ---

void releaseReferences(qzgpuCodecContext *ctx, qzgpuReleases &rel)
{
    // The surfaces are only collected in rel, not destroyed: frames still queued for output may
    // depend on them, so the caller decides when they go.
    for (auto &r : ctx->refH264) {
        rel.add(r.picture_id);
        invalidPicture(&r);
    }
    ctx->numShortTerm = 0;
}

void update_ReferenceFrames(qzgpuCodecContext *ctx, int type, qzgpuReleases &rel)
{
    // A B picture leaves the list and frameNum untouched, so the next picture is coded with the
    // same frame_num the B picture had.
    if (type == QZGPU_H264_B)
        return;
    // A sliding window with the newest reference at index 0. With a limit of 2 and both places
    // filled, entry 1 is released, entry 0 moves to 1 and the current picture takes 0. The limit
    // must be at least 1, since limit - 1 is unsigned.
    const uint32_t limit = qzgpuRefLimit(ctx);
    VAPictureH264 cur = ctx->currH264;
    cur.flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
    // The one that drops out of the list goes with this frame's releases.
    if (ctx->numShortTerm >= limit) {
        for (uint32_t i = limit - 1; i < QZGPU_MAX_REFS; ++i) {
            rel.add(ctx->refH264[i].picture_id);
            invalidPicture(&ctx->refH264[i]);
        }
        ctx->numShortTerm = limit - 1;
    }
    // The last array entry falls off the end in this shift, so its surface must already have been
    // passed to rel by the block above; the ranges overlap, which is why memcpy would not do.
    memmove(&ctx->refH264[1], &ctx->refH264[0], (QZGPU_MAX_REFS - 1) * sizeof(VAPictureH264));
    ctx->refH264[0] = cur;
    ++ctx->numShortTerm;
    // Wraps at the width announced in the sequence: with 8 bits, 255 is followed by 0. codePicture
    // calls this only after the driver accepted the picture, so a dropped frame leaves no gap in
    // frame_num.
    ctx->frameNum = (ctx->frameNum + 1) % ctx->maxFrameNum;
}

// --- output ---

void *qzgpuH264OutputThread(void *arg)
{
    auto *ctx = static_cast<qzgpuCodecContext *>(arg);
    pthread_mutex_lock(&ctx->queueMutex);
    for (;;) {
        // The loop covers spurious wake-ups. A stop request alone does not end the thread: while
        // nodes remain, queueHead is set and they are handled first.
        while (!ctx->queueHead && !ctx->queueStop)
            pthread_cond_wait(&ctx->queueCond, &ctx->queueMutex);
        qzgpuOutputNode *node = ctx->queueHead;
        if (!node)
            break; // stopped with the queue drained
        ctx->queueHead = node->next;
        if (!ctx->queueHead)
            ctx->queueTail = nullptr;
        // From here the node is off the queue and belongs to this thread alone. The lock is
        // dropped so that the encoder can go on queueing while the output is read.
        pthread_mutex_unlock(&ctx->queueMutex);

        // A node without a frame only carries surfaces to release after the frames before it.
        if (node->frame.surface != VA_INVALID_SURFACE)
            qzgpuEncodeOutput(ctx, &node->frame, ctx->codedBuf[node->codedIndex], node->picType);
        // Released only after this frame's output has been read, because the driver may use these
        // surfaces until the picture is finished.
        for (int i = 0; i < node->releaseCount; ++i)
            qzgpuDestroySurface(ctx, node->release[i]);

        pthread_mutex_lock(&ctx->queueMutex);
        // The counts drop only after the read above. Lowering them when the node was taken would
        // let waitCodedBuffer hand the buffer to a new picture while it is still being read.
        if (node->frame.surface != VA_INVALID_SURFACE) {
            if (node->frame.outSlot >= 0 && node->frame.outSlot < QZGPU_SLOTS)
                --ctx->out[node->frame.outSlot].pending;
            --ctx->codedPending[node->codedIndex];
        }
        // Waiters on this condition look for different things, one for a single coded buffer and
        // another for an empty queue, so waking just one could wake the wrong one.
        pthread_cond_broadcast(&ctx->outputCond);
        free(node);
    }
    pthread_mutex_unlock(&ctx->queueMutex);
    return nullptr;
}

// Waits until the output thread has handled everything queued.
void waitQueueEmpty(qzgpuCodecContext *ctx)
{
    pthread_mutex_lock(&ctx->queueMutex);
    for (;;) {
        // Both tests are needed. The counts include a frame already taken off the queue whose
        // output is still being read, which queueHead no longer shows; queueHead covers nodes that
        // only carry releases, which are not counted.
        int pending = 0;
        for (int i = 0; i < QZGPU_SLOTS; ++i)
            pending += ctx->codedPending[i];
        if (pending == 0 && !ctx->queueHead)
            break;
        pthread_cond_wait(&ctx->outputCond, &ctx->queueMutex);
    }
    pthread_mutex_unlock(&ctx->queueMutex);
}

int h264QueueOutput(qzgpuCodecContext *ctx, const qzgpuPendingFrame &f, int picType, qzgpuReleases &rel)
{
    // Hands the frame and its releases to the output thread, which frees the node. A frame with an
    // invalid surface makes a node that only carries releases and touches no counter.
    auto *node = static_cast<qzgpuOutputNode *>(calloc(1, sizeof(qzgpuOutputNode)));
    if (!node) {
        // No node: read it out here rather than lose it (the thread's earlier frames first).
        waitQueueEmpty(ctx);
        const int rc = f.surface == VA_INVALID_SURFACE
                           ? 0
                           : qzgpuEncodeOutput(ctx, &f, ctx->codedBuf[f.display % QZGPU_SLOTS], picType);
        rel.finish(ctx);
        return rc;
    }
    node->ctx = ctx;
    node->frame = f;
    const bool output = f.surface != VA_INVALID_SURFACE;
    node->picType = picType;
    node->codedIndex = int32_t(f.display % QZGPU_SLOTS);
    for (int i = 0; i < rel.count; ++i)
        node->release[i] = rel.ids[i];
    node->releaseCount = rel.count;
    // The ids now belong to the node. Leaving the count would let the caller's list name surfaces
    // that the thread destroys as well.
    rel.count = 0;
    pthread_mutex_lock(&ctx->queueMutex);
    // Counted under the same lock that links the node, so the thread cannot lower a count before
    // it has been raised. The conditions mirror those in qzgpuH264OutputThread; changing one side
    // alone would leave a count that does not return to zero.
    if (output) {
        if (f.outSlot >= 0 && f.outSlot < QZGPU_SLOTS)
            ++ctx->out[f.outSlot].pending;
        ++ctx->codedPending[node->codedIndex];
    }
    if (ctx->queueTail)
        ctx->queueTail->next = node;
    else
        ctx->queueHead = node;
    ctx->queueTail = node;
    pthread_cond_signal(&ctx->queueCond);
    pthread_mutex_unlock(&ctx->queueMutex);
    return 0;
}

void stopOutputThread(qzgpuCodecContext *ctx)
{
    // queueReady is set only once the thread exists, so without one there is nothing to join. It
    // is cleared below, which makes a second call do nothing.
    if (!ctx->queueReady)
        return;
    pthread_mutex_lock(&ctx->queueMutex);
    ctx->queueStop = 1;
    pthread_cond_broadcast(&ctx->queueCond);
    pthread_mutex_unlock(&ctx->queueMutex);
    // Returns once the thread has drained the queue, so frames queued before the stop are still
    // read out. The flags are reset only afterwards, as the thread reads queueStop until it
    // leaves.
    pthread_join(ctx->outputThread, nullptr);
    ctx->queueReady = 0;
    ctx->queueStop = 0;
}

// Waits until no queued frame still reads the coded buffer.
void waitCodedBuffer(qzgpuCodecContext *ctx, int index)
{
    // Without the thread codePicture reads each output before it returns, so no buffer is left in
    // use.
    if (!ctx->queueReady)
        return;
    pthread_mutex_lock(&ctx->queueMutex);
    while (ctx->codedPending[index] > 0)
        pthread_cond_wait(&ctx->outputCond, &ctx->queueMutex);
    pthread_mutex_unlock(&ctx->queueMutex);
}

// --- one picture ---

int codePicture(qzgpuCodecContext *ctx, qzgpuPendingFrame f, int type)
{
    // Gathers the surfaces this picture makes obsolete. Every way out hands them on: to the queue
    // while the thread runs, otherwise to finish once the output has been read or the frame has
    // failed.
    qzgpuReleases rel;
    const bool due = qzgpuStatDue(ctx);
    f.frameType = type;
    f.outSlot = ctx->outSlot;
    // An IDR starts numbering afresh, so the references, frame_num and order count state are reset
    // before any parameter is filled from them.
    if (type == QZGPU_H264_IDR) {
        releaseReferences(ctx, rel);
        ctx->frameNum = 0;
        ctx->lastIdrDisplay = f.display;
        ctx->prevPocMsb = 0;
        ctx->prevPocLsb = 0;
        // The first IDR keeps id 0, the second gets 1, and 65535 is followed by 0. H.264 requires
        // two consecutive IDR pictures to differ in this id, or a decoder could take them for one
        // picture.
        if (ctx->idrCount++ > 0)
            ctx->idrPicId = (ctx->idrPicId + 1) & 0xffff;
    }
    // On failure this function disposes of the frame, so the caller must not use its surface or
    // descriptor again.
    auto fail = [&]() {
        rel.add(f.surface);
        qzgpuCloseFd(f.fd);
        // Frames still queued may wait on these surfaces: they go after them.
        if (ctx->queueReady) {
            // The empty frame needs an invalid surface to be recognised as carrying releases only.
            // Its display index of zero then does no harm, because no coded buffer is counted for
            // it.
            qzgpuPendingFrame none{};
            none.surface = VA_INVALID_SURFACE;
            none.fd = -1;
            h264QueueOutput(ctx, none, QZGPU_PIC_OTHER, rel);
        } else {
            rel.finish(ctx);
        }
        // Without the IDR the references are gone: the next frame is an IDR.
        if (type == QZGPU_H264_IDR)
            ctx->forceIdr = 1;
        return -1;
    };

    if (ctx->vpp && !f.converted && qzgpuConvertFrame(ctx, &f) != 0)
        return fail(); // nothing valid to code: the frame is skipped

    const int codedIndex = int(f.display % QZGPU_SLOTS);
    // Must come before vaBeginPicture: the new picture will write to this buffer, and the frame
    // QZGPU_SLOTS earlier may still be waiting there for the output thread.
    waitCodedBuffer(ctx, codedIndex);
    uint64_t t0 = qzgpuNowUs();
    if (QZGPU_VA_FAIL(vaBeginPicture(ctx->vaDpy, ctx->context, f.surface), "vaBeginPicture"))
        return fail();
    if (due)
        qzfbc_log(LOG_CRIT, "BeginPicture time %lu us", (unsigned long)(qzgpuNowUs() - t0));

    t0 = qzgpuNowUs();
    // Comes after the IDR reset above, since the order count is computed from the state that the
    // reset clears.
    const int32_t poc = qzgpuPictureOrderCount(ctx, f.display, type == QZGPU_H264_B);
    // Filled for every picture, even when the sequence is not sent, because the packed slice
    // header is built from it too.
    fillSequence(ctx);
    fillPicture(ctx, f, type, poc);
    // Errors are gathered instead of returned at once: after a successful vaBeginPicture the
    // picture has to be closed by vaEndPicture, or the context would be left with an open picture.
    // The frame is dropped after that call.
    int rc = 0;
    // The sequence and the parameter sets go with every IDR while the switch is on, and with the
    // first IDR that is coded after set-up in any case (the first frame may have failed after the
    // switch went off; a driver without packed headers needs the sequence as much).
    const bool withSequence = type == QZGPU_H264_IDR && (ctx->packedHeaders || !ctx->seqSent);
    if (withSequence) {
        rc |= render_sequence(ctx);
        rc |= render_picture(ctx);
        if (ctx->packedOffered) {
            if (ctx->packedOffered & VA_ENC_PACKED_HEADER_SEQUENCE)
                rc |= render_packedsequence(ctx);
            if (ctx->packedOffered & VA_ENC_PACKED_HEADER_PICTURE)
                rc |= render_packedpicture(ctx);
        }
    } else {
        rc |= render_picture(ctx);
    }
    if (ctx->rateChanged) {
        rc |= qzgpuRenderBitrate(ctx);
        ctx->rateChanged = 0;
    }
    rc |= qzgpuRenderFrameRate(ctx);
    rc |= qzgpuRenderRoi(ctx);
    rc |= render_slice(ctx, f, type);
    if (due)
        qzfbc_log(LOG_CRIT, "RenderParam time %lu us", (unsigned long)(qzgpuNowUs() - t0));

    t0 = qzgpuNowUs();
    const VAStatus end = vaEndPicture(ctx->vaDpy, ctx->context);
    const uint64_t took = qzgpuNowUs() - t0;
    // With statistics on, a call of 20 ms or more is logged even when no report is due, so single
    // stalls show up.
    if (ctx->statistic && (took >= 20000 || due))
        qzfbc_log(LOG_CRIT, "EndPicture time %lu us", (unsigned long)took);
    if (QZGPU_VA_FAIL(end, "vaEndPicture") || rc != 0)
        return fail();
    // Set only after the driver accepted the picture; if the first IDR fails, the next one still
    // brings the sequence.
    if (withSequence)
        ctx->seqSent = 1;

    const int picType = picTypeOf(type);
    ctx->picType = picType;
    // The reference list changes only for a picture that was coded. For a failed P or B picture it
    // stays as it was, and the next picture can still predict from it.
    update_ReferenceFrames(ctx, type, rel);
    if (type == QZGPU_H264_B)
        rel.add(f.surface); // never a reference: it goes once it is read
    // The mode set up holds until the next set-up: while the thread runs, every frame goes through it.
    if (ctx->queueReady)
        return h264QueueOutput(ctx, f, picType, rel);
    rc = qzgpuEncodeOutput(ctx, &f, ctx->codedBuf[codedIndex], picType);
    // Comes after the output has been read, when the driver no longer needs the dropped
    // references.
    rel.finish(ctx);
    return rc;
}

// A held frame is kept as the converter's copy.
int heldCopy(qzgpuCodecContext *ctx, qzgpuPendingFrame &f)
{
    return qzgpuConvertFrame(ctx, &f);
}

} // namespace

int qzgpuH264AnchorDistance(const qzgpuCodecContext *ctx)
{
    // B pictures need an order count that can differ from coding order, which type 2 rules out,
    // and at least one list 1 reference. An ipPeriod of 3 thus stays 3 with type 0, two B pictures
    // between anchors, but becomes 1 with type 2.
    if (ctx->ipPeriod <= 1 || ctx->pocType == 2 || (ctx->maxRefFrames >> 16) == 0)
        return 1;
    return std::min(ctx->ipPeriod, QZGPU_SLOTS);
}

int qzgpuSetupH264Va(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // 1. constants and a clean state
    ctx->log2MaxFrameNum = ctx->vpp ? 8 : 12;
    // With 8 bits the count wraps at 256, with 16 bits at 65536. maxPocLsb below must be derived
    // from this same width, because fillSequence announces it and render_slice wraps with it.
    ctx->log2MaxPocLsb = ctx->vpp ? 8 : 16;
    ctx->maxFrameNum = 1u << ctx->log2MaxFrameNum;
    ctx->maxPocLsb = 1u << ctx->log2MaxPocLsb;
    ctx->prevPocMsb = ctx->prevPocLsb = 0;
    ctx->constraintFlags = 0;
    memset(ctx->attribs, 0, sizeof(ctx->attribs));
    ctx->numAttribs = 0;
    ctx->packedAttribIndex = -1;
    ctx->packedHeaders = 0;
    ctx->packedOffered = 0;
    ctx->encodeCounter = ctx->displayIndex = ctx->lastIdrDisplay = 0;
    ctx->frameNum = 0;
    ctx->numShortTerm = 0;
    ctx->idrPicId = 0;
    ctx->idrCount = 0;
    ctx->seqSent = 0;
    ctx->numHeld = 0;
    // Starts at one reference for each list, list 1 in the high half. A high half of zero would
    // turn B pictures off in qzgpuH264AnchorDistance.
    ctx->maxRefFrames = 1u | (1u << 16);
    ctx->srcFourcc = ctx->vpp ? VA_FOURCC_NV12 : VA_FOURCC_BGRX;
    memset(&ctx->seqH264, 0, sizeof(ctx->seqH264));
    memset(&ctx->picH264, 0, sizeof(ctx->picH264));
    memset(&ctx->sliceH264, 0, sizeof(ctx->sliceH264));
    for (auto &r : ctx->refH264)
        invalidPicture(&r);
    // Checked before the display is opened, so a plain return leaves nothing to undo.
    if (ctx->pocType != 0 && ctx->pocType != 2) {
        qzfbc_log(LOG_ERR, "picture order count type %d is not supported (0 or 2)", ctx->pocType);
        return -1;
    }

    // 2. coded size
    ctx->alignedWidth = (ctx->width + 63) & ~63u;
    // Rounds up to whole macroblocks, while the width above goes to a multiple of 64: 1366 x 768
    // becomes 1408 x 768 and 1920 x 1080 becomes 1920 x 1088. Sizes that already fit stay
    // unchanged.
    ctx->alignedHeight = (ctx->height + 15) & ~15u;
    if (ctx->alignedWidth != ctx->width || ctx->alignedHeight != ctx->height)
        qzfbc_log(LOG_INFO, "source frame is %dx%d, clip to %dx%d\n", ctx->width, ctx->height, ctx->alignedWidth,
                  ctx->alignedHeight);

    // 3. display
    ctx->vaDpy = va_open_display(ctx->drmFd);
    if (!ctx->vaDpy)
        return -1;
    int major = 0, minor = 0;
    // setupCodec does not call the end function when this step fails, so the display has to be
    // closed here. The null pointer then tells endEncoder and qzgpuEncodeH264End that no display
    // is left.
    auto failDisplay = [&]() {
        vaTerminate(ctx->vaDpy);
        va_close_display(ctx->vaDpy, ctx->drmFd);
        ctx->vaDpy = nullptr;
        return -1;
    };
    if (QZGPU_VA_FAIL(vaInitialize(ctx->vaDpy, &major, &minor), "vaInitialize"))
        return failDisplay();

    // 4. profile
    const ProfileRow *row = nullptr;
    for (const auto &p : kProfiles)
        if (p.profile == ctx->profile)
            row = &p;
    if (!row) {
        qzfbc_log(LOG_INFO, "unknow profile. Set to Constrained Baseline");
        row = &kProfiles[0];
    } else {
        qzfbc_log(LOG_INFO, "%s", row->line);
    }
    ctx->profile = row->profile;
    ctx->constraintFlags = row->constraints;

    // 5. level
    if (std::find(std::begin(kLevels), std::end(kLevels), ctx->level) == std::end(kLevels))
        ctx->level = 42;

    // 6. entry point
    const int entry = qzgpuFindEncodeEntrypoint(ctx);
    if (entry == -2) {
        qzfbc_log(LOG_ERR, "error: failed to initialize VA entrypoints array\n");
        return failDisplay();
    }
    if (entry != 0) {
        qzfbc_log(LOG_ERR, "Can't find entrypoint for H264 profiles\n");
        return failDisplay();
    }

    // 7.-11. attributes
    VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS]{};
    qzgpuQueryEncodeAttribs(ctx, attr);
    // The positions in attr have a fixed meaning below: 0 is the surface format, 1 rate control
    // and 2 packed headers. The unsupported marker must be ruled out before testing bits, since
    // its own set bit could pass for an offered one.
    auto reported = [](const VAConfigAttrib &a) { return a.value != VA_ATTRIB_NOT_SUPPORTED; };

    if (!reported(attr[0]) || !(attr[0].value & VA_RT_FORMAT_YUV420)) {
        qzfbc_log(LOG_ERR, "Not find desired YUV420 RT format\n");
        return failDisplay();
    }
    qzgpuAddAttrib(ctx, VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420);

    if (reported(attr[1])) {
        const uint32_t offered = attr[1].value;
        qzfbc_log(LOG_INFO, "Support rate control mode (0x%x):\n", offered);
        for (const auto &r : kRcNames)
            if (offered & r.bit)
                qzfbc_log(LOG_INFO, r.line, r.bit);
        // If the mode is replaced, the new one is stored in rcMode, so the configuration attribute
        // added below and later rate control use the mode the driver accepted.
        if (!(offered & ctx->rcMode)) {
            qzfbc_log(LOG_WARNING, "Warning: Don't support the specified RateControl mode, switch to : %s!!!(0x%x)\n",
                      rcName(ctx->rcMode), ctx->rcMode);
            for (uint32_t bit : kRcPreference) {
                if (offered & bit) {
                    ctx->rcMode = bit;
                    qzfbc_log(LOG_INFO, "RateControl mode: %s\n", rcName(bit));
                    break;
                }
            }
        }
        qzgpuAddAttrib(ctx, VAConfigAttribRateControl, ctx->rcMode);
        qzfbc_log(LOG_INFO, "rc 0x%x \n", ctx->rcMode);
    }

    // A driver that reports the attribute without any kind takes no packed header.
    if (reported(attr[2]) && attr[2].value != VA_ENC_PACKED_HEADER_NONE) {
        qzfbc_log(LOG_INFO, "Support VAConfigAttribEncPackedHeaders\n");
        ctx->packedHeaders = 1;
        uint32_t want = VA_ENC_PACKED_HEADER_NONE;
        for (const auto &p : kPackedNames) {
            if (attr[2].value & p.bit) {
                qzfbc_log(LOG_INFO, "%s", p.line);
                want |= p.bit;
            }
        }
        ctx->packedOffered = want;
        // Noted before the attribute is added, while numAttribs is still the index the new entry
        // will take.
        ctx->packedAttribIndex = ctx->numAttribs;
        qzgpuAddAttrib(ctx, VAConfigAttribEncPackedHeaders, want);
    }

    qzgpuTakeEncodeAttribs(ctx, attr, "\n");
    if (ctx->ipPeriod > 1 && qzgpuH264AnchorDistance(ctx) != ctx->ipPeriod)
        qzfbc_log(LOG_WARNING, "anchor distance %d: coded with %d (B pictures need list 1 and order count type 0)",
                  ctx->ipPeriod, qzgpuH264AnchorDistance(ctx));
    return 0;
}

int qzgpuSetupH264Encode(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // Every handle is marked unset before the first call that can fail. The error returns below do
    // not clean up; setupCodec answers them with qzgpuEncodeEnd, which must be able to tell what
    // was created from what was not.
    ctx->ppSurface = VA_INVALID_SURFACE;
    ctx->ppConfig = VA_INVALID_ID;
    ctx->ppContext = VA_INVALID_ID;
    ctx->config = VA_INVALID_ID;
    ctx->context = VA_INVALID_ID;
    ctx->queueHead = ctx->queueTail = nullptr;
    ctx->queueStop = 0;
    ctx->queueReady = 0;
    for (int i = 0; i < QZGPU_SLOTS; ++i) {
        ctx->srcSurface[i] = VA_INVALID_SURFACE;
        ctx->spareSurface[i] = VA_INVALID_SURFACE;
        ctx->codedBuf[i] = VA_INVALID_ID;
        ctx->codedPending[i] = 0;
        ctx->out[i].pending = 0;
    }
    for (auto &r : ctx->refH264)
        invalidPicture(&r);

    if (QZGPU_VA_FAIL(
            vaCreateConfig(ctx->vaDpy, ctx->profile, ctx->entrypoint, ctx->attribs, ctx->numAttribs, &ctx->config),
            "vaCreateConfig")) {
        ctx->config = VA_INVALID_ID;
        return -1;
    }
    qzfbc_log(LOG_INFO, "frame_width_aligned frame_height_aligned %dx%d\n", ctx->alignedWidth, ctx->alignedHeight);

    // The surface format has to match srcFourcc, which qzgpuSetupH264Va sets to NV12 when frames
    // are converted and to BGRX otherwise.
    const unsigned spareFormat = ctx->srcFourcc == VA_FOURCC_NV12 ? VA_RT_FORMAT_YUV420 : VA_RT_FORMAT_RGB32;
    if (QZGPU_VA_FAIL(vaCreateSurfaces(ctx->vaDpy, spareFormat, ctx->alignedWidth, ctx->alignedHeight,
                                       ctx->spareSurface, QZGPU_SLOTS, nullptr, 0),
                      "vaCreateSurfaces")) {
        for (auto &s : ctx->spareSurface)
            s = VA_INVALID_SURFACE;
        return -1;
    }
    if (QZGPU_VA_FAIL(vaCreateContext(ctx->vaDpy, ctx->config, int(ctx->alignedWidth), int(ctx->alignedHeight),
                                      VA_PROGRESSIVE, nullptr, 0, &ctx->context),
                      "vaCreateContext")) {
        ctx->context = VA_INVALID_ID;
        return -1;
    }
    // The conversion context matters only when frames are converted.
    if (get_pp_context(ctx) != 0 && ctx->vpp)
        return -1;

    // Three bytes per pixel plus 64 KiB, computed from the aligned size: 1920 x 1088 gives 6266880
    // + 65536 = 6332416 bytes for each slot.
    const unsigned codedSize = ctx->alignedWidth * ctx->alignedHeight * 3 + 65536;
    for (auto &b : ctx->codedBuf) {
        if (QZGPU_VA_FAIL(vaCreateBuffer(ctx->vaDpy, ctx->context, VAEncCodedBufferType, codedSize, 1, nullptr, &b),
                          "vaCreateBuffer")) {
            b = VA_INVALID_ID;
            return -1;
        }
    }
    // The thread starts last, so a failure in the steps above leaves none running. From then on
    // queueReady, not asyncOutput, tells the other functions whether output goes through the
    // queue.
    if (ctx->asyncOutput) {
        if (pthread_create(&ctx->outputThread, nullptr, qzgpuH264OutputThread, ctx) != 0) {
            qzfbc_log(LOG_ERR, "%s:%d pthread_create error.", __func__, __LINE__);
            return -1;
        }
        ctx->queueReady = 1;
    }
    return 0;
}

int qzgpuH264Encoding2display_order(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // Frames arrive in display order, so the input counter is the display index. The type is
    // chosen with the effective anchor distance, which keeps B pictures out when they cannot be
    // coded. idrInterval goes in by address, so the call is able to change it.
    ctx->displayIndex = ctx->encodeCounter;
    ctx->frameType = qzgpuGopType(ctx->encodeCounter, ctx->intraPeriod, ctx->intraPeriod, &ctx->idrInterval,
                                  qzgpuH264AnchorDistance(ctx));
    return 0;
}

uint64_t qzgpuH264EncodeIndex(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    return ctx->displayIndex;
}

int qzgpuEncodeH264Frame(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // The shared frame logic gets this codec's picture types and callbacks here: codePicture codes
    // one picture, and heldCopy converts a frame that has to wait for its anchor.
    static const qzgpuFrameCoder coder = {QZGPU_H264_P, QZGPU_H264_B, QZGPU_H264_IDR, picTypeOf, codePicture, heldCopy};
    return qzgpuCodeOrHold(ctx, coder);
}

int qzgpuEncodeH264End(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // The thread must be gone before anything is destroyed, since it reads coded buffers and
    // releases surfaces on the display that is ended below.
    stopOutputThread(ctx);
    if (!ctx->vaDpy)
        return 0;
    qzgpuEndWithReferences(ctx, ctx->refH264, invalidPicture);
    return 0;
}

// The initialisers are positional, so their order must follow the members of qzgpuEncoder. The
// extern "C" on the declaration also gives this constant external linkage, which a const at
// namespace scope would otherwise lack.
extern "C" const qzgpuEncoder qzH264encoder = {
    "h264encoder",        nullptr,
    qzgpuSetupH264Va,     qzgpuSetupH264Encode,
    qzgpuEncodeH264Frame, qzgpuEncodeH264End,
    qzgpuH264EncodeIndex, qzgpuH264Encoding2display_order,
};
