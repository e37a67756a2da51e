/*
 * Reads the few SPS and PPS values that shape an HEVC slice header, then writes such a header bit
 * by bit from VA-API picture and slice buffers. gatherHevcParameterSets picks the parameter sets
 * out of packed headers, parseHevcParameterSets turns them into an HevcParameterSets, and
 * writeHevcSliceHeader consults that struct to decide which optional fields exist and how wide
 * they are. Both syntaxes are positional, so a field read or written at the wrong moment shifts
 * everything after it. Fields nobody needs are therefore still consumed in order.
 */
#include "hevc_header.h"

#include <algorithm>

#include "bitreader.h"

namespace qzsim::va {
namespace {

enum NalType { kIdrWRadl = 19, kIdrNLp = 20, kBlaWLp = 16, kRsvIrap23 = 23, kVps = 32, kSps = 33, kPps = 34 };
// These numbers are the coded slice_type values: writeHevcSliceHeader writes s.slice_type to the
// stream unchanged and compares it with them.
enum SliceType { kB = 0, kP = 1, kI = 2 };

// Stores nothing; its job is to leave the reader exactly on the next SPS field. The length depends
// on the presence flags, so all the flags are collected before the sub-layer data that follows
// them is skipped.
void profileTierLevel(BitReader &r, unsigned maxSubLayersMinus1)
{
    r.skip(96); // general profile, tier, compatibility, constraint flags and level
    std::vector<bool> profile(maxSubLayersMinus1), level(maxSubLayersMinus1);
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profile[i] = r.u1(); // sub_layer_profile_present_flag
        level[i] = r.u1();   // sub_layer_level_present_flag
    }
    // Flags and padding together fill 16 bits whenever there is at least one sub-layer. With
    // maxSubLayersMinus1 = 2 the loop above read 4 bits and this skips 2 * 6 = 12.
    if (maxSubLayersMinus1 > 0)
        r.skip(2 * (8 - maxSubLayersMinus1)); // reserved_zero_2bits
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i)
        r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
}

// st_ref_pic_set(idx) of the SPS; numDeltaPocs collects each set's size for inter prediction.
void shortTermRefPicSet(BitReader &r, unsigned idx, unsigned num, std::vector<unsigned> &numDeltaPocs)
{
    // Set 0 has no earlier set to be predicted from, so the stream carries no flag for it; the
    // short-circuit keeps the reader from taking a bit that belongs to the next field.
    bool inter = idx != 0 && r.u1(); // inter_ref_pic_set_prediction_flag
    unsigned count = 0;
    if (inter) {
        unsigned deltaIdx = idx == num ? r.ue() + 1 : 1; // delta_idx_minus1
        r.u1();                                          // delta_rps_sign
        r.ue();                                          // abs_delta_rps_minus1
        unsigned ref = idx >= deltaIdx ? numDeltaPocs[idx - deltaIdx] : 0;
        // A predicted set has one entry for each picture of its reference set plus one for the
        // reference set itself, hence the inclusive bound. If set 0 stored 3, set 1 reads 4
        // entries here.
        for (unsigned j = 0; j <= ref; ++j) {
            bool used = r.u1();             // used_by_curr_pic_flag
            // use_delta_flag is coded just when used_by_curr_pic_flag is 0, so the || both
            // supplies the implied value 1 and avoids reading an absent bit. Entries with useDelta
            // false drop out of the set's size.
            bool useDelta = used || r.u1(); // use_delta_flag
            count += useDelta;
        }
    } else {
        unsigned neg = r.ue(), pos = r.ue(); // num_negative_pics, num_positive_pics
        // The r.ok() test and the limit of 32 bound the loop when the counts come from damaged
        // data.
        for (unsigned i = 0; i < neg + pos && r.ok() && i < 32; ++i) {
            r.ue(); // delta_poc_sX_minus1
            r.u1(); // used_by_curr_pic_sX_flag
        }
        count = neg + pos;
    }
    numDeltaPocs[idx] = count;
}

// Fills the SPS half of ps in stream order and returns false for syntax it does not follow or when
// the reader has failed. Fields assigned before a failure stay in ps, so its contents are
// meaningful only after true.
bool parseSps(BitReader &r, HevcParameterSets &ps)
{
    r.skip(4);                            // sps_video_parameter_set_id
    unsigned maxSubLayersMinus1 = r.u(3); // sps_max_sub_layers_minus1
    r.skip(1);                            // sps_temporal_id_nesting_flag
    profileTierLevel(r, maxSubLayersMinus1);
    r.ue();                   // sps_seq_parameter_set_id
    unsigned chroma = r.ue(); // chroma_format_idc
    if (chroma == 3)
        r.skip(1);      // separate_colour_plane_flag
    // The coded size is kept and the conformance window below is discarded, because slice
    // addresses count coding tree blocks over the whole coded picture, not the cropped one.
    ps.width = r.ue();  // pic_width_in_luma_samples
    ps.height = r.ue(); // pic_height_in_luma_samples
    if (r.u1())         // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            r.ue();                // conf_win_*_offset
    r.ue();                        // bit_depth_luma_minus8
    r.ue();                        // bit_depth_chroma_minus8
    ps.log2MaxPocLsb = r.ue() + 4; // log2_max_pic_order_cnt_lsb_minus4
    bool orderingAll = r.u1();     // sps_sub_layer_ordering_info_present_flag
    // Without per-layer information a single triple is coded, for the highest sub-layer. For
    // maxSubLayersMinus1 = 2 the loop reads three triples when orderingAll is set and one
    // otherwise.
    for (unsigned i = orderingAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i)
        r.ue(), r.ue(), r.ue();  // max_dec_pic_buffering, num_reorder, max_latency
    unsigned minCb = r.ue() + 3; // log2_min_luma_coding_block_size_minus3
    // The stream gives the block size as a minimum and a difference, both log2. Coded values 0 and
    // 3 give minCb = 3 and ctbLog2 = 6, which is a 64x64 block.
    ps.ctbLog2 = minCb + r.ue(); // log2_diff_max_min_luma_coding_block_size
    r.ue();                      // log2_min_luma_transform_block_size_minus2
    r.ue();                      // log2_diff_max_min_luma_transform_block_size
    r.ue();                      // max_transform_hierarchy_depth_inter
    r.ue();                      // max_transform_hierarchy_depth_intra
    // The second flag is present only if the first is 1. Scaling lists that are enabled without
    // explicit data pass, since nothing extra follows; explicit lists would have to be parsed to
    // find the next field, so they end the parse.
    if (r.u1() && r.u1())        // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        return false;
    r.skip(1);              // amp_enabled_flag
    ps.saoEnabled = r.u1(); // sample_adaptive_offset_enabled_flag
    if (r.u1()) {           // pcm_enabled_flag
        r.skip(8);          // pcm sample bit depths
        r.ue(), r.ue();     // pcm block sizes
        r.skip(1);          // pcm_loop_filter_disabled_flag
    }
    ps.numShortTermRefPicSets = r.ue(); // num_short_term_ref_pic_sets
    // Checked before the count sizes the vector and drives the loop; 64 is the largest number of
    // sets HEVC permits.
    if (ps.numShortTermRefPicSets > 64)
        return false;
    std::vector<unsigned> numDeltaPocs(ps.numShortTermRefPicSets + 1, 0);
    // The sets' contents are not kept, as the slice header codes its own set. They are walked
    // because their length varies and the fields after them are needed, and in index order because
    // a predicted set needs the size of an earlier one.
    for (unsigned i = 0; i < ps.numShortTermRefPicSets; ++i)
        shortTermRefPicSet(r, i, ps.numShortTermRefPicSets, numDeltaPocs);
    ps.longTermRefPicsPresent = r.u1(); // long_term_ref_pics_present_flag
    if (ps.longTermRefPicsPresent) {
        ps.numLongTermRefPicsSps = r.ue(); // num_long_term_ref_pics_sps
        // Each entry is an order count of log2MaxPocLsb bits plus one flag bit, so this depends on
        // log2MaxPocLsb having been read above.
        for (unsigned i = 0; i < ps.numLongTermRefPicsSps && r.ok() && i < 33; ++i)
            r.skip(ps.log2MaxPocLsb + 1); // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
    }
    // Last SPS field the slice writer needs; whatever follows, such as VUI, is left unread.
    ps.temporalMvpEnabled = r.u1(); // sps_temporal_mvp_enabled_flag
    return r.ok();
}

// Fills the PPS half of ps under the same contract as parseSps. Reading stops after the slice
// header extension flag, so PPS extensions have no effect on the result.
bool parsePps(BitReader &r, HevcParameterSets &ps)
{
    r.ue();                                    // pps_pic_parameter_set_id
    r.ue();                                    // pps_seq_parameter_set_id
    ps.dependentSliceSegmentsEnabled = r.u1(); // dependent_slice_segments_enabled_flag
    ps.outputFlagPresent = r.u1();             // output_flag_present_flag
    ps.numExtraSliceHeaderBits = r.u(3);       // num_extra_slice_header_bits
    r.skip(1);                                 // sign_data_hiding_enabled_flag
    ps.cabacInitPresent = r.u1();              // cabac_init_present_flag
    r.ue();                                    // num_ref_idx_l0_default_active_minus1
    r.ue();                                    // num_ref_idx_l1_default_active_minus1
    r.se();                                    // init_qp_minus26
    r.skip(2);                                 // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (r.u1())                                // cu_qp_delta_enabled_flag
        r.ue();                                // diff_cu_qp_delta_depth
    r.se();                                    // pps_cb_qp_offset
    r.se();                                    // pps_cr_qp_offset
    ps.sliceChromaQpOffsetsPresent = r.u1();   // pps_slice_chroma_qp_offsets_present_flag
    ps.weightedPred = r.u1();                  // weighted_pred_flag
    ps.weightedBipred = r.u1();                // weighted_bipred_flag
    r.skip(1);                                 // transquant_bypass_enabled_flag
    bool tiles = r.u1();                       // tiles_enabled_flag
    bool wavefronts = r.u1();                  // entropy_coding_sync_enabled_flag
    // Either tool makes num_entry_point_offsets part of the slice header. As tiles are rejected
    // next, a true value in a successful parse means wavefronts.
    ps.tilesOrWavefronts = tiles || wavefronts;
    if (tiles)
        return false;                          // the slice writer codes no tiles
    ps.loopFilterAcrossSlices = r.u1();        // pps_loop_filter_across_slices_enabled_flag
    if (r.u1()) {                              // deblocking_filter_control_present_flag
        ps.deblockingOverrideEnabled = r.u1(); // deblocking_filter_override_enabled_flag
        ps.deblockingDisabled = r.u1();        // pps_deblocking_filter_disabled_flag
        if (!ps.deblockingDisabled)
            r.se(), r.se(); // pps_beta_offset_div2, pps_tc_offset_div2
    }
    if (r.u1()) // pps_scaling_list_data_present_flag
        return false;
    ps.listsModificationPresent = r.u1();    // lists_modification_present_flag
    r.ue();                                  // log2_parallel_merge_level_minus2
    ps.sliceHeaderExtensionPresent = r.u1(); // slice_segment_header_extension_present_flag
    return r.ok();
}

// Number of bits that can hold the values 0 to v - 1: 1 gives 0, 510 gives 9 and 512 also gives 9.
unsigned ceilLog2(unsigned v)
{
    unsigned n = 0;
    while ((1u << n) < v)
        ++n;
    return n;
}

bool validRef(const VAPictureHEVC &p)
{
    return p.picture_id != VA_INVALID_SURFACE && !(p.flags & VA_PICTURE_HEVC_INVALID);
}

// Compares by picture order count and not by surface. Entries that fail validRef are ignored, and
// n = 0 yields false.
bool inList(const VAPictureHEVC *list, unsigned n, const VAPictureHEVC &p)
{
    return std::any_of(list, list + n,
                       [&](const VAPictureHEVC &q) { return validRef(q) && q.pic_order_cnt == p.pic_order_cnt; });
}

// An explicit st_ref_pic_set of the picture's references: earlier pictures first, nearest first.
unsigned shortTermRefPicSet(BitWriter &w, const HevcParameterSets &ps, const VAEncPictureParameterBufferHEVC &pic,
                            const VAEncSliceParameterBufferHEVC &s, int type)
{
    int poc = pic.decoded_curr_pic.pic_order_cnt;
    struct Ref {
        int delta;
        bool used;
    };
    std::vector<Ref> neg, pos;
    unsigned n0 = type == kI ? 0 : s.num_ref_idx_l0_active_minus1 + 1u;
    unsigned n1 = type == kB ? s.num_ref_idx_l1_active_minus1 + 1u : 0;
    for (const VAPictureHEVC &r : pic.reference_frames) {
        if (!validRef(r))
            continue;
        // A reference absent from the active lists is still written, with used = false: leaving it
        // out of the set would let the decoder drop a picture that later ones may need. The limit
        // of 15 is the length of the VA lists.
        bool used = inList(s.ref_pic_list0, std::min(n0, 15u), r) || inList(s.ref_pic_list1, std::min(n1, 15u), r);
        (r.pic_order_cnt < poc ? neg : pos).push_back({r.pic_order_cnt - poc, used});
    }
    std::sort(neg.begin(), neg.end(), [](const Ref &a, const Ref &b) { return a.delta > b.delta; });
    std::sort(pos.begin(), pos.end(), [](const Ref &a, const Ref &b) { return a.delta < b.delta; });
    // This set's index equals the number of SPS sets, so the flag exists unless that number is 0,
    // matching the idx != 0 test in the reader.
    if (ps.numShortTermRefPicSets != 0)
        w.u1(false);            // inter_ref_pic_set_prediction_flag
    w.ue(unsigned(neg.size())); // num_negative_pics
    w.ue(unsigned(pos.size())); // num_positive_pics
    unsigned total = 0;
    int prev = 0;
    // Each distance is coded relative to the previous entry, minus one, which relies on the
    // nearest-first sort. At order count 8 with references 6, 4 and 12, the negative deltas -2 and
    // -4 are written as 1 and 1, and the positive delta 4 as 3.
    for (const Ref &r : neg) {
        w.ue(unsigned(prev - r.delta - 1)); // delta_poc_s0_minus1
        w.u1(r.used);                       // used_by_curr_pic_s0_flag
        prev = r.delta;
        total += r.used;
    }
    prev = 0;
    for (const Ref &r : pos) {
        w.ue(unsigned(r.delta - prev - 1)); // delta_poc_s1_minus1
        w.u1(r.used);                       // used_by_curr_pic_s1_flag
        prev = r.delta;
        total += r.used;
    }
    // Counts the pictures usable by the current one; the caller needs it to know whether the list
    // modification flags are present.
    return total;
}

} // namespace

void gatherHevcParameterSets(const std::vector<uint8_t> &packed, bool escaped, bool sequence, std::vector<uint8_t> &sps,
                             std::vector<uint8_t> &pps)
{
    const uint8_t *p = packed.data();
    for (auto [begin, end] : nalUnits(p, packed.size())) {
        std::vector<uint8_t> rbsp =
            escaped ? unescape(p + begin, end - begin) : std::vector<uint8_t>(p + begin, p + end);
        if (rbsp.size() <= 2)
            continue;
        // The type sits in the six bits below the top bit of the first header byte: 0x42 gives 33,
        // an SPS, and 0x44 gives 34, a PPS.
        unsigned type = (rbsp[0] >> 1) & 0x3f;
        if (type == kSps && sequence)
            sps = std::move(rbsp);
        else if (type == kPps)
            pps = std::move(rbsp);
    }
}

bool parseHevcParameterSets(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps, HevcParameterSets &out)
{
    if (sps.size() <= 2 || pps.size() <= 2)
        return false;
    // Skips the two-byte NAL unit header. The SPS is parsed first, and if it fails the PPS is not
    // read.
    BitReader rs(sps.data() + 2, sps.size() - 2), rp(pps.data() + 2, pps.size() - 2);
    return parseSps(rs, out) && parsePps(rp, out);
}

// Appends one independent slice segment header to w. ps must come from a successful parse of the
// parameter sets the stream really uses, because its switches decide which fields a decoder
// expects.
void writeHevcSliceHeader(BitWriter &w, const HevcParameterSets &ps, const VAEncPictureParameterBufferHEVC &pic,
                          const VAEncSliceParameterBufferHEVC &s)
{
    const auto &sf = s.slice_fields.bits;
    unsigned nal = pic.nal_unit_type;
    int type = s.slice_type;
    w.u1(false); // forbidden_zero_bit
    w.u(6, nal); // nal_unit_type
    w.u(6, 0);   // nuh_layer_id
    w.u(3, 1);   // nuh_temporal_id_plus1
    bool first = s.slice_segment_address == 0;
    w.u1(first); // first_slice_segment_in_pic_flag
    if (nal >= kBlaWLp && nal <= kRsvIrap23)
        w.u1(pic.pic_fields.bits.no_output_of_prior_pics_flag); // no_output_of_prior_pics_flag
    w.ue(pic.slice_pic_parameter_set_id);                       // slice_pic_parameter_set_id
    if (!first) {
        if (ps.dependentSliceSegmentsEnabled)
            w.u1(false); // dependent_slice_segment_flag
        // Dimensions round up to whole coding tree blocks, and the address is as wide as the block
        // count requires. For 1920x1080 with ctbLog2 = 6 that is 30 * 17 = 510 blocks, so 9 bits.
        unsigned ctbs =
            ((ps.width + (1u << ps.ctbLog2) - 1) >> ps.ctbLog2) * ((ps.height + (1u << ps.ctbLog2) - 1) >> ps.ctbLog2);
        w.u(ceilLog2(ctbs), s.slice_segment_address); // slice_segment_address
    }
    for (unsigned i = 0; i < ps.numExtraSliceHeaderBits; ++i)
        w.u1(false);      // slice_reserved_flag
    w.ue(unsigned(type)); // slice_type
    if (ps.outputFlagPresent)
        w.u1(true); // pic_output_flag
    unsigned numPicTotalCurr = 0;
    bool temporalMvp = false;
    // IDR pictures carry no order count or reference sets, so numPicTotalCurr stays 0 and
    // temporalMvp stays false for the tests further down.
    if (nal != kIdrWRadl && nal != kIdrNLp) {
        // Keeps the low log2MaxPocLsb bits. With 4 bits, order count 18 is written as 2, and -1 as
        // 15 because the cast to unsigned wraps.
        uint32_t lsb = uint32_t(pic.decoded_curr_pic.pic_order_cnt) & ((1u << ps.log2MaxPocLsb) - 1);
        w.u(ps.log2MaxPocLsb, lsb); // slice_pic_order_cnt_lsb
        w.u1(false);                // short_term_ref_pic_set_sps_flag
        numPicTotalCurr = shortTermRefPicSet(w, ps, pic, s, type);
        if (ps.longTermRefPicsPresent) {
            if (ps.numLongTermRefPicsSps > 0)
                w.ue(0); // num_long_term_sps
            w.ue(0);     // num_long_term_pics
        }
        if (ps.temporalMvpEnabled) {
            temporalMvp = sf.slice_temporal_mvp_enabled_flag;
            w.u1(temporalMvp); // slice_temporal_mvp_enabled_flag
        }
    }
    if (ps.saoEnabled) {
        w.u1(sf.slice_sao_luma_flag);   // slice_sao_luma_flag
        w.u1(sf.slice_sao_chroma_flag); // slice_sao_chroma_flag
    }
    if (type != kI) {
        // Coding the counts explicitly in each P or B slice makes the PPS defaults irrelevant,
        // which is why parsePps discards them.
        w.u1(true);                           // num_ref_idx_active_override_flag
        w.ue(s.num_ref_idx_l0_active_minus1); // num_ref_idx_l0_active_minus1
        if (type == kB)
            w.ue(s.num_ref_idx_l1_active_minus1); // num_ref_idx_l1_active_minus1
        if (ps.listsModificationPresent && numPicTotalCurr > 1) {
            w.u1(false); // ref_pic_list_modification_flag_l0
            if (type == kB)
                w.u1(false); // ref_pic_list_modification_flag_l1
        }
        if (type == kB)
            w.u1(sf.mvd_l1_zero_flag); // mvd_l1_zero_flag
        if (ps.cabacInitPresent)
            w.u1(sf.cabac_init_flag); // cabac_init_flag
        if (temporalMvp) {
            // A P slice has just list 0, so the choice is implied and not written. The index after
            // it is coded only if the chosen list has more than one entry.
            bool fromL0 = type == kB ? sf.collocated_from_l0_flag : true;
            if (type == kB)
                w.u1(fromL0); // collocated_from_l0_flag
            if ((fromL0 && s.num_ref_idx_l0_active_minus1 > 0) || (!fromL0 && s.num_ref_idx_l1_active_minus1 > 0))
                w.ue(pic.collocated_ref_pic_index); // collocated_ref_idx
        }
        if ((ps.weightedPred && type == kP) || (ps.weightedBipred && type == kB)) {
            w.ue(s.luma_log2_weight_denom);         // luma_log2_weight_denom
            w.se(s.delta_chroma_log2_weight_denom); // delta_chroma_log2_weight_denom
            for (int l = 0; l < (type == kB ? 2 : 1); ++l) {
                unsigned refs = (l ? s.num_ref_idx_l1_active_minus1 : s.num_ref_idx_l0_active_minus1) + 1u;
                // Zero flags mean no explicit weights follow, so the references get default
                // weighting. All luma flags of a list come before its chroma flags.
                for (unsigned i = 0; i < refs; ++i)
                    w.u1(false); // luma_weight_lX_flag
                for (unsigned i = 0; i < refs; ++i)
                    w.u1(false); // chroma_weight_lX_flag
            }
        }
        // The clamp keeps the coded value between 0 and 4: a limit of 5 is written as 0, while 1
        // and an unset 0 are both written as 4.
        w.ue(5u - std::clamp<unsigned>(s.max_num_merge_cand, 1, 5)); // five_minus_max_num_merge_cand
    }
    w.se(s.slice_qp_delta); // slice_qp_delta
    if (ps.sliceChromaQpOffsetsPresent) {
        w.se(s.slice_cb_qp_offset); // slice_cb_qp_offset
        w.se(s.slice_cr_qp_offset); // slice_cr_qp_offset
    }
    if (ps.deblockingOverrideEnabled)
        w.u1(false); // deblocking_filter_override_flag: the PPS's
    // The flag is present only if some in-loop filter runs on the slice. The PPS value can stand
    // for the slice's deblocking state because the override flag above is written as 0.
    if (ps.loopFilterAcrossSlices && (sf.slice_sao_luma_flag || sf.slice_sao_chroma_flag || !ps.deblockingDisabled))
        w.u1(sf.slice_loop_filter_across_slices_enabled_flag); // slice_loop_filter_across_slices_enabled_flag
    if (ps.tilesOrWavefronts)
        w.ue(0); // num_entry_point_offsets
    if (ps.sliceHeaderExtensionPresent)
        w.ue(0); // slice_segment_header_extension_length
    w.u1(true);  // byte_alignment(): alignment_bit_equal_to_one
    // Pads after the one bit with zeros to a byte boundary, where the slice data starts.
    w.alignZero();
}

} // namespace qzsim::va
