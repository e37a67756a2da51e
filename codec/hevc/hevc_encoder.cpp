// HEVC encoder over the VA encode entry point, the twin of the H.264 encoder: negotiation,
// set-up, the GOP with B pictures held until their anchor is coded (and coded as I slices),
// references, parameter buffers filled from the parameter-set records, packed headers, and the
// output, always read out at once.
#include "codec/hevc/hevc_encoder.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <va/va_backend.h>
#include <va/va_enc_hevc.h>

#include "codec/encoder_common.h"
#include "codec/bitstream/hevc_headers.h"
#include "codec/va/va_check.h"
#include "codec/va/va_layer.h"
#include "codec/va/va_render.h"
#include "qzfbc_log.h"

namespace {

// Three stages share one qzgpuCodecContext, which carries all state between calls.
// qzgpuSetupH265Va opens the display and negotiates attributes, then qzgpuSetupH265Encode builds
// the config, surfaces, context and coded buffers from them. For a frame,
// qzgpuH265Encoding2display_order sets the type and qzgpuEncodeH265Frame hands over to shared
// code, which calls back into codePicture and holdCopy. codePicture fills the parameter-set
// records at an IDR, derives the VA buffers from them, and moves the references and the decoder's
// order counts on only after vaEndPicture succeeds.
constexpr uint32_t kLevels[] = {30, 60, 63, 90, 93, 120, 123, 150, 153, 156, 180, 183, 186};
// Coding tree block size in luma samples, used to count the blocks of the single slice. It has to
// agree with the block sizes the SPS declares, because the driver is told num_ctu_in_slice from
// it.
constexpr uint32_t kCtb = 32;

// One driver capability bit. A null name marks a mode that is logged through its line when offered
// but can be neither looked up by name nor printed by name.
struct NamedBit {
    uint32_t bit;
    const char *name;
    const char *line;
};
const NamedBit kRcNames[] = {
    {VA_RC_NONE, "NONE", "NONE."},        {VA_RC_CBR, "CBR", "CBR."},
    {VA_RC_VBR, "VBR", "VBR."},           {VA_RC_VCM, "VCM", "VCM."},
    {VA_RC_CQP, "CQP", "CQP."},           {VA_RC_VBR_CONSTRAINED, "VBR_CONSTRAINED", "VBR_CONSTRAINED."},
    {VA_RC_QVBR, nullptr, "VA_RC_QVBR."}, {VA_RC_AVBR, nullptr, "VA_RC_AVBR."},
};
// Fallback order when the requested mode is not offered: the first offered entry wins. With CBR
// and CQP offered, CQP is taken because it stands earlier. QVBR and AVBR are not fallback choices.
const uint32_t kRcPreference[] = {VA_RC_VBR, VA_RC_CQP, VA_RC_VBR_CONSTRAINED, VA_RC_CBR, VA_RC_VCM, VA_RC_NONE};

// Drives both the log and the mask in set-up: an offered kind is requested only if it is listed
// here, so bits outside this table are dropped.
const NamedBit kPackedNames[] = {
    {VA_ENC_PACKED_HEADER_SEQUENCE, nullptr, "Support packed sequence headers."},
    {VA_ENC_PACKED_HEADER_PICTURE, nullptr, "Support packed picture headers."},
    {VA_ENC_PACKED_HEADER_SLICE, nullptr, "Support packed slice headers."},
    {VA_ENC_PACKED_HEADER_MISC, nullptr, "Support packed misc headers."},
};

struct Fourcc {
    uint32_t fourcc;
    const char *name;
};
const Fourcc kYuvNames[] = {
    {VA_FOURCC_NV12, "NV12"},
    {VA_FOURCC_YV12, "YV12"},
    {VA_FOURCC_IYUV, "IYUV"},
    {VA_FOURCC_UYVY, "UYVY"},
};

// Maps the HEVC frame type to the codec-neutral picture type used by the output path. It is also
// handed to the shared frame coder as a callback.
int picTypeOf(int frameType)
{
    switch (frameType) {
    case QZGPU_HEVC_IDR:
        return QZGPU_PIC_IDR;
    case QZGPU_HEVC_I:
        return QZGPU_PIC_I;
    case QZGPU_HEVC_P:
        return QZGPU_PIC_P;
    case QZGPU_HEVC_B:
        return QZGPU_PIC_B;
    default:
        return QZGPU_PIC_OTHER;
    }
}

// The shared GOP decision answers in H.264 numbering.
int fromGopType(int h264Type)
{
    switch (h264Type) {
    case QZGPU_H264_IDR:
        return QZGPU_HEVC_IDR;
    case QZGPU_H264_I:
        return QZGPU_HEVC_I;
    case QZGPU_H264_B:
        return QZGPU_HEVC_B;
    default:
        return QZGPU_HEVC_P;
    }
}

// Marks a reference entry as empty. Zeroing alone is not enough, since a picture_id of 0 could be
// a real surface; the id and the flag must both say invalid.
void invalidPicture(VAPictureHEVC *p)
{
    memset(p, 0, sizeof(*p));
    p->picture_id = VA_INVALID_SURFACE;
    p->flags = VA_PICTURE_HEVC_INVALID;
}

// Anchor distance as a divisor: the floor of 1 keeps the modulo in fillSliceHeader defined even
// when hevcAnchor is 0.
uint32_t anchorOf(const qzgpuCodecContext *ctx)
{
    return uint32_t(std::max(ctx->hevcAnchor, 1));
}

// Blocks per picture, each dimension rounded up so that a partial block at the edge counts.
// 1920x1088 gives 60 * 34 = 2040.
uint32_t ctbsOf(const qzgpuCodecContext *ctx)
{
    return ((ctx->alignedWidth + kCtb - 1) / kCtb) * ((ctx->alignedHeight + kCtb - 1) / kCtb);
}

// True only when the application's switch is on and the driver offered this kind. codePicture
// tests packedOffered alone where a header must be sent even with the switch off.
bool packed(const qzgpuCodecContext *ctx, uint32_t kind)
{
    return ctx->packedHeaders && (ctx->packedOffered & kind);
}

// --- reference picture sets ---

struct PocSet {
    // A set of order counts without duplicates. Entries at count and above are uninitialised, so
    // each reader has to stop at count.
    int32_t poc[QZGPU_MAX_REFS + 1];
    int count = 0;
    bool has(int32_t p) const { return std::find(poc, poc + count, p) != poc + count; }
    void add(int32_t p)
    {
        // A duplicate is ignored, and so is an entry that no longer fits; the caller is not told
        // about either.
        if (!has(p) && count < int(sizeof(poc) / sizeof(poc[0])))
            poc[count++] = p;
    }
    bool within(const PocSet &o) const
    {
        // An empty set is within any other set, so with no references in use the encoder's own
        // needs do not rule out an SPS set.
        return std::all_of(poc, poc + count, [&](int32_t p) { return o.has(p); });
    }
};

PocSet setPocs(const hevcShortTermRps &r, int32_t cur)
{
    // Decodes a reference set into absolute order counts. Deltas are chained, each counted from
    // the previous entry and not from the current picture: cur 8 with s0 values {2, 1} gives 8 - 3
    // = 5, then 5 - 2 = 3.
    PocSet s;
    int32_t at = cur;
    for (uint32_t i = 0; i < r.num_negative_pics && i < HEVC_MAX_RPS_PICS; ++i)
        s.add(at -= int32_t(r.delta_poc_s0_minus1[i]) + 1);
    // The later pictures are chained from the current picture again, not from the last earlier
    // one.
    at = cur;
    for (uint32_t i = 0; i < r.num_positive_pics && i < HEVC_MAX_RPS_PICS; ++i)
        s.add(at += int32_t(r.delta_poc_s1_minus1[i]) + 1);
    return s;
}

// The explicit set of the given pictures: earlier ones nearest first, then later ones.
void explicitSet(const PocSet &refs, int32_t cur, hevcShortTermRps &r)
{
    // The inverse of setPocs. For cur 8 and refs {3, 9, 5}, the earlier side sorts to 5, 3 and is
    // stored as 2, 1; the later side is 9, stored as 0.
    memset(&r, 0, sizeof(r));
    int32_t before[QZGPU_MAX_REFS + 1], after[QZGPU_MAX_REFS + 1];
    int nb = 0, na = 0;
    for (int i = 0; i < refs.count; ++i)
        (refs.poc[i] < cur ? before[nb++] : after[na++]) = refs.poc[i];
    std::sort(before, before + nb, [](int32_t a, int32_t b) { return a > b; });
    std::sort(after, after + na);
    // The cut comes after the sort, so if a side is too long it is the farthest pictures that are
    // lost.
    nb = std::min(nb, HEVC_MAX_RPS_PICS);
    na = std::min(na, HEVC_MAX_RPS_PICS);
    r.num_negative_pics = uint32_t(nb);
    r.num_positive_pics = uint32_t(na);
    int32_t prev = cur;
    for (int i = 0; i < nb; ++i) {
        // The syntax stores the distance minus one, which relies on the entries being distinct and
        // sorted away from cur; PocSet removes duplicates and the sort above gives the order.
        r.delta_poc_s0_minus1[i] = uint32_t(prev - before[i] - 1);
        r.used_by_curr_pic_s0_flag[i] = 1;
        prev = before[i];
    }
    prev = cur;
    for (int i = 0; i < na; ++i) {
        r.delta_poc_s1_minus1[i] = uint32_t(after[i] - prev - 1);
        r.used_by_curr_pic_s1_flag[i] = 1;
        prev = after[i];
    }
}

// --- parameter buffers ---

void fillSequence(qzgpuCodecContext *ctx)
{
    // Copies what the SPS and profile records declare, so the driver codes with the same tools the
    // packed headers announce. The records must therefore be filled first, which codePicture does
    // at each IDR.
    const hevcSps &sps = ctx->spsHevc;
    VAEncSequenceParameterBufferHEVC &seq = ctx->seqHevc;
    memset(&seq, 0, sizeof(seq));
    seq.general_profile_idc = ctx->ptlHevc.general_profile_idc;
    seq.general_level_idc = ctx->ptlHevc.general_level_idc;
    seq.general_tier_flag = ctx->ptlHevc.general_tier_flag;
    seq.intra_period = ctx->intraPeriod;
    seq.intra_idr_period = ctx->idrInterval;
    // The effective anchor distance, not the requested ipPeriod, since the two differ when the
    // profile or the slot count limits it.
    seq.ip_period = anchorOf(ctx);
    seq.bits_per_second = ctx->bitrate;
    seq.pic_width_in_luma_samples = uint16_t(sps.pic_width_in_luma_samples);
    seq.pic_height_in_luma_samples = uint16_t(sps.pic_height_in_luma_samples);
    auto &f = seq.seq_fields.bits;
    f.chroma_format_idc = sps.chroma_format_idc;
    f.separate_colour_plane_flag = sps.separate_colour_plane_flag;
    f.bit_depth_luma_minus8 = sps.bit_depth_luma_minus8;
    f.bit_depth_chroma_minus8 = sps.bit_depth_chroma_minus8;
    f.scaling_list_enabled_flag = sps.scaling_list_enabled_flag;
    f.strong_intra_smoothing_enabled_flag = sps.strong_intra_smoothing_enabled_flag;
    f.amp_enabled_flag = sps.amp_enabled_flag;
    f.sample_adaptive_offset_enabled_flag = sps.sample_adaptive_offset_enabled_flag;
    f.pcm_enabled_flag = sps.pcm_enabled_flag;
    f.pcm_loop_filter_disabled_flag = 0;
    f.sps_temporal_mvp_enabled_flag = sps.sps_temporal_mvp_enabled_flag;
    seq.log2_min_luma_coding_block_size_minus3 = uint8_t(sps.log2_min_luma_coding_block_size_minus3);
    seq.log2_diff_max_min_luma_coding_block_size = uint8_t(sps.log2_diff_max_min_luma_coding_block_size);
    seq.log2_min_transform_block_size_minus2 = uint8_t(sps.log2_min_luma_transform_block_size_minus2);
    seq.log2_diff_max_min_transform_block_size = uint8_t(sps.log2_diff_max_min_luma_transform_block_size);
    // The depths the packed SPS declares, so that a driver's transform splits parse there.
    seq.max_transform_hierarchy_depth_inter = uint8_t(sps.max_transform_hierarchy_depth_inter);
    seq.max_transform_hierarchy_depth_intra = uint8_t(sps.max_transform_hierarchy_depth_intra);
    seq.vui_parameters_present_flag = sps.vui_parameters_present_flag;
}

int render_sequence(qzgpuCodecContext *ctx)
{
    fillSequence(ctx);
    // The rate control goes out together with the sequence; a later bitrate change is sent on its
    // own by codePicture through qzgpuRenderBitrate.
    VABufferID ids[2] = {
        qzgpuMakeBuffer(ctx, VAEncSequenceParameterBufferType, sizeof(ctx->seqHevc), &ctx->seqHevc),
        qzgpuMakeRateControl(ctx),
    };
    return qzgpuRenderBuffers(ctx, ids, 2);
}

// Takes over the bitstream: it is freed here whether or not rendering worked, so the callers must
// not touch it afterwards.
int renderPacked(qzgpuCodecContext *ctx, uint32_t type, bitstream &bs)
{
    const int rc = qzgpuRenderPacked(ctx, type, &bs);
    bitstream_free(&bs);
    return rc;
}

int render_packedvideo(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_video_buffer(&ctx->vpsHevc, &ctx->ptlHevc, &bs);
    // The VPS has no packed type of its own here and travels as a sequence header, ahead of the
    // SPS.
    return renderPacked(ctx, VAEncPackedHeaderSequence, bs);
}

int render_packedsequence(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_hevc_seq_buffer(&ctx->spsHevc, &ctx->ptlHevc, &bs);
    return renderPacked(ctx, VAEncPackedHeaderSequence, bs);
}

// The PPS as a picture header; a driver that takes packed sequence headers only gets it with them.
int render_packedpicture(qzgpuCodecContext *ctx, uint32_t type = VAEncPackedHeaderPicture)
{
    bitstream bs;
    build_packed_hevc_pic_buffer(&ctx->ppsHevc, &bs);
    return renderPacked(ctx, type, bs);
}

int render_packedslice(qzgpuCodecContext *ctx)
{
    bitstream bs;
    build_packed_hevc_slice_buffer(&ctx->sliceHeaderHevc, &ctx->spsHevc, &ctx->ppsHevc, &bs);
    return renderPacked(ctx, VAEncPackedHeaderSlice, bs);
}

// Sets currHevc as well as the picture buffer. render_slice reads the current order count from it
// and update_ReferenceFrames stores it as the newest reference, so this has to run before both.
void fillPicture(qzgpuCodecContext *ctx, const qzgpuPendingFrame &f, int type, int32_t poc)
{
    const hevcPps &pps = ctx->ppsHevc;
    VAEncPictureParameterBufferHEVC &pic = ctx->picHevc;
    memset(&pic, 0, sizeof(pic));
    invalidPicture(&ctx->currHevc);
    ctx->currHevc.picture_id = f.surface;
    ctx->currHevc.pic_order_cnt = poc;
    ctx->currHevc.flags = 0;
    pic.decoded_curr_pic = ctx->currHevc;
    for (uint32_t i = 0; i < 15; ++i) {
        // Entries past numShortTerm are marked invalid explicitly, because the zeroed buffer would
        // otherwise name surface 0 as a reference.
        if (i < ctx->numShortTerm)
            pic.reference_frames[i] = ctx->refHevc[i];
        else
            invalidPicture(&pic.reference_frames[i]);
    }
    // Must be the same slot that codePicture later reads as codedIndex, otherwise the output would
    // be taken from another picture's buffer.
    pic.coded_buf = ctx->codedBuf[f.display % QZGPU_SLOTS];
    pic.last_picture = 0;
    pic.collocated_ref_pic_index = 0;
    // The PPS stores the QP relative to 26: a value of 0 here gives 26, and -4 gives 22.
    pic.pic_init_qp = uint8_t(pps.init_qp_minus26 + 26);
    pic.diff_cu_qp_delta_depth = uint8_t(pps.diff_cu_qp_delta_depth);
    pic.pps_cb_qp_offset = int8_t(pps.pps_cb_qp_offset);
    pic.pps_cr_qp_offset = int8_t(pps.pps_cr_qp_offset);
    pic.num_tile_columns_minus1 = 0;
    pic.num_tile_rows_minus1 = 0;
    pic.log2_parallel_merge_level_minus2 = uint8_t(pps.log2_parallel_merge_level_minus2);
    pic.ctu_max_bitsize_allowed = 0;
    pic.num_ref_idx_l0_default_active_minus1 = uint8_t(pps.num_ref_idx_l0_default_active_minus1);
    pic.num_ref_idx_l1_default_active_minus1 = uint8_t(pps.num_ref_idx_l1_default_active_minus1);
    pic.slice_pic_parameter_set_id = 0;
    // B pictures also get the TRAIL_R type, in step with the slice header and with codePicture,
    // which counts them among the pictures the decoder holds.
    pic.nal_unit_type = type == QZGPU_HEVC_IDR ? HEVC_NAL_IDR_W_RADL : HEVC_NAL_TRAIL_R;
    auto &b = pic.pic_fields.bits;
    b.idr_pic_flag = type == QZGPU_HEVC_IDR;
    // Coding type 1 is intra, 2 is P and 3 is B. A B picture keeps 3 here although fillSliceHeader
    // declares its slice as I.
    b.coding_type = type == QZGPU_HEVC_IDR || type == QZGPU_HEVC_I ? 1 : type == QZGPU_HEVC_P ? 2 : 3;
    // A B picture is not kept as a reference, which matches update_ReferenceFrames returning early
    // for it.
    b.reference_pic_flag = type != QZGPU_HEVC_B;
    b.dependent_slice_segments_enabled_flag = pps.dependent_slice_segments_enabled_flag;
    b.sign_data_hiding_enabled_flag = pps.sign_data_hiding_enabled_flag;
    b.constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
    b.transform_skip_enabled_flag = pps.transform_skip_enabled_flag;
    b.cu_qp_delta_enabled_flag = pps.cu_qp_delta_enabled_flag;
    b.weighted_pred_flag = pps.weighted_pred_flag;
    b.weighted_bipred_flag = pps.weighted_bipred_flag;
    b.transquant_bypass_enabled_flag = pps.transquant_bypass_enabled_flag;
    b.tiles_enabled_flag = pps.tiles_enabled_flag;
    b.entropy_coding_sync_enabled_flag = pps.entropy_coding_sync_enabled_flag;
    b.loop_filter_across_tiles_enabled_flag = 0;
    b.pps_loop_filter_across_slices_enabled_flag = pps.pps_loop_filter_across_slices_enabled_flag;
    b.scaling_list_data_present_flag = pps.pps_scaling_list_data_present_flag;
}

int render_picture(qzgpuCodecContext *ctx)
{
    VABufferID id = qzgpuMakeBuffer(ctx, VAEncPictureParameterBufferType, sizeof(ctx->picHevc), &ctx->picHevc);
    return qzgpuRenderBuffers(ctx, &id, 1);
}

// The slice header record of the picture. The reference set is the SPS's for the picture's
// position when the decoder holds every picture of it and it keeps every reference the encoder
// still uses; otherwise (after an IDR out of the anchor rhythm, held frames coded before an IDR)
// the set is written explicitly. Returns the order counts the decoder keeps with this picture.
PocSet fillSliceHeader(qzgpuCodecContext *ctx, int type, int32_t poc, bool packedSlice)
{
    hevcSliceHeader &sh = ctx->sliceHeaderHevc;
    const hevcSps &sps = ctx->spsHevc;
    const hevcPps &pps = ctx->ppsHevc;
    memset(&sh, 0, sizeof(sh));
    sh.nal_unit_type = type == QZGPU_HEVC_IDR ? HEVC_NAL_IDR_W_RADL : HEVC_NAL_TRAIL_R;
    sh.first_slice_segment_in_pic_flag = 1;
    sh.slice_type = type == QZGPU_HEVC_P ? HEVC_SLICE_P : HEVC_SLICE_I;
    sh.pic_output_flag = 1;
    sh.slice_pic_order_cnt = poc;
    sh.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
    sh.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
    sh.collocated_from_l0_flag = 1;
    // Five minus three leaves 2 merge candidates; render_slice turns it back into that count for
    // the driver.
    sh.five_minus_max_num_merge_cand = 3;
    sh.slice_cb_qp_offset = pps.pps_cb_qp_offset;
    sh.slice_cr_qp_offset = pps.pps_cr_qp_offset;
    sh.slice_beta_offset_div2 = pps.pps_beta_offset_div2;
    sh.slice_tc_offset_div2 = pps.pps_tc_offset_div2;
    sh.picture_ctbs = ctbsOf(ctx);

    PocSet keep;
    // An IDR empties the decoder's picture buffer and its slice header has no reference set, so
    // the kept set is empty.
    if (type == QZGPU_HEVC_IDR)
        return keep;
    PocSet refs, dpb;
    // refs holds what the encoder still uses and dpb what the decoder holds. The second can be
    // larger, since it also contains coded B pictures and whatever an SPS set kept.
    for (uint32_t i = 0; i < ctx->numShortTerm; ++i)
        refs.add(ctx->refHevc[i].pic_order_cnt);
    for (int i = 0; i < ctx->hevcDpbCount; ++i)
        dpb.add(ctx->hevcDpbPoc[i]);
    // Position within the anchor rhythm, which selects the SPS set: with anchor distance 3, order
    // count 7 uses set 1 and order count 9 uses set 0.
    const uint32_t idx = uint32_t(poc) % anchorOf(ctx);
    sh.short_term_ref_pic_set_idx = idx;
    PocSet inSps = idx < sps.num_short_term_ref_pic_sets ? setPocs(sps.st_rps[idx], poc) : PocSet{};
    // Both tests are needed. A set naming a picture the decoder lacks would refer to a missing
    // picture, and a set omitting one of refs would make the decoder drop a picture the encoder
    // still predicts from.
    if (idx < sps.num_short_term_ref_pic_sets && inSps.within(dpb) && refs.within(inSps)) {
        sh.short_term_ref_pic_set_sps_flag = 1;
        keep = inSps;
    } else {
        sh.short_term_ref_pic_set_sps_flag = 0;
        explicitSet(refs, poc, sh.st_rps);
        keep = refs;
    }
    // A driver that writes the slice header itself keeps exactly the references it is given.
    if (!packedSlice)
        keep = refs;
    return keep;
}

// Builds the slice buffer from the header record, so fillSliceHeader must have run for this
// picture. One slice covers the whole picture.
int render_slice(qzgpuCodecContext *ctx, int type)
{
    const hevcSliceHeader &sh = ctx->sliceHeaderHevc;
    VAEncSliceParameterBufferHEVC &s = ctx->sliceHevc;
    memset(&s, 0, sizeof(s));
    s.slice_segment_address = 0;
    s.num_ctu_in_slice = ctbsOf(ctx);
    s.slice_type = uint8_t(sh.slice_type);
    s.slice_pic_parameter_set_id = uint8_t(sh.slice_pic_parameter_set_id);
    s.num_ref_idx_l0_active_minus1 = uint8_t(sh.num_ref_idx_l0_active_minus1);
    s.num_ref_idx_l1_active_minus1 = uint8_t(sh.num_ref_idx_l1_active_minus1);
    for (int i = 0; i < 15; ++i) {
        invalidPicture(&s.ref_pic_list0[i]);
        invalidPicture(&s.ref_pic_list1[i]);
    }
    if (type == QZGPU_HEVC_P && ctx->numShortTerm > 0) {
        // P list 0 by order count, descending: the nearest earlier picture first.
        VAPictureHEVC sorted[QZGPU_MAX_REFS];
        // Sorting a copy keeps refHevc in coding order, which update_ReferenceFrames depends on to
        // drop the oldest entry.
        memcpy(sorted, ctx->refHevc, ctx->numShortTerm * sizeof(VAPictureHEVC));
        std::sort(sorted, sorted + ctx->numShortTerm,
                  [](const VAPictureHEVC &a, const VAPictureHEVC &b) { return a.pic_order_cnt > b.pic_order_cnt; });
        s.ref_pic_list0[0] = sorted[0];
    } else if (type == QZGPU_HEVC_B && ctx->numShortTerm > 0) {
        // B list 0 starts with the nearest earlier picture, list 1 with the nearest later one;
        // each falls back to the other side when its own is empty.
        const int32_t cur = ctx->currHevc.pic_order_cnt;
        const VAPictureHEVC *before = nullptr, *after = nullptr;
        for (uint32_t i = 0; i < ctx->numShortTerm; ++i) {
            const VAPictureHEVC *r = &ctx->refHevc[i];
            // For current order count 5 and references 3, 6 and 9, before ends as 3 and after as
            // 6: on each side a candidate replaces the choice only if it lies closer.
            if (r->pic_order_cnt < cur && (!before || r->pic_order_cnt > before->pic_order_cnt))
                before = r;
            else if (r->pic_order_cnt > cur && (!after || r->pic_order_cnt < after->pic_order_cnt))
                after = r;
        }
        s.ref_pic_list0[0] = before ? *before : *after;
        s.ref_pic_list1[0] = after ? *after : *before;
    }
    // The merge-candidate count the packed slice header declares.
    s.max_num_merge_cand = uint8_t(5 - sh.five_minus_max_num_merge_cand);
    s.slice_qp_delta = int8_t(sh.slice_qp_delta);
    s.slice_cb_qp_offset = int8_t(sh.slice_cb_qp_offset);
    s.slice_cr_qp_offset = int8_t(sh.slice_cr_qp_offset);
    s.slice_beta_offset_div2 = int8_t(sh.slice_beta_offset_div2);
    s.slice_tc_offset_div2 = int8_t(sh.slice_tc_offset_div2);
    auto &f = s.slice_fields.bits;
    f.last_slice_of_pic_flag = 1;
    f.colour_plane_id = sh.colour_plane_id;
    f.slice_temporal_mvp_enabled_flag = sh.slice_temporal_mvp_enabled_flag;
    f.slice_sao_luma_flag = sh.slice_sao_luma_flag;
    f.slice_sao_chroma_flag = sh.slice_sao_luma_flag;
    f.num_ref_idx_active_override_flag = sh.num_ref_idx_active_override_flag;
    f.slice_deblocking_filter_disabled_flag = sh.slice_deblocking_filter_disabled_flag;
    f.slice_loop_filter_across_slices_enabled_flag = sh.slice_loop_filter_across_slices_enabled_flag;
    f.collocated_from_l0_flag = sh.collocated_from_l0_flag;
    // The packed header goes in ahead of the slice parameters it belongs to. If it fails, no slice
    // buffer is made; codePicture still closes the picture and then reports the failure.
    if (packed(ctx, VA_ENC_PACKED_HEADER_SLICE) && render_packedslice(ctx) != 0)
        return -1;
    VABufferID id = qzgpuMakeBuffer(ctx, VAEncSliceParameterBufferType, sizeof(s), &s);
    return qzgpuRenderBuffers(ctx, &id, 1);
}

// --- references ---

void update_ReferenceFrames(qzgpuCodecContext *ctx, int type, qzgpuReleases &rel)
{
    // B pictures leave the list as it is. Otherwise the list is in coding order with the newest at
    // index 0.
    if (type == QZGPU_HEVC_B)
        return;
    const uint32_t limit = qzgpuRefLimit(ctx);
    // Makes room before inserting. With a limit of 2 and entries {A, B}, B goes to rel, the count
    // drops to 1, and after the shift the list is {new, A}.
    if (ctx->numShortTerm >= limit) {
        for (uint32_t i = limit - 1; i < QZGPU_MAX_REFS; ++i) {
            // The surface is only queued here. codePicture finishes rel after the output has been
            // read, because the picture just submitted may still predict from it.
            rel.add(ctx->refHevc[i].picture_id);
            invalidPicture(&ctx->refHevc[i]);
        }
        ctx->numShortTerm = limit - 1;
    }
    memmove(&ctx->refHevc[1], &ctx->refHevc[0], (QZGPU_MAX_REFS - 1) * sizeof(VAPictureHEVC));
    ctx->refHevc[0] = ctx->currHevc;
    ctx->refHevc[0].flags = 0;
    ++ctx->numShortTerm;
}

// Every reference goes at an IDR (the outputs that used them are read): marked none even when
// the driver fails to destroy one, which fails the IDR.
bool releaseReferences(qzgpuCodecContext *ctx)
{
    // A failure is remembered but the loop goes on, so the remaining surfaces are still destroyed
    // and no stale id stays in the list.
    bool ok = true;
    for (auto &r : ctx->refHevc) {
        if (r.picture_id != VA_INVALID_SURFACE &&
            QZGPU_VA_FAIL(vaDestroySurfaces(ctx->vaDpy, &r.picture_id, 1), "vaDestroySurfaces"))
            ok = false;
        invalidPicture(&r);
    }
    ctx->numShortTerm = 0;
    return ok;
}

// --- one picture ---

int codePicture(qzgpuCodecContext *ctx, qzgpuPendingFrame f, int type)
{
    // Collects surfaces to be given up at the end of this picture. Each way out of this function
    // has to call finish on it, either through fail or at the bottom.
    qzgpuReleases rel;
    const bool due = qzgpuStatDue(ctx);
    f.frameType = type;
    f.outSlot = ctx->outSlot;
    bool released = true;
    // An IDR restarts order counting and empties both the encoder's references and the decoder's
    // list. This precedes qzgpuPictureOrderCount, which must see the reset state.
    if (type == QZGPU_HEVC_IDR) {
        released = releaseReferences(ctx);
        ctx->lastIdrDisplay = f.display;
        ctx->prevPocMsb = 0;
        ctx->prevPocLsb = 0;
        ctx->hevcDpbCount = 0;
        ++ctx->idrCount;
    }
    // Common exit for a frame that could not be coded: its surface and file descriptor are given
    // up here, so the caller must not use them again.
    auto fail = [&]() {
        rel.add(f.surface);
        qzgpuCloseFd(f.fd);
        rel.finish(ctx);
        // Without the IDR the references are gone: the next frame is an IDR.
        if (type == QZGPU_HEVC_IDR)
            ctx->forceIdr = 1;
        return -1;
    };
    if (!released)
        return fail();

    // A frame already marked converted, such as a held copy, is not converted a second time.
    if (ctx->vpp && !f.converted && qzgpuConvertFrame(ctx, &f) != 0)
        return fail(); // nothing valid to code: the frame is skipped

    const int codedIndex = int(f.display % QZGPU_SLOTS);
    uint64_t t0 = qzgpuNowUs();
    if (QZGPU_VA_FAIL(vaBeginPicture(ctx->vaDpy, ctx->context, f.surface), "vaBeginPicture"))
        return fail();
    if (due)
        qzfbc_log(LOG_CRIT, "BeginPicture time %lu us", (unsigned long)(qzgpuNowUs() - t0));

    t0 = qzgpuNowUs();
    const int32_t poc = qzgpuPictureOrderCount(ctx, f.display, type == QZGPU_HEVC_B);
    int rc = 0;
    // The sequence and the parameter sets go with every IDR while the switch is on, and with the
    // first IDR that is coded after set-up in any case (the first frame may have failed after the
    // switch went off; a driver without packed headers needs the sequence as much).
    const bool withSequence = type == QZGPU_HEVC_IDR && (ctx->packedHeaders || !ctx->seqSent);
    // The records are refreshed at every IDR even when no sequence is sent, because the picture
    // buffer and the slice header are derived from them for the pictures that follow.
    if (type == QZGPU_HEVC_IDR) {
        fill_vps_header(ctx);
        fill_sps_header(0, ctx);
        fill_pps_header(ctx);
    }
    if (withSequence) {
        // Errors are gathered in rc and not returned at once: after vaBeginPicture the picture has
        // to be closed with vaEndPicture, and only then is the failure handled.
        rc |= render_sequence(ctx);
        if (ctx->packedOffered & VA_ENC_PACKED_HEADER_SEQUENCE) {
            rc |= render_packedvideo(ctx);
            rc |= render_packedsequence(ctx);
            // Without packed picture headers the stream would carry no PPS at all.
            if (!(ctx->packedOffered & VA_ENC_PACKED_HEADER_PICTURE))
                rc |= render_packedpicture(ctx, VAEncPackedHeaderSequence);
        }
    }
    // A bitrate change waits in this flag until the next picture is submitted, as it can only be
    // rendered between begin and end.
    if (ctx->rateChanged) {
        rc |= qzgpuRenderBitrate(ctx);
        ctx->rateChanged = 0;
    }
    // The PPS goes with every picture, also once the switch is off after the first frame.
    if (ctx->packedOffered & VA_ENC_PACKED_HEADER_PICTURE)
        rc |= render_packedpicture(ctx);
    // The order matters from here: the picture buffer, then the slice header, then the slice all
    // read refHevc as it stood before this picture joins it.
    fillPicture(ctx, f, type, poc);
    rc |= render_picture(ctx);
    rc |= qzgpuRenderFrameRate(ctx);
    rc |= qzgpuRenderRoi(ctx);
    const PocSet keep = fillSliceHeader(ctx, type, poc, packed(ctx, VA_ENC_PACKED_HEADER_SLICE));
    rc |= render_slice(ctx, type);
    if (due)
        qzfbc_log(LOG_CRIT, "RenderParam time %lu us", (unsigned long)(qzgpuNowUs() - t0));

    t0 = qzgpuNowUs();
    const VAStatus end = vaEndPicture(ctx->vaDpy, ctx->context);
    const uint64_t took = qzgpuNowUs() - t0;
    // With statistics on, a submit of 20000 us (20 ms) or more is logged even when no report is
    // due.
    if (ctx->statistic && (took >= 20000 || due))
        qzfbc_log(LOG_CRIT, "EndPicture time %lu us", (unsigned long)took);
    if (QZGPU_VA_FAIL(end, "vaEndPicture") || rc != 0)
        return fail();
    // Set only after a successful submit, so if the first IDR fails the next one carries the
    // sequence again.
    if (withSequence)
        ctx->seqSent = 1;

    // What the decoder holds from now on: the kept set and this picture.
    ctx->hevcDpbCount = 0;
    // At most QZGPU_MAX_REFS kept pictures plus the current one are recorded, which is as many as
    // a PocSet can hold when the next slice header reads them back.
    for (int i = 0; i < keep.count && ctx->hevcDpbCount < QZGPU_MAX_REFS; ++i)
        ctx->hevcDpbPoc[ctx->hevcDpbCount++] = keep.poc[i];
    ctx->hevcDpbPoc[ctx->hevcDpbCount++] = poc;

    const int picType = picTypeOf(type);
    ctx->picType = picType;
    update_ReferenceFrames(ctx, type, rel);
    if (type == QZGPU_HEVC_B)
        rel.add(f.surface); // never a reference: it goes once it is read
    // The output is read before rel finishes, so surfaces queued for release outlive the coding
    // that uses them.
    rc = qzgpuEncodeOutput(ctx, &f, ctx->codedBuf[codedIndex], picType);
    rel.finish(ctx);
    return rc;
}

// The copy of a held frame. Without VPP it keeps the source's size, so the driver pads it as it
// pads the captured frame (a copy of the aligned size would carry the converter's black margin).
int holdCopy(qzgpuCodecContext *ctx, qzgpuPendingFrame &f)
{
    // With VPP the held copy is converted at the aligned size, and codePicture can then use it
    // directly.
    if (ctx->vpp)
        return qzgpuConvertFrame(ctx, &f);
    // The aligned size is swapped for the real one only during the conversion and restored on
    // success and failure alike; the rest of the encoder relies on the aligned values.
    const uint32_t w = ctx->alignedWidth, h = ctx->alignedHeight;
    ctx->alignedWidth = ctx->width;
    ctx->alignedHeight = ctx->height;
    const int rc = qzgpuConvertFrame(ctx, &f);
    ctx->alignedWidth = w;
    ctx->alignedHeight = h;
    return rc;
}

} // namespace

const char *qzgpuHevcFourccName(uint32_t fourcc)
{
    for (const auto &f : kYuvNames)
        if (f.fourcc == fourcc)
            return f.name;
    return "Unknown";
}

// The signed 64-bit result keeps -1 apart from every 32-bit code. A null name matches nothing and
// ends in the error path.
int64_t qzgpuHevcFourccOf(const char *name)
{
    for (const auto &f : kYuvNames)
        if (name && strcmp(f.name, name) == 0)
            return f.fourcc;
    qzfbc_log(LOG_ERR, "Unknow FOURCC.");
    return -1;
}

const char *qzgpuHevcRcName(uint32_t rc)
{
    for (const auto &r : kRcNames)
        if (r.bit == rc && r.name)
            return r.name;
    return "Unknown";
}

// Returns the mode bit, or -1 for a null or unlisted name. Entries without a name are skipped
// before strcmp, which must not be given a null pointer.
int64_t qzgpuHevcRcOf(const char *name)
{
    for (const auto &r : kRcNames)
        if (r.name && name && strcmp(r.name, name) == 0)
            return r.bit;
    qzfbc_log(LOG_ERR, "Unknown RC mode.");
    return -1;
}

int qzgpuSetupH265Va(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // 1. a clean state
    ctx->prevPocMsb = ctx->prevPocLsb = 0;
    ctx->encodeCounter = ctx->displayIndex = ctx->lastIdrDisplay = 0;
    ctx->frameNum = 0;
    ctx->numShortTerm = 0;
    ctx->idrCount = 0;
    // Cleared so that the first IDR after set-up carries the sequence whatever the header switch
    // says.
    ctx->seqSent = 0;
    ctx->numHeld = 0;
    ctx->hevcDpbCount = 0;
    ctx->pocType = 0; // HEVC counts order by lsb only
    memset(ctx->attribs, 0, sizeof(ctx->attribs));
    ctx->numAttribs = 0;
    ctx->packedAttribIndex = -1;
    ctx->packedHeaders = 0;
    ctx->packedOffered = 0;
    ctx->maxRefFrames = 16;
    // The default source format. If it is left unchanged, qzgpuSetupH265Encode takes the RGB path.
    ctx->srcFourcc = VA_FOURCC_BGRX;
    memset(&ctx->seqHevc, 0, sizeof(ctx->seqHevc));
    memset(&ctx->picHevc, 0, sizeof(ctx->picHevc));
    memset(&ctx->sliceHevc, 0, sizeof(ctx->sliceHevc));
    for (auto &r : ctx->refHevc)
        invalidPicture(&r);
    // Rounds up to a multiple of a power of two. A width of 1366 becomes 1376 with VPP (16) and
    // 1408 without it (64).
    const uint32_t align = ctx->vpp ? 16 : 64;
    ctx->alignedWidth = (ctx->width + align - 1) & ~(align - 1);
    ctx->alignedHeight = (ctx->height + align - 1) & ~(align - 1);

    ctx->vaDpy = va_open_display(ctx->drmFd);
    if (!ctx->vaDpy)
        return -1;
    // Undoes the open after any later failure. The null display is what makes qzgpuEncodeH265End
    // return without doing anything.
    auto failDisplay = [&]() {
        vaTerminate(ctx->vaDpy);
        va_close_display(ctx->vaDpy, ctx->drmFd);
        ctx->vaDpy = nullptr;
        return -1;
    };
    int major = 0, minor = 0;
    if (QZGPU_VA_FAIL(vaInitialize(ctx->vaDpy, &major, &minor), "vaInitialize"))
        return failDisplay();
    {
        auto *dc = static_cast<VADisplayContextP>(ctx->vaDpy);
        qzfbc_log(LOG_INFO, "%s:%d ctx->va_dpy %p, mgc %d, next %p\n", __func__, __LINE__, ctx->vaDpy, dc->vadpy_magic,
                  static_cast<void *>(dc->pNext));
    }

    // 2. profile; the anchor distance follows from it
    ctx->hevcAnchor = std::clamp(ctx->ipPeriod, 1, QZGPU_SLOTS);
    uint32_t rtFormat = VA_RT_FORMAT_YUV420;
    switch (ctx->profile) {
    case VAProfileHEVCMain444:
        qzfbc_log(LOG_INFO, "Use profile VAProfileHEVCMain444.");
        rtFormat = VA_RT_FORMAT_YUV444;
        break;
    case VAProfileHEVCMain:
        qzfbc_log(LOG_INFO, "Use profile VAProfileHEVCMain.");
        break;
    case VAProfileHEVCMain10:
        qzfbc_log(LOG_INFO, "Use profile VAProfileHEVCMain10.");
        rtFormat = VA_RT_FORMAT_YUV420_10;
        break;
    default:
        qzfbc_log(LOG_INFO, "unknow profile. Set to Main.");
        ctx->profile = VAProfileHEVCMain;
        // With a distance of 1 every order count maps to set index 0 in fillSliceHeader.
        ctx->hevcAnchor = 1;
        break;
    }

    // 3. entry point
    const int entry = qzgpuFindEncodeEntrypoint(ctx);
    // A result of -2 means the list of entry points could not be set up; any other nonzero value
    // means that no usable entry point was found.
    if (entry == -2) {
        fprintf(stderr, "error: failed to initialize VA entrypoints array\n");
        return failDisplay();
    }
    if (entry != 0) {
        if (ctx->profile == VAProfileHEVCMain444)
            qzfbc_log(LOG_ERR, "Main444 needs a 4:4:4 configuration of VAProfileHEVCMain444, which the driver "
                               "does not offer");
        else
            qzfbc_log(LOG_ERR, "Can't find ctx->va_entrypoint for HEVC profiles.");
        return failDisplay();
    }

    // 4. level
    if (std::find(std::begin(kLevels), std::end(kLevels), ctx->level) == std::end(kLevels))
        ctx->level = 153;

    // 5.-7. attributes
    VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS]{};
    qzgpuQueryEncodeAttribs(ctx, attr);
    auto reported = [](const VAConfigAttrib &a) { return a.value != VA_ATTRIB_NOT_SUPPORTED; };

    // The profile's own format, requested when offered; without it nothing decodable comes out.
    if (!reported(attr[0]) || !(attr[0].value & rtFormat)) {
        if (ctx->profile == VAProfileHEVCMain444)
            qzfbc_log(LOG_ERR, "Main444 needs a 4:4:4 configuration of VAProfileHEVCMain444, which the driver "
                               "does not offer");
        else
            qzfbc_log(LOG_ERR, "Not find desired %s RT format.",
                      rtFormat == VA_RT_FORMAT_YUV420_10 ? "YUV420 10-bit" : "YUV420");
        return failDisplay();
    }
    qzgpuAddAttrib(ctx, VAConfigAttribRTFormat, rtFormat);
    qzfbc_log(LOG_INFO, "%s", rtFormat == VA_RT_FORMAT_YUV444 ? "set YUV444 RT format." : "set YUV420 RT format.");

    if (reported(attr[1])) {
        const uint32_t offered = attr[1].value;
        qzfbc_log(LOG_INFO, "Support rate control mode (0x%x):", offered);
        for (const auto &r : kRcNames)
            if (offered & r.bit)
                qzfbc_log(LOG_INFO, "%s", r.line);
        // The requested mode stays if offered. If neither it nor a fallback is offered, the loop
        // ends without a match and rcMode is still the requested value.
        if (!(offered & ctx->rcMode)) {
            qzfbc_log(LOG_WARNING, "Warning: Don't support the specified RateControl mode: %s!!!, switch to ",
                      qzgpuHevcRcName(ctx->rcMode));
            for (uint32_t bit : kRcPreference) {
                if (offered & bit) {
                    ctx->rcMode = bit;
                    qzfbc_log(LOG_INFO, "RateControl mode: %s.", qzgpuHevcRcName(bit));
                    break;
                }
            }
        }
        qzgpuAddAttrib(ctx, VAConfigAttribRateControl, ctx->rcMode);
        qzfbc_log(LOG_INFO, "rc %d.", ctx->rcMode);
    }

    if (reported(attr[2])) {
        qzfbc_log(LOG_INFO, "Support VAConfigAttribEncPackedHeaders.");
        // Switched on as soon as the driver reports the attribute, even if none of the listed
        // kinds is offered; packed() then still answers false because the mask is empty.
        ctx->packedHeaders = 1;
        uint32_t want = VA_ENC_PACKED_HEADER_NONE;
        for (const auto &p : kPackedNames) {
            if (attr[2].value & p.bit) {
                qzfbc_log(LOG_INFO, "%s", p.line);
                want |= p.bit;
            }
        }
        ctx->packedOffered = want;
        // Taken before the attribute is added, so it holds the index the new entry will occupy.
        ctx->packedAttribIndex = ctx->numAttribs;
        qzgpuAddAttrib(ctx, VAConfigAttribEncPackedHeaders, want);
    }

    qzgpuTakeEncodeAttribs(ctx, attr, ".");
    // The distance can be lowered in two ways: by the clamp to QZGPU_SLOTS, or to 1 when an
    // unknown profile falls back to Main.
    if (ctx->ipPeriod > ctx->hevcAnchor)
        qzfbc_log(LOG_WARNING, "anchor distance %d: coded with %d", ctx->ipPeriod, ctx->hevcAnchor);

    // The order-count length comes from the SPS the encoder will write.
    fill_sps_header(0, ctx);
    // The SPS stores the length minus 4. A stored value of 4 means 8 bits, so order counts wrap at
    // 256.
    ctx->log2MaxPocLsb = ctx->spsHevc.log2_max_pic_order_cnt_lsb_minus4 + 4;
    ctx->maxPocLsb = 1u << ctx->log2MaxPocLsb;
    return 0;
}

namespace {

int createConfig(qzgpuCodecContext *ctx)
{
    if (QZGPU_VA_FAIL(
            vaCreateConfig(ctx->vaDpy, ctx->profile, ctx->entrypoint, ctx->attribs, ctx->numAttribs, &ctx->config),
            "vaCreateConfig")) {
        // On failure the handle is put back to invalid, the value set-up starts from, so it cannot
        // be mistaken for a created object. The helpers below do the same.
        ctx->config = VA_INVALID_ID;
        return -1;
    }
    return 0;
}

int createSurfaces(qzgpuCodecContext *ctx, unsigned format, VASurfaceID *ids)
{
    if (QZGPU_VA_FAIL(
            vaCreateSurfaces(ctx->vaDpy, format, ctx->alignedWidth, ctx->alignedHeight, ids, QZGPU_SLOTS, nullptr, 0),
            "vaCreateSurfaces")) {
        // The call creates all QZGPU_SLOTS surfaces or counts as failed, so the whole array is
        // reset and not just one entry.
        std::fill(ids, ids + QZGPU_SLOTS, VA_INVALID_SURFACE);
        return -1;
    }
    return 0;
}

int createContext(qzgpuCodecContext *ctx, VASurfaceID *targets, int count)
{
    if (QZGPU_VA_FAIL(vaCreateContext(ctx->vaDpy, ctx->config, int(ctx->alignedWidth), int(ctx->alignedHeight),
                                      VA_PROGRESSIVE, targets, count, &ctx->context),
                      "vaCreateContext")) {
        ctx->context = VA_INVALID_ID;
        return -1;
    }
    return 0;
}

// Makes one coded buffer per slot. After a failure the buffers already made stay in codedBuf, and
// the later slots keep the invalid id from qzgpuSetupH265Encode.
int createCodedBuffers(qzgpuCodecContext *ctx, unsigned size)
{
    for (auto &b : ctx->codedBuf) {
        if (QZGPU_VA_FAIL(vaCreateBuffer(ctx->vaDpy, ctx->context, VAEncCodedBufferType, size, 1, nullptr, &b),
                          "vaCreateBuffer")) {
            b = VA_INVALID_ID;
            return -1;
        }
    }
    return 0;
}

// YUV sources: the codec's own source and spare surfaces are the context's render targets.
int setupEncodeYuv(qzgpuCodecContext *ctx)
{
    // The order is fixed by dependencies: the context needs the config and its render targets, and
    // the coded buffers need the context.
    if (createConfig(ctx) != 0 || createSurfaces(ctx, VA_RT_FORMAT_YUV420, ctx->srcSurface) != 0 ||
        createSurfaces(ctx, VA_RT_FORMAT_YUV420, ctx->spareSurface) != 0)
        return -1;
    // Both surface arrays are joined, since the context takes its render targets as a single list.
    VASurfaceID targets[2 * QZGPU_SLOTS];
    std::copy(ctx->srcSurface, ctx->srcSurface + QZGPU_SLOTS, targets);
    std::copy(ctx->spareSurface, ctx->spareSurface + QZGPU_SLOTS, targets + QZGPU_SLOTS);
    if (createContext(ctx, targets, 2 * QZGPU_SLOTS) != 0)
        return -1;
    return createCodedBuffers(ctx, ctx->alignedWidth * ctx->alignedHeight * 400 / 256);
}

} // namespace

int qzgpuSetupEncodeRgb(qzgpuCodecContext *ctx)
{
    // With VPP the spare surfaces receive converted YUV frames; without it they hold RGB. No
    // render targets are listed for the context.
    if (createConfig(ctx) != 0 ||
        createSurfaces(ctx, ctx->vpp ? VA_RT_FORMAT_YUV420 : VA_RT_FORMAT_RGB32, ctx->spareSurface) != 0 ||
        createContext(ctx, nullptr, 0) != 0)
        return -1;
    // The conversion context matters only when frames are converted.
    if (get_pp_context(ctx) != 0 && ctx->vpp)
        return -1;
    // Three bytes per aligned pixel plus a fixed reserve: 1920x1088 gives 6266880 + 65536 =
    // 6332416 bytes.
    return createCodedBuffers(ctx, ctx->alignedWidth * ctx->alignedHeight * 3 + 65536);
}

int qzgpuSetupH265Encode(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // Every handle is marked as none before anything is created, so a set-up that stops half way
    // leaves no undefined ids behind.
    ctx->ppSurface = VA_INVALID_SURFACE;
    ctx->ppConfig = VA_INVALID_ID;
    ctx->ppContext = VA_INVALID_ID;
    ctx->config = VA_INVALID_ID;
    ctx->context = VA_INVALID_ID;
    for (int i = 0; i < QZGPU_SLOTS; ++i) {
        ctx->srcSurface[i] = VA_INVALID_SURFACE;
        ctx->spareSurface[i] = VA_INVALID_SURFACE;
        ctx->codedBuf[i] = VA_INVALID_ID;
        ctx->out[i].pending = 0;
    }
    for (auto &r : ctx->refHevc)
        invalidPicture(&r);
    // The source format chooses the path: RGB formats go through the spare surfaces and optional
    // conversion, planar YUV through the codec's own source surfaces.
    switch (ctx->srcFourcc) {
    case VA_FOURCC_RGBX:
    case VA_FOURCC_BGRX:
    case VA_FOURCC('R', 'G', '1', '6'):
    case VA_FOURCC('B', 'G', '1', '6'):
        return qzgpuSetupEncodeRgb(ctx);
    case VA_FOURCC_NV12:
    case VA_FOURCC_IYUV:
    case VA_FOURCC_YV12:
        return setupEncodeYuv(ctx);
    default:
        // Nothing would be set up for it: the failure is reported.
        qzfbc_log(LOG_ERR, "source format %s is not set up", qzgpuHevcFourccName(ctx->srcFourcc));
        return -1;
    }
}

int qzgpuH265Encoding2display_order(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    ctx->displayIndex = ctx->encodeCounter;
    // An intraPeriod of 0 is caught first, because the unsigned subtraction would wrap to a huge
    // period.
    const uint32_t forI = ctx->intraPeriod > 0 ? ctx->intraPeriod - 1 : 0;
    // The GOP decision is shared with H.264 and gets idrInterval by address, so the call can alter
    // it. Its answer is translated to HEVC numbering before it is stored.
    ctx->frameType =
        fromGopType(qzgpuGopType(ctx->encodeCounter, ctx->intraPeriod, forI, &ctx->idrInterval, int(anchorOf(ctx))));
    return 0;
}

uint64_t qzgpuH265EncodeIndex(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    return ctx->displayIndex;
}

int qzgpuEncodeH265Frame(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // The table gives the shared hold-or-code logic this codec's frame type numbers and callbacks.
    // It is constant and static, so it is built once and holds no per-encoder state.
    static const qzgpuFrameCoder coder = {
        QZGPU_HEVC_P, QZGPU_HEVC_B, QZGPU_HEVC_IDR, picTypeOf, codePicture, holdCopy,
    };
    return qzgpuCodeOrHold(ctx, coder);
}

int qzgpuEncodeH265End(qzgpuCodecContext *ctx)
{
    assert(ctx != NULL);
    // With no display, after a failed qzgpuSetupH265Va for example, there is nothing to tear down
    // and the call succeeds.
    if (!ctx->vaDpy)
        return 0;
    // The HEVC reference array and its own invalidate function are passed in, because the shared
    // teardown cannot know the codec's picture type.
    qzgpuEndWithReferences(ctx, ctx->refHevc, invalidPicture);
    return 0;
}

// The extern is needed for linkage: a const object at namespace scope would otherwise be private
// to this source file. The entries are positional and must follow the field order of qzgpuEncoder.
extern "C" const qzgpuEncoder qzH265encoder = {
    "h265encoder",        nullptr,
    qzgpuSetupH265Va,     qzgpuSetupH265Encode,
    qzgpuEncodeH265Frame, qzgpuEncodeH265End,
    qzgpuH265EncodeIndex, qzgpuH265Encoding2display_order,
};
