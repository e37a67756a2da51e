// HEVC packed headers (VPS, SPS, PPS, slice segment header) from the encoder's records.
#include "codec/bitstream/hevc_headers.h"

#include <string.h>

#include <algorithm>

#include "codec/codec_context.h"

namespace {

void nalHeader(bitstream *bs, uint32_t type)
{
    if (type >= 32 && type <= 35)
        bitstream_put_ui(bs, 1, 32); // 00 00 00 01
    else
        bitstream_put_ui(bs, 1, 24); // 00 00 01
    bitstream_put_ui(bs, 0, 1);      // forbidden_zero_bit
    bitstream_put_ui(bs, type, 6);   // nal_unit_type
    bitstream_put_ui(bs, 0, 6);      // nuh_layer_id
    bitstream_put_ui(bs, 1, 3);      // nuh_temporal_id_plus1
}

void subLayerOrdering(bitstream *bs, uint8_t presentFlag, uint32_t maxSubLayersMinus1,
                      const hevcSubLayerOrdering *ordering)
{
    for (uint32_t i = presentFlag ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        bitstream_put_ue(bs, ordering[i].max_dec_pic_buffering_minus1);
        bitstream_put_ue(bs, ordering[i].max_num_reorder_pics);
        bitstream_put_ue(bs, ordering[i].max_latency_increase_plus1);
    }
}

int profileIdc(VAProfile profile)
{
    switch (profile) {
    case VAProfileHEVCMain10:
        return 2;
    case VAProfileHEVCMain444:
        return 4;
    default:
        return 1;
    }
}

uint32_t ceilLog2(uint32_t v)
{
    uint32_t n = 0;
    while ((1u << n) < v)
        ++n;
    return n;
}

} // namespace

uint32_t hevc_rps_idx_bits(uint32_t num_sets)
{
    return ceilLog2(num_sets);
}

void fill_ptl_header(qzgpuCodecContext *ctx)
{
    hevcProfileTierLevel &p = ctx->ptlHevc;
    memset(&p, 0, sizeof(p));
    p.general_profile_idc = uint8_t(profileIdc(ctx->profile));
    p.general_profile_compatibility_flag[p.general_profile_idc] = 1;
    p.general_progressive_source_flag = 1;
    p.general_frame_only_constraint_flag = 1;
    p.general_level_idc = uint8_t(ctx->level);
}

// Sub-layer ordering shared by VPS and SPS: the buffering covers the reorder count and the
// references (an anchor and, for the pictures between anchors, one picture on either side).
static void fillOrdering(const qzgpuCodecContext *ctx, hevcSubLayerOrdering *ordering)
{
    const uint32_t anchor = uint32_t(std::max(ctx->hevcAnchor, 1));
    const uint32_t reorder = anchor - 1;
    const uint32_t refs = std::max<uint32_t>(ctx->refCount, anchor > 1 ? 2 : 1);
    // A decoded picture buffer holds at most 16 pictures, the current one among them.
    const uint32_t buffering = std::min(std::max({ctx->intraPeriod == 1 ? 1u : 6u, reorder, refs}), 15u);
    for (int i = 0; i < HEVC_MAX_SUB_LAYERS; ++i) {
        ordering[i].max_dec_pic_buffering_minus1 = buffering;
        ordering[i].max_num_reorder_pics = reorder;
        ordering[i].max_latency_increase_plus1 = 0;
    }
}

void fill_vps_header(qzgpuCodecContext *ctx)
{
    hevcVps &v = ctx->vpsHevc;
    memset(&v, 0, sizeof(v));
    v.vps_base_layer_internal_flag = 1;
    v.vps_base_layer_available_flag = 1;
    v.vps_temporal_id_nesting_flag = 1;
    fillOrdering(ctx, v.ordering);
}

void fill_sps_header(uint32_t id, qzgpuCodecContext *ctx)
{
    hevcSps &s = ctx->spsHevc;
    memset(&s, 0, sizeof(s));
    fill_ptl_header(ctx);
    s.sps_temporal_id_nesting_flag = 1;
    s.sps_seq_parameter_set_id = id;
    s.chroma_format_idc = ctx->profile == VAProfileHEVCMain444 ? 3 : 1;
    s.pic_width_in_luma_samples = ctx->alignedWidth;
    s.pic_height_in_luma_samples = ctx->alignedHeight;
    if (ctx->alignedWidth != ctx->width || ctx->alignedHeight != ctx->height) {
        // Offsets count chroma samples: halved both ways for 4:2:0, across for 4:2:2.
        const uint32_t subW = s.chroma_format_idc == 1 || s.chroma_format_idc == 2 ? 2 : 1;
        const uint32_t subH = s.chroma_format_idc == 1 ? 2 : 1;
        s.conformance_window_flag = 1;
        s.conf_win_right_offset = (ctx->alignedWidth - ctx->width) / subW;
        s.conf_win_bottom_offset = (ctx->alignedHeight - ctx->height) / subH;
    }
    const uint32_t depth = ctx->profile == VAProfileHEVCMain10 ? 2 : 0;
    s.bit_depth_luma_minus8 = depth;
    s.bit_depth_chroma_minus8 = depth;
    const uint32_t anchor = uint32_t(std::max(ctx->hevcAnchor, 1));
    s.log2_max_pic_order_cnt_lsb_minus4 = std::max<int>(0, int(ceilLog2(anchor + 3)) + 3 - 4);
    fillOrdering(ctx, s.ordering);
    s.log2_min_luma_coding_block_size_minus3 = 0;
    s.log2_diff_max_min_luma_coding_block_size = 2;
    s.log2_min_luma_transform_block_size_minus2 = 0;
    s.log2_diff_max_min_luma_transform_block_size = 3;
    s.max_transform_hierarchy_depth_inter = 2;
    s.max_transform_hierarchy_depth_intra = 2;
    s.amp_enabled_flag = 1;
    // One set per position between anchors: {-P} for anchors, {-i, +(P - i)} for position i.
    s.num_short_term_ref_pic_sets = std::min<uint32_t>(anchor, HEVC_MAX_RPS);
    for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets; ++i) {
        hevcShortTermRps &r = s.st_rps[i];
        r.num_negative_pics = 1;
        r.num_positive_pics = i > 0 && anchor > 1 ? 1 : 0;
        r.delta_poc_s0_minus1[0] = i == 0 ? anchor - 1 : i - 1;
        r.used_by_curr_pic_s0_flag[0] = 1;
        if (r.num_positive_pics) {
            r.delta_poc_s1_minus1[0] = anchor - i - 1;
            r.used_by_curr_pic_s1_flag[0] = 1;
        }
    }
}

void fill_pps_header(qzgpuCodecContext *ctx)
{
    hevcPps &p = ctx->ppsHevc;
    memset(&p, 0, sizeof(p));
    p.cabac_init_present_flag = 1;
    p.init_qp_minus26 = ctx->initQp - 26;
    p.deblocking_filter_control_present_flag = 1;
    p.pps_beta_offset_div2 = 2;
    p.pps_tc_offset_div2 = 0;
}

void profile_tier_level(bitstream *bs, const hevcProfileTierLevel *p)
{
    bitstream_put_ui(bs, p->general_profile_space, 2);
    bitstream_put_ui(bs, p->general_tier_flag, 1);
    bitstream_put_ui(bs, p->general_profile_idc, 5);
    for (int j = 0; j < 32; ++j)
        bitstream_put_ui(bs, p->general_profile_compatibility_flag[j], 1);
    bitstream_put_ui(bs, p->general_progressive_source_flag, 1);
    bitstream_put_ui(bs, p->general_interlaced_source_flag, 1);
    bitstream_put_ui(bs, p->general_non_packed_constraint_flag, 1);
    bitstream_put_ui(bs, p->general_frame_only_constraint_flag, 1);
    bitstream_put_ui(bs, 0, 16); // general_reserved_zero_44bits
    bitstream_put_ui(bs, 0, 16);
    bitstream_put_ui(bs, 0, 12);
    bitstream_put_ui(bs, p->general_level_idc, 8);
}

void pack_short_term_ref_pic_setp(bitstream *bs, const hevcShortTermRps *r, int is_first)
{
    if (!is_first)
        bitstream_put_ui(bs, r->inter_ref_pic_set_prediction_flag, 1);
    const uint32_t neg = std::min<uint32_t>(r->num_negative_pics, HEVC_MAX_RPS_PICS);
    const uint32_t pos = std::min<uint32_t>(r->num_positive_pics, HEVC_MAX_RPS_PICS);
    bitstream_put_ue(bs, neg);
    bitstream_put_ue(bs, pos);
    for (uint32_t i = 0; i < neg; ++i) {
        bitstream_put_ue(bs, r->delta_poc_s0_minus1[i]);
        bitstream_put_ui(bs, r->used_by_curr_pic_s0_flag[i], 1);
    }
    for (uint32_t i = 0; i < pos; ++i) {
        bitstream_put_ue(bs, r->delta_poc_s1_minus1[i]);
        bitstream_put_ui(bs, r->used_by_curr_pic_s1_flag[i], 1);
    }
}

void vps_rbsp(bitstream *bs, const hevcVps *v, const hevcProfileTierLevel *ptl)
{
    bitstream_put_ui(bs, v->vps_video_parameter_set_id, 4);
    bitstream_put_ui(bs, (v->vps_base_layer_internal_flag << 1) | v->vps_base_layer_available_flag, 2);
    bitstream_put_ui(bs, v->vps_max_layers_minus1, 6);
    bitstream_put_ui(bs, v->vps_max_sub_layers_minus1, 3);
    bitstream_put_ui(bs, v->vps_temporal_id_nesting_flag, 1);
    bitstream_put_ui(bs, 0xffff, 16); // vps_reserved_0xffff_16bits
    profile_tier_level(bs, ptl);
    bitstream_put_ui(bs, v->vps_sub_layer_ordering_info_present_flag, 1);
    subLayerOrdering(bs, v->vps_sub_layer_ordering_info_present_flag, v->vps_max_sub_layers_minus1, v->ordering);
    bitstream_put_ui(bs, v->vps_max_layer_id, 6);
    bitstream_put_ue(bs, v->vps_num_layer_sets_minus1);
    bitstream_put_ui(bs, v->vps_timing_info_present_flag, 1);
    bitstream_put_ui(bs, 0, 1); // vps_extension_flag
    rbsp_trailing_bits(bs);
}

void hevc_sps_rbsp(bitstream *bs, const hevcSps *s, const hevcProfileTierLevel *ptl)
{
    bitstream_put_ui(bs, s->sps_video_parameter_set_id, 4);
    bitstream_put_ui(bs, s->sps_max_sub_layers_minus1, 3);
    bitstream_put_ui(bs, s->sps_temporal_id_nesting_flag, 1);
    profile_tier_level(bs, ptl);
    bitstream_put_ue(bs, s->sps_seq_parameter_set_id);
    bitstream_put_ue(bs, s->chroma_format_idc);
    if (s->chroma_format_idc == 3)
        bitstream_put_ui(bs, s->separate_colour_plane_flag, 1);
    bitstream_put_ue(bs, s->pic_width_in_luma_samples);
    bitstream_put_ue(bs, s->pic_height_in_luma_samples);
    bitstream_put_ui(bs, s->conformance_window_flag, 1);
    if (s->conformance_window_flag) {
        bitstream_put_ue(bs, s->conf_win_left_offset);
        bitstream_put_ue(bs, s->conf_win_right_offset);
        bitstream_put_ue(bs, s->conf_win_top_offset);
        bitstream_put_ue(bs, s->conf_win_bottom_offset);
    }
    bitstream_put_ue(bs, s->bit_depth_luma_minus8);
    bitstream_put_ue(bs, s->bit_depth_chroma_minus8);
    bitstream_put_ue(bs, s->log2_max_pic_order_cnt_lsb_minus4);
    bitstream_put_ui(bs, s->sps_sub_layer_ordering_info_present_flag, 1);
    subLayerOrdering(bs, s->sps_sub_layer_ordering_info_present_flag, s->sps_max_sub_layers_minus1, s->ordering);
    bitstream_put_ue(bs, s->log2_min_luma_coding_block_size_minus3);
    bitstream_put_ue(bs, s->log2_diff_max_min_luma_coding_block_size);
    bitstream_put_ue(bs, s->log2_min_luma_transform_block_size_minus2);
    bitstream_put_ue(bs, s->log2_diff_max_min_luma_transform_block_size);
    bitstream_put_ue(bs, s->max_transform_hierarchy_depth_inter);
    bitstream_put_ue(bs, s->max_transform_hierarchy_depth_intra);
    bitstream_put_ui(bs, s->scaling_list_enabled_flag, 1);
    bitstream_put_ui(bs, s->amp_enabled_flag, 1);
    bitstream_put_ui(bs, s->sample_adaptive_offset_enabled_flag, 1);
    bitstream_put_ui(bs, s->pcm_enabled_flag, 1);
    const uint32_t sets = std::min<uint32_t>(s->num_short_term_ref_pic_sets, HEVC_MAX_RPS);
    bitstream_put_ue(bs, sets);
    for (uint32_t i = 0; i < sets; ++i)
        pack_short_term_ref_pic_setp(bs, &s->st_rps[i], i == 0);
    bitstream_put_ui(bs, s->long_term_ref_pics_present_flag, 1);
    bitstream_put_ui(bs, s->sps_temporal_mvp_enabled_flag, 1);
    bitstream_put_ui(bs, s->strong_intra_smoothing_enabled_flag, 1);
    bitstream_put_ui(bs, s->vui_parameters_present_flag, 1);
    bitstream_put_ui(bs, s->sps_extension_present_flag, 1);
    rbsp_trailing_bits(bs);
}

void hevc_pps_rbsp(bitstream *bs, const hevcPps *p)
{
    bitstream_put_ue(bs, p->pps_pic_parameter_set_id);
    bitstream_put_ue(bs, p->pps_seq_parameter_set_id);
    bitstream_put_ui(bs, p->dependent_slice_segments_enabled_flag, 1);
    bitstream_put_ui(bs, p->output_flag_present_flag, 1);
    bitstream_put_ui(bs, p->num_extra_slice_header_bits, 3);
    bitstream_put_ui(bs, p->sign_data_hiding_enabled_flag, 1);
    bitstream_put_ui(bs, p->cabac_init_present_flag, 1);
    bitstream_put_ue(bs, p->num_ref_idx_l0_default_active_minus1);
    bitstream_put_ue(bs, p->num_ref_idx_l1_default_active_minus1);
    bitstream_put_se(bs, p->init_qp_minus26);
    bitstream_put_ui(bs, p->constrained_intra_pred_flag, 1);
    bitstream_put_ui(bs, p->transform_skip_enabled_flag, 1);
    bitstream_put_ui(bs, p->cu_qp_delta_enabled_flag, 1);
    if (p->cu_qp_delta_enabled_flag)
        bitstream_put_ue(bs, p->diff_cu_qp_delta_depth);
    bitstream_put_se(bs, p->pps_cb_qp_offset);
    bitstream_put_se(bs, p->pps_cr_qp_offset);
    bitstream_put_ui(bs, p->pps_slice_chroma_qp_offsets_present_flag, 1);
    bitstream_put_ui(bs, p->weighted_pred_flag, 1);
    bitstream_put_ui(bs, p->weighted_bipred_flag, 1);
    bitstream_put_ui(bs, p->transquant_bypass_enabled_flag, 1);
    bitstream_put_ui(bs, p->tiles_enabled_flag, 1);
    bitstream_put_ui(bs, p->entropy_coding_sync_enabled_flag, 1);
    // Tiles are never enabled here, so no tile layout follows.
    bitstream_put_ui(bs, p->pps_loop_filter_across_slices_enabled_flag, 1);
    bitstream_put_ui(bs, p->deblocking_filter_control_present_flag, 1);
    if (p->deblocking_filter_control_present_flag) {
        bitstream_put_ui(bs, p->deblocking_filter_override_enabled_flag, 1);
        bitstream_put_ui(bs, p->pps_deblocking_filter_disabled_flag, 1);
        if (!p->pps_deblocking_filter_disabled_flag) {
            bitstream_put_se(bs, p->pps_beta_offset_div2);
            bitstream_put_se(bs, p->pps_tc_offset_div2);
        }
    }
    bitstream_put_ui(bs, p->pps_scaling_list_data_present_flag, 1);
    bitstream_put_ui(bs, p->lists_modification_present_flag, 1);
    bitstream_put_ue(bs, p->log2_parallel_merge_level_minus2);
    bitstream_put_ui(bs, p->slice_segment_header_extension_present_flag, 1);
    bitstream_put_ui(bs, p->pps_extension_present_flag, 1);
    rbsp_trailing_bits(bs);
}

void sliceHeader_rbsp(bitstream *bs, const hevcSliceHeader *sh, const hevcSps *sps, const hevcPps *pps)
{
    nalHeader(bs, sh->nal_unit_type);
    bitstream_put_ui(bs, sh->first_slice_segment_in_pic_flag, 1);
    // A picture counts as IRAP when its order count is 0 (the encoder's IDR pictures).
    const bool irap = sh->slice_pic_order_cnt == 0;
    if (irap)
        bitstream_put_ui(bs, sh->no_output_of_prior_pics_flag, 1);
    bitstream_put_ue(bs, sh->slice_pic_parameter_set_id);
    if (!sh->first_slice_segment_in_pic_flag) {
        if (pps->dependent_slice_segments_enabled_flag)
            bitstream_put_ui(bs, sh->dependent_slice_segment_flag, 1);
        bitstream_put_ui(bs, sh->slice_segment_address, int(ceilLog2(sh->picture_ctbs)));
    }
    if (!sh->dependent_slice_segment_flag) {
        for (uint32_t i = 0; i < pps->num_extra_slice_header_bits; ++i)
            bitstream_put_ui(bs, 0, 1); // slice_reserved_flag
        bitstream_put_ue(bs, sh->slice_type);
        if (pps->output_flag_present_flag)
            bitstream_put_ui(bs, sh->pic_output_flag, 1);
        if (sps->separate_colour_plane_flag)
            bitstream_put_ui(bs, sh->colour_plane_id, 2);
        if (!irap) {
            const uint32_t bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
            bitstream_put_ui(bs, uint32_t(sh->slice_pic_order_cnt) & ((1u << bits) - 1), int(bits));
            bitstream_put_ui(bs, sh->short_term_ref_pic_set_sps_flag, 1);
            if (!sh->short_term_ref_pic_set_sps_flag) {
                // st_ref_pic_set(num_short_term_ref_pic_sets): no inter-set prediction
                pack_short_term_ref_pic_setp(bs, &sh->st_rps, sps->num_short_term_ref_pic_sets == 0);
            } else if (sps->num_short_term_ref_pic_sets > 1) {
                bitstream_put_ui(bs, sh->short_term_ref_pic_set_idx,
                                 int(hevc_rps_idx_bits(sps->num_short_term_ref_pic_sets)));
            }
            if (sps->sps_temporal_mvp_enabled_flag)
                bitstream_put_ui(bs, sh->slice_temporal_mvp_enabled_flag, 1);
        }
        if (sps->sample_adaptive_offset_enabled_flag) {
            bitstream_put_ui(bs, sh->slice_sao_luma_flag, 1);
            bitstream_put_ui(bs, sh->slice_sao_chroma_flag, 1);
        }
        if (sh->slice_type == HEVC_SLICE_P || sh->slice_type == HEVC_SLICE_B) {
            bitstream_put_ui(bs, sh->num_ref_idx_active_override_flag, 1);
            if (sh->num_ref_idx_active_override_flag) {
                bitstream_put_ue(bs, sh->num_ref_idx_l0_active_minus1);
                if (sh->slice_type == HEVC_SLICE_B)
                    bitstream_put_ue(bs, sh->num_ref_idx_l1_active_minus1);
            }
            if (sh->slice_type == HEVC_SLICE_B)
                bitstream_put_ui(bs, 0, 1); // mvd_l1_zero_flag
            if (pps->cabac_init_present_flag)
                bitstream_put_ui(bs, sh->cabac_init_flag, 1);
            if (sh->slice_temporal_mvp_enabled_flag) {
                if (sh->slice_type == HEVC_SLICE_B)
                    bitstream_put_ui(bs, sh->collocated_from_l0_flag, 1);
                if ((sh->collocated_from_l0_flag && sh->num_ref_idx_l0_active_minus1 > 0) ||
                    (!sh->collocated_from_l0_flag && sh->num_ref_idx_l1_active_minus1 > 0))
                    bitstream_put_ue(bs, sh->collocated_ref_idx);
            }
            bitstream_put_ue(bs, sh->five_minus_max_num_merge_cand);
        }
        bitstream_put_se(bs, sh->slice_qp_delta);
        if (pps->pps_slice_chroma_qp_offsets_present_flag) {
            bitstream_put_se(bs, sh->slice_cb_qp_offset);
            bitstream_put_se(bs, sh->slice_cr_qp_offset);
        }
        if (pps->deblocking_filter_override_enabled_flag)
            bitstream_put_ui(bs, sh->deblocking_filter_override_flag, 1);
        if (sh->deblocking_filter_override_flag) {
            bitstream_put_ui(bs, sh->slice_deblocking_filter_disabled_flag, 1);
            if (!sh->slice_deblocking_filter_disabled_flag) {
                bitstream_put_se(bs, sh->slice_beta_offset_div2);
                bitstream_put_se(bs, sh->slice_tc_offset_div2);
            }
        }
        const bool deblocking = sh->deblocking_filter_override_flag ? !sh->slice_deblocking_filter_disabled_flag
                                                                    : !pps->pps_deblocking_filter_disabled_flag;
        if (pps->pps_loop_filter_across_slices_enabled_flag &&
            (sh->slice_sao_luma_flag || sh->slice_sao_chroma_flag || deblocking))
            bitstream_put_ui(bs, sh->slice_loop_filter_across_slices_enabled_flag, 1);
    }
    if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag)
        bitstream_put_ue(bs, sh->num_entry_point_offsets);
    if (pps->slice_segment_header_extension_present_flag)
        bitstream_put_ue(bs, 0); // slice_segment_header_extension_length
    rbsp_trailing_bits(bs);      // byte_alignment(): a 1 bit, then 0 bits
}

void build_packed_video_buffer(const hevcVps *vps, const hevcProfileTierLevel *ptl, bitstream *out)
{
    bitstream_start(out);
    nalHeader(out, HEVC_NAL_VPS);
    vps_rbsp(out, vps, ptl);
    bitstream_end(out);
}

void build_packed_hevc_seq_buffer(const hevcSps *sps, const hevcProfileTierLevel *ptl, bitstream *out)
{
    bitstream_start(out);
    nalHeader(out, HEVC_NAL_SPS);
    hevc_sps_rbsp(out, sps, ptl);
    bitstream_end(out);
}

void build_packed_hevc_pic_buffer(const hevcPps *pps, bitstream *out)
{
    bitstream_start(out);
    nalHeader(out, HEVC_NAL_PPS);
    hevc_pps_rbsp(out, pps);
    bitstream_end(out);
}

void build_packed_hevc_slice_buffer(const hevcSliceHeader *sh, const hevcSps *sps, const hevcPps *pps, bitstream *out)
{
    bitstream_start(out);
    sliceHeader_rbsp(out, sh, sps, pps);
    bitstream_end(out);
}
