// H.264 packed headers: SPS (7.3.2.1), PPS (7.3.2.2), slice header (7.3.3), SEI (D.1).
#include "codec/bitstream/h264_headers.h"

#include <assert.h>
#include <stdlib.h>

namespace {

void nal_header(bitstream *bs, int nal_ref_idc, int nal_unit_type)
{
    bitstream_put_ui(bs, 0, 1); // forbidden_zero_bit
    bitstream_put_ui(bs, nal_ref_idc, 2);
    bitstream_put_ui(bs, nal_unit_type, 5);
}

bool isSlice(const VAEncSliceParameterBufferH264 *s, int type)
{
    return s->slice_type % 5 == type;
}

} // namespace

int h264_profile_idc(VAProfile profile)
{
    switch (profile) {
    case VAProfileH264High:
        return 100;
    case VAProfileH264Main:
        return 77;
    default:
        return 66;
    }
}

void sps_rbsp(bitstream *bs, const VAEncSequenceParameterBufferH264 *seq, VAProfile profile, uint32_t constraintFlags)
{
    const int profile_idc = h264_profile_idc(profile);
    const auto &f = seq->seq_fields.bits;

    bitstream_put_ui(bs, profile_idc, 8);                // profile_idc
    bitstream_put_ui(bs, (constraintFlags >> 0) & 1, 1); // constraint_set0_flag
    bitstream_put_ui(bs, (constraintFlags >> 1) & 1, 1); // constraint_set1_flag
    bitstream_put_ui(bs, (constraintFlags >> 2) & 1, 1); // constraint_set2_flag
    bitstream_put_ui(bs, (constraintFlags >> 3) & 1, 1); // constraint_set3_flag
    bitstream_put_ui(bs, 0, 4);                          // reserved_zero_4bits
    bitstream_put_ui(bs, seq->level_idc, 8);             // level_idc
    bitstream_put_ue(bs, seq->seq_parameter_set_id);     // seq_parameter_set_id
    if (profile_idc == 100) {
        bitstream_put_ue(bs, 1);    // chroma_format_idc
        bitstream_put_ue(bs, 0);    // bit_depth_luma_minus8
        bitstream_put_ue(bs, 0);    // bit_depth_chroma_minus8
        bitstream_put_ui(bs, 0, 1); // qpprime_y_zero_transform_bypass_flag
        bitstream_put_ui(bs, 0, 1); // seq_scaling_matrix_present_flag
    }
    bitstream_put_ue(bs, f.log2_max_frame_num_minus4); // log2_max_frame_num_minus4
    bitstream_put_ue(bs, f.pic_order_cnt_type);        // pic_order_cnt_type
    if (f.pic_order_cnt_type == 0)
        bitstream_put_ue(bs, f.log2_max_pic_order_cnt_lsb_minus4); // log2_max_pic_order_cnt_lsb_minus4
    bitstream_put_ue(bs, seq->max_num_ref_frames);                 // max_num_ref_frames
    bitstream_put_ui(bs, 0, 1);                                    // gaps_in_frame_num_value_allowed_flag
    bitstream_put_ue(bs, seq->picture_width_in_mbs - 1);           // pic_width_in_mbs_minus1
    bitstream_put_ue(bs, seq->picture_height_in_mbs - 1);          // pic_height_in_map_units_minus1
    assert(f.frame_mbs_only_flag);
    bitstream_put_ui(bs, 1, 1);                           // frame_mbs_only_flag
    bitstream_put_ui(bs, f.direct_8x8_inference_flag, 1); // direct_8x8_inference_flag
    bitstream_put_ui(bs, seq->frame_cropping_flag, 1);    // frame_cropping_flag
    if (seq->frame_cropping_flag) {
        bitstream_put_ue(bs, seq->frame_crop_left_offset);   // frame_crop_left_offset
        bitstream_put_ue(bs, seq->frame_crop_right_offset);  // frame_crop_right_offset
        bitstream_put_ue(bs, seq->frame_crop_top_offset);    // frame_crop_top_offset
        bitstream_put_ue(bs, seq->frame_crop_bottom_offset); // frame_crop_bottom_offset
    }
    bitstream_put_ui(bs, 0, 1); // vui_parameters_present_flag
    rbsp_trailing_bits(bs);
}

void pps_rbsp(bitstream *bs, const VAEncPictureParameterBufferH264 *pic)
{
    const auto &f = pic->pic_fields.bits;
    bitstream_put_ue(bs, pic->pic_parameter_set_id);                   // pic_parameter_set_id
    bitstream_put_ue(bs, pic->seq_parameter_set_id);                   // seq_parameter_set_id
    bitstream_put_ui(bs, f.entropy_coding_mode_flag, 1);               // entropy_coding_mode_flag
    bitstream_put_ui(bs, 0, 1);                                        // bottom_field_pic_order_in_frame_present_flag
    bitstream_put_ue(bs, 0);                                           // num_slice_groups_minus1
    bitstream_put_ue(bs, pic->num_ref_idx_l0_active_minus1);           // num_ref_idx_l0_default_active_minus1
    bitstream_put_ue(bs, pic->num_ref_idx_l1_active_minus1);           // num_ref_idx_l1_default_active_minus1
    bitstream_put_ui(bs, f.weighted_pred_flag, 1);                     // weighted_pred_flag
    bitstream_put_ui(bs, f.weighted_bipred_idc, 2);                    // weighted_bipred_idc
    bitstream_put_se(bs, int(pic->pic_init_qp) - 26);                  // pic_init_qp_minus26
    bitstream_put_se(bs, 0);                                           // pic_init_qs_minus26
    bitstream_put_se(bs, pic->chroma_qp_index_offset);                 // chroma_qp_index_offset
    bitstream_put_ui(bs, f.deblocking_filter_control_present_flag, 1); // deblocking_filter_control_present_flag
    bitstream_put_ui(bs, f.constrained_intra_pred_flag, 1);            // constrained_intra_pred_flag
    bitstream_put_ui(bs, f.redundant_pic_cnt_present_flag, 1);         // redundant_pic_cnt_present_flag
    bitstream_put_ui(bs, f.transform_8x8_mode_flag, 1);                // transform_8x8_mode_flag
    bitstream_put_ui(bs, 0, 1);                                        // pic_scaling_matrix_present_flag
    bitstream_put_se(bs, pic->second_chroma_qp_index_offset);          // second_chroma_qp_index_offset
    rbsp_trailing_bits(bs);
}

void slice_header(bitstream *bs, const VAEncSequenceParameterBufferH264 *seq,
                  const VAEncPictureParameterBufferH264 *pic, const VAEncSliceParameterBufferH264 *slice)
{
    const auto &sf = seq->seq_fields.bits;
    const auto &pf = pic->pic_fields.bits;
    const bool idr = pf.idr_pic_flag;
    const bool is_p = isSlice(slice, H264_SLICE_P);
    const bool is_b = isSlice(slice, H264_SLICE_B);
    const bool is_i = isSlice(slice, H264_SLICE_I);

    bitstream_put_ue(bs, slice->macroblock_address);                        // first_mb_in_slice
    bitstream_put_ue(bs, slice->slice_type);                                // slice_type
    bitstream_put_ue(bs, slice->pic_parameter_set_id);                      // pic_parameter_set_id
    bitstream_put_ui(bs, pic->frame_num, sf.log2_max_frame_num_minus4 + 4); // frame_num
    if (idr)
        bitstream_put_ue(bs, slice->idr_pic_id); // idr_pic_id
    if (sf.pic_order_cnt_type == 0)
        bitstream_put_ui(bs, slice->pic_order_cnt_lsb,
                         sf.log2_max_pic_order_cnt_lsb_minus4 + 4); // pic_order_cnt_lsb
    if (is_b)
        bitstream_put_ui(bs, slice->direct_spatial_mv_pred_flag, 1); // direct_spatial_mv_pred_flag
    if (is_p || is_b) {
        bitstream_put_ui(bs, 0, 1); // num_ref_idx_active_override_flag
        bitstream_put_ui(bs, 0, 1); // ref_pic_list_modification_flag_l0
    }
    if (is_b)
        bitstream_put_ui(bs, 0, 1); // ref_pic_list_modification_flag_l1
    assert(!(is_p && pf.weighted_pred_flag) && !(is_b && pf.weighted_bipred_idc == 1));
    if (pf.reference_pic_flag) {
        if (idr) {
            bitstream_put_ui(bs, 0, 1); // no_output_of_prior_pics_flag
            bitstream_put_ui(bs, 0, 1); // long_term_reference_flag
        } else {
            bitstream_put_ui(bs, 0, 1); // adaptive_ref_pic_marking_mode_flag
        }
    }
    if (pf.entropy_coding_mode_flag && !is_i)
        bitstream_put_ue(bs, slice->cabac_init_idc); // cabac_init_idc
    bitstream_put_se(bs, slice->slice_qp_delta);     // slice_qp_delta
    if (pf.deblocking_filter_control_present_flag) {
        bitstream_put_ue(bs, slice->disable_deblocking_filter_idc); // disable_deblocking_filter_idc
        if (slice->disable_deblocking_filter_idc != 1) {
            bitstream_put_se(bs, slice->slice_alpha_c0_offset_div2); // slice_alpha_c0_offset_div2
            bitstream_put_se(bs, slice->slice_beta_offset_div2);     // slice_beta_offset_div2
        }
    }
    if (pf.entropy_coding_mode_flag)
        bitstream_byte_aligning(bs, 1); // cabac_alignment_one_bit
}

void build_packed_seq_buffer(const VAEncSequenceParameterBufferH264 *seq, VAProfile profile, uint32_t constraintFlags,
                             bitstream *out)
{
    bitstream_start(out);
    nal_start_code_prefix(out);
    nal_header(out, 3, H264_NAL_SPS);
    sps_rbsp(out, seq, profile, constraintFlags);
    bitstream_end(out);
}

void build_packed_pic_buffer(const VAEncPictureParameterBufferH264 *pic, bitstream *out)
{
    bitstream_start(out);
    nal_start_code_prefix(out);
    nal_header(out, 3, H264_NAL_PPS);
    pps_rbsp(out, pic);
    bitstream_end(out);
}

void build_packed_slice_buffer(const VAEncSequenceParameterBufferH264 *seq, const VAEncPictureParameterBufferH264 *pic,
                               const VAEncSliceParameterBufferH264 *slice, bitstream *out)
{
    const auto &pf = pic->pic_fields.bits;
    int ref_idc = 0;
    int type = H264_NAL_SLICE;
    if (pf.idr_pic_flag) {
        ref_idc = 3;
        type = H264_NAL_IDR;
    } else if (isSlice(slice, H264_SLICE_I)) {
        ref_idc = 3;
    } else if (isSlice(slice, H264_SLICE_P)) {
        ref_idc = 2;
    } else {
        ref_idc = pf.reference_pic_flag ? 1 : 0;
    }
    bitstream_start(out);
    nal_start_code_prefix(out);
    nal_header(out, ref_idc, type);
    slice_header(out, seq, pic, slice);
    bitstream_end(out);
}

void build_packed_sei_buffer_timing(uint32_t bitrate, uint64_t encodeCounter, bitstream *out)
{
    // Each payload in its own writer, so its byte size is known before it is copied in.
    bitstream bp;
    bitstream_start(&bp);
    const uint64_t cpb = uint64_t(bitrate) * 8 / 1024;
    const uint32_t initial_cpb_removal_delay = bitrate ? uint32_t(double(cpb) * 0.5 * 1024 / bitrate * 90000) : 0;
    bitstream_put_ue(&bp, 0);                             // seq_parameter_set_id
    bitstream_put_ui(&bp, initial_cpb_removal_delay, 24); // initial_cpb_removal_delay
    bitstream_put_ui(&bp, 0, 24);                         // initial_cpb_removal_delay_offset
    if (bp.bit_offset & 7) {
        bitstream_put_ui(&bp, 1, 1);
        bitstream_byte_aligning(&bp, 0);
    }
    bitstream_end(&bp);

    bitstream pt;
    bitstream_start(&pt);
    bitstream_put_ui(&pt, uint32_t(encodeCounter * 2), 24); // cpb_removal_delay
    bitstream_put_ui(&pt, 0, 24);                           // dpb_output_delay
    if (pt.bit_offset & 7) {
        bitstream_put_ui(&pt, 1, 1);
        bitstream_byte_aligning(&pt, 0);
    }
    bitstream_end(&pt);

    bitstream_start(out);
    nal_start_code_prefix(out);
    nal_header(out, 0, H264_NAL_SEI);
    const bitstream *payloads[2] = {&bp, &pt};
    for (int type = 0; type < 2; ++type) {
        const bitstream *p = payloads[type];
        const size_t n = bitstream_bytes(p);
        bitstream_put_ui(out, type, 8);        // last_payload_type_byte
        bitstream_put_ui(out, uint32_t(n), 8); // last_payload_size_byte
        const auto *bytes = reinterpret_cast<const uint8_t *>(p->buffer);
        for (size_t i = 0; i < n; ++i)
            bitstream_put_ui(out, bytes[i], 8);
    }
    rbsp_trailing_bits(out);
    bitstream_end(out);
    bitstream_free(&bp);
    bitstream_free(&pt);
}
