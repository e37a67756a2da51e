// HEVC packed headers: the encoder's own parameter-set records (VPS, SPS with its short-term
// reference picture sets, PPS, slice segment header, one profile-tier-level record) and the
// writers of their NAL units, without emulation-prevention bytes. The VA buffers of the HEVC
// encoder are filled from the same records, so headers and buffers agree.
#pragma once

#include "qzfbc_export.h"
#include <stdint.h>

#include "codec/bitstream/bitstream.h"

#ifdef __cplusplus
extern "C" {
#endif

// The pointer in the prototypes below needs no more than this declaration. The full type lives in
// codec/codec_context.h, which includes this header and embeds these records by value, so
// including it here would make the two headers depend on each other.
struct qzgpuCodecContext;

enum {
    HEVC_NAL_TRAIL_R = 1,
    HEVC_NAL_IDR_W_RADL = 19,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
};
// These numbers differ from the H.264 frame types of the codec context, where P is 0 and B is 1. A
// type number must not be carried from one codec to the other without translation.
enum { HEVC_SLICE_B = 0, HEVC_SLICE_P = 1, HEVC_SLICE_I = 2 };

#define HEVC_MAX_SUB_LAYERS 8
#define HEVC_MAX_RPS 64      // short-term reference picture sets an SPS may declare
#define HEVC_MAX_RPS_PICS 16 // pictures of one set

// One record serves both parameter sets: the VPS and the SPS writer each take it as an argument
// instead of keeping a copy, so profile and level cannot differ between the two headers.
typedef struct hevcProfileTierLevel {
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    // Indexed by profile number, one byte per one-bit flag. The stream's own general_profile_idc
    // should have its flag set too.
    uint8_t general_profile_compatibility_flag[32];
    uint8_t general_progressive_source_flag;
    uint8_t general_interlaced_source_flag;
    uint8_t general_non_packed_constraint_flag;
    uint8_t general_frame_only_constraint_flag;
    // Thirty times the level number: level 4.1 is 123, level 5 is 150.
    uint8_t general_level_idc;
} hevcProfileTierLevel;

typedef struct hevcSubLayerOrdering {
    // Counts the current picture as well: a buffer of five pictures is stored as 4.
    // max_num_reorder_pics may not exceed this value.
    uint32_t max_dec_pic_buffering_minus1;
    uint32_t max_num_reorder_pics;
    // 0 states no latency limit; a limit is stored one higher than the increase it expresses.
    uint32_t max_latency_increase_plus1;
} hevcSubLayerOrdering;

typedef struct hevcVps {
    uint8_t vps_video_parameter_set_id;
    uint8_t vps_base_layer_internal_flag;
    uint8_t vps_base_layer_available_flag;
    uint8_t vps_max_layers_minus1;
    uint8_t vps_max_sub_layers_minus1;
    uint8_t vps_temporal_id_nesting_flag;
    // When this is 0, the syntax carries a single ordering entry, the one at index
    // vps_max_sub_layers_minus1, and it applies to all sub-layers. With one sub-layer that is
    // ordering[0] either way.
    uint8_t vps_sub_layer_ordering_info_present_flag;
    hevcSubLayerOrdering ordering[HEVC_MAX_SUB_LAYERS];
    uint8_t vps_max_layer_id;
    uint32_t vps_num_layer_sets_minus1;
    uint8_t vps_timing_info_present_flag;
} hevcVps;

// Names the pictures the decoder must keep, relative to the current one: s0 lists those earlier in
// output order, s1 those later. A picture in neither list is dropped from the short-term
// references and cannot be brought back by a later set.
typedef struct hevcShortTermRps {
    // The record has no field for a source set or its delta, so a set can be described only
    // through the explicit lists below.
    uint8_t inter_ref_pic_set_prediction_flag;
    uint32_t num_negative_pics;
    uint32_t num_positive_pics;
    // Each entry is the distance from the previous entry, not from the current picture, minus one.
    // For picture 8 with references 7, 4 and 0 the steps are 1, 3 and 4, stored as 0, 2, 3. The
    // list must run from nearest to farthest, since a step cannot be zero or negative.
    uint32_t delta_poc_s0_minus1[HEVC_MAX_RPS_PICS];
    // 0 keeps the picture for later pictures although the current one does not reference it.
    uint8_t used_by_curr_pic_s0_flag[HEVC_MAX_RPS_PICS];
    // The same chain going forward: picture 2 with references 4 and 8 has steps 2 and 4, stored as
    // 1 and 3.
    uint32_t delta_poc_s1_minus1[HEVC_MAX_RPS_PICS];
    uint8_t used_by_curr_pic_s1_flag[HEVC_MAX_RPS_PICS];
} hevcShortTermRps;

// The 64 embedded sets take about 11 KB, so the record is better passed by pointer than copied.
typedef struct hevcSps {
    uint8_t sps_video_parameter_set_id;
    uint8_t sps_max_sub_layers_minus1;
    uint8_t sps_temporal_id_nesting_flag;
    uint32_t sps_seq_parameter_set_id;
    uint32_t chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    // Coded size, which must be a multiple of the minimum coding block size; the conformance
    // window crops it to the visible size.
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint8_t conformance_window_flag;
    // Counted in chroma sample units. In 4:2:0 one unit is two luma rows or columns, so 1080
    // visible rows in a coded height of 1088 need a bottom offset of 4.
    uint32_t conf_win_left_offset, conf_win_right_offset, conf_win_top_offset, conf_win_bottom_offset;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
    // Fixes how many order-count bits a slice header carries. A value of 4 gives 8 bits, so the
    // written count wraps at 256.
    uint32_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t sps_sub_layer_ordering_info_present_flag;
    hevcSubLayerOrdering ordering[HEVC_MAX_SUB_LAYERS];
    // The tree block size is 2 to the power of this value plus 3 plus the difference below.
    // picture_ctbs in the slice header counts 32 x 32 blocks, so the sum has to be 5, for example
    // 0 + 3 + 2.
    uint32_t log2_min_luma_coding_block_size_minus3;
    uint32_t log2_diff_max_min_luma_coding_block_size;
    uint32_t log2_min_luma_transform_block_size_minus2;
    uint32_t log2_diff_max_min_luma_transform_block_size;
    uint32_t max_transform_hierarchy_depth_inter;
    uint32_t max_transform_hierarchy_depth_intra;
    uint8_t scaling_list_enabled_flag;
    uint8_t amp_enabled_flag;
    uint8_t sample_adaptive_offset_enabled_flag;
    uint8_t pcm_enabled_flag;
    // At most HEVC_MAX_RPS. It also sets the width of the index in slice headers, so both must be
    // written from the same SPS.
    uint32_t num_short_term_ref_pic_sets;
    hevcShortTermRps st_rps[HEVC_MAX_RPS];
    uint8_t long_term_ref_pics_present_flag;
    uint8_t sps_temporal_mvp_enabled_flag;
    uint8_t strong_intra_smoothing_enabled_flag;
    uint8_t vui_parameters_present_flag;
    uint8_t sps_extension_present_flag;
} hevcSps;

typedef struct hevcPps {
    uint32_t pps_pic_parameter_set_id;
    uint32_t pps_seq_parameter_set_id;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t output_flag_present_flag;
    uint8_t num_extra_slice_header_bits;
    uint8_t sign_data_hiding_enabled_flag;
    uint8_t cabac_init_present_flag;
    uint32_t num_ref_idx_l0_default_active_minus1;
    uint32_t num_ref_idx_l1_default_active_minus1;
    // Base QP of the slices: QP 30 is stored as 4. slice_qp_delta is added on top, so a slice at
    // QP 33 then carries 3.
    int32_t init_qp_minus26;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_skip_enabled_flag;
    uint8_t cu_qp_delta_enabled_flag;
    uint32_t diff_cu_qp_delta_depth;
    int32_t pps_cb_qp_offset;
    int32_t pps_cr_qp_offset;
    uint8_t pps_slice_chroma_qp_offsets_present_flag;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_flag;
    uint8_t transquant_bypass_enabled_flag;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    uint8_t pps_loop_filter_across_slices_enabled_flag;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t deblocking_filter_override_enabled_flag;
    uint8_t pps_deblocking_filter_disabled_flag;
    // Half of the real offset, as is the tc value: an offset of -4 is stored as -2.
    int32_t pps_beta_offset_div2;
    int32_t pps_tc_offset_div2;
    uint8_t pps_scaling_list_data_present_flag;
    uint8_t lists_modification_present_flag;
    uint32_t log2_parallel_merge_level_minus2;
    uint8_t slice_segment_header_extension_present_flag;
    uint8_t pps_extension_present_flag;
} hevcPps;

// Many of these fields are present only if the SPS or PPS enables them, so the writer needs the
// very parameter sets the slice refers to. A mismatch shifts every later bit for the decoder.
typedef struct hevcSliceHeader {
    uint8_t nal_unit_type;
    uint8_t first_slice_segment_in_pic_flag;
    uint8_t no_output_of_prior_pics_flag;
    uint32_t slice_pic_parameter_set_id;
    uint8_t dependent_slice_segment_flag;
    // Sent only when this is not the first segment, in ceil(log2(picture_ctbs)) bits: 1920 x 1088
    // has 60 x 34 = 2040 blocks, which gives 11 bits.
    uint32_t slice_segment_address;
    uint32_t slice_type;
    uint8_t pic_output_flag;
    uint8_t colour_plane_id;
    // With 8 lsb bits, count 260 is written as 4 and the decoder restores the upper part from an
    // earlier picture. An IDR picture carries no lsb.
    int32_t slice_pic_order_cnt; // the picture order count; its lsb is written
    uint8_t short_term_ref_pic_set_sps_flag;
    // Five sets need 3 bits; a single set needs none, because the index can only be 0.
    uint32_t short_term_ref_pic_set_idx;
    hevcShortTermRps st_rps; // the explicit set, when short_term_ref_pic_set_sps_flag is 0
    uint8_t slice_temporal_mvp_enabled_flag;
    uint8_t slice_sao_luma_flag;
    uint8_t slice_sao_chroma_flag;
    uint8_t num_ref_idx_active_override_flag;
    uint32_t num_ref_idx_l0_active_minus1;
    uint32_t num_ref_idx_l1_active_minus1;
    uint8_t cabac_init_flag;
    uint8_t collocated_from_l0_flag;
    uint32_t collocated_ref_idx;
    // Stored inverted: 0 allows all five merge candidates, 4 leaves one.
    uint32_t five_minus_max_num_merge_cand;
    int32_t slice_qp_delta;
    int32_t slice_cb_qp_offset;
    int32_t slice_cr_qp_offset;
    uint8_t deblocking_filter_override_flag;
    uint8_t slice_deblocking_filter_disabled_flag;
    int32_t slice_beta_offset_div2;
    int32_t slice_tc_offset_div2;
    uint8_t slice_loop_filter_across_slices_enabled_flag;
    uint32_t num_entry_point_offsets;
    uint32_t picture_ctbs; // the picture's size in 32 x 32 coding tree blocks
} hevcSliceHeader;

// Values the encoder fills from its settings. The anchor distance is ctx's, capped by the caller.
void fill_ptl_header(struct qzgpuCodecContext *ctx);
void fill_vps_header(struct qzgpuCodecContext *ctx);
QZFBC_EXPORT void fill_sps_header(uint32_t id, struct qzgpuCodecContext *ctx);
void fill_pps_header(struct qzgpuCodecContext *ctx);

// The syntax structures on an open writer.
void profile_tier_level(bitstream *bs, const hevcProfileTierLevel *ptl);
// The syntax omits inter_ref_pic_set_prediction_flag for set 0, so a first set is coded
// differently from the others even when their contents are equal.
QZFBC_EXPORT void pack_short_term_ref_pic_setp(bitstream *bs, const hevcShortTermRps *rps, int is_first);
void vps_rbsp(bitstream *bs, const hevcVps *vps, const hevcProfileTierLevel *ptl);
void hevc_sps_rbsp(bitstream *bs, const hevcSps *sps, const hevcProfileTierLevel *ptl);
void hevc_pps_rbsp(bitstream *bs, const hevcPps *pps);
// From the NAL header to the byte alignment of the slice segment header.
void sliceHeader_rbsp(bitstream *bs, const hevcSliceHeader *sh, const hevcSps *sps, const hevcPps *pps);

// Each builder starts *out, writes one NAL unit (start code 00 00 00 01 for types 32 to 35,
// 00 00 01 for others) and ends it; the caller frees it (bitstream_free).
void build_packed_video_buffer(const hevcVps *vps, const hevcProfileTierLevel *ptl, bitstream *out);
void build_packed_hevc_seq_buffer(const hevcSps *sps, const hevcProfileTierLevel *ptl, bitstream *out);
void build_packed_hevc_pic_buffer(const hevcPps *pps, bitstream *out);
void build_packed_hevc_slice_buffer(const hevcSliceHeader *sh, const hevcSps *sps, const hevcPps *pps, bitstream *out);

// Bits of short_term_ref_pic_set_idx: ceil(log2(num_short_term_ref_pic_sets)).
uint32_t hevc_rps_idx_bits(uint32_t num_sets);

#ifdef __cplusplus
}
#endif
