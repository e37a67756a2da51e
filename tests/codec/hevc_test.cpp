// The HEVC encoder and its packed headers on the simulated driver: every element of the VPS, SPS,
// PPS and slice headers as trace_headers reads them, per profile and override; reference sets;
// decoded pictures (exact for content flat per coding block, within the driver's tolerance
// otherwise) in capture order; GOP and IDR positions from ffprobe; Main10; Main444 refused;
// failures; the driver's leak report after every case.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/bitstream/hevc_headers.h"
#include "codec/hevc/hevc_encoder.h"
#include "codec/va/va_layer.h"
#include "codec/va/va_render.h"
#include "codec_harness.h"
#include "colour.h"
#include "drmctl.h"
#include "simctl.h"

namespace {

using namespace qzcodec::test;

constexpr int64_t kAbsent = -1;
using Elements = std::vector<std::pair<std::string, int64_t>>;

// One NAL unit as trace_headers prints it, every element in order (names repeat across sets).
struct Nal {
    std::string title;
    std::vector<std::pair<std::string, int64_t>> list;
    std::map<std::string, int64_t> last;
    int64_t at(const std::string &name) const
    {
        auto it = last.find(name);
        return it == last.end() ? kAbsent : it->second;
    }
    // The values of one name, in order.
    std::vector<int64_t> all(const std::string &name) const
    {
        std::vector<int64_t> v;
        for (const auto &[n, x] : list)
            if (n == name)
                v.push_back(x);
        return v;
    }
};

std::vector<Nal> trace(const std::string &path)
{
    int st = 0;
    const std::string out =
        run("ffmpeg -hide_banner -nostdin -f hevc -i " + path + " -c:v copy -bsf:v trace_headers -f null -", &st);
    std::vector<Nal> units;
    std::istringstream in(out);
    std::string line;
    bool packets = false;
    while (std::getline(in, line)) {
        const auto tag = line.find("[trace_headers @ ");
        const auto close = tag == std::string::npos ? tag : line.find("] ", tag);
        if (close == std::string::npos)
            continue;
        const std::string body = line.substr(close + 2);
        if (body.rfind("Packet:", 0) == 0) {
            packets = true;
            continue;
        }
        if (!packets)
            continue;
        if (body.empty() || !isdigit(static_cast<unsigned char>(body[0]))) {
            units.push_back({body, {}, {}});
            continue;
        }
        std::istringstream f(body);
        std::string pos, name, bits, eq;
        int64_t value = 0;
        if (f >> pos >> name >> bits >> eq >> value && !units.empty()) {
            units.back().list.push_back({name, value});
            units.back().last[name] = value;
        }
    }
    return units;
}

std::vector<const Nal *> titled(const std::vector<Nal> &units, const std::string &title)
{
    std::vector<const Nal *> out;
    for (const auto &u : units)
        if (u.title == title)
            out.push_back(&u);
    return out;
}

void expectElements(const Nal *u, const Elements &want, const std::string &what)
{
    ASSERT_NE(u, nullptr) << what;
    for (const auto &[name, value] : want)
        EXPECT_EQ(u->at(name), value) << what << ": " << name;
}

Settings hevc(uint32_t w = 128, uint32_t h = 64)
{
    Settings s;
    s.codec = QZGPU_CODEC_HEVC;
    s.profile = VAProfileHEVCMain;
    s.width = w;
    s.height = h;
    s.level = 0;
    return s;
}

// Content flat over every 32x32 block with grey levels whose luma steps are at least 54, so the
// driver's writer codes it exactly; each frame moves one block column, so P pictures skip some.
Picture flatPicture(uint32_t w, uint32_t h, unsigned frame)
{
    static const uint8_t kGrey[] = {0, 85, 170, 255};
    Picture p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const unsigned bx = x / 32, by = y / 32;
            const bool moving = bx == frame % ((w + 31) / 32);
            const uint8_t g = kGrey[(bx + by + (moving ? frame : 0)) % 4];
            uint8_t *px = &p[(size_t(y) * w + x) * 4];
            px[0] = px[1] = px[2] = g;
            px[3] = 0xff;
        }
    return p;
}

std::vector<Picture> encodeFlat(Encoder &e, const Settings &s, unsigned n, const std::vector<unsigned> &idrAt = {})
{
    return encodePictures(e, s, n, flatPicture, idrAt);
}

std::string probedTypes(const std::string &path)
{
    std::string s;
    for (auto [t, key] : probeFrames(path))
        s += key ? 'K' : t;
    return s;
}

// Every element of the VPS, the SPS, the PPS and the first slice headers, per profile and override.
TEST(HevcHeaders, ParameterSetsAndSliceHeadersPerProfileAndOverride)
{
    struct Case {
        const char *name;
        Settings s;
        Env env;
        Elements vps, sps, pps;
    };
    Settings preset = hevc();
    preset.rcMode = VA_RC_VBR;
    Settings full = hevc(1920, 1080);
    full.level = 120;
    full.qp = 30;
    Settings wide = hevc(1366, 768);
    wide.level = 93;
    Settings main10 = hevc();
    main10.profile = VAProfileHEVCMain10;
    Settings anchor3 = hevc();
    anchor3.ipPeriod = 3;
    anchor3.intraPeriod = 0;
    anchor3.idrInterval = 0;
    Settings allIntra = hevc();
    allIntra.intraPeriod = 1;
    allIntra.idrInterval = 0;
    Settings allIntra3 = allIntra;
    allIntra3.ipPeriod = 3;
    Settings unknown = hevc();
    unknown.profile = VAProfileH264Main;
    unknown.ipPeriod = 3;
    unknown.level = 61;

    const Case cases[] = {
        {"preset main 128x64",
         preset,
         {},
         {{"vps_max_dec_pic_buffering_minus1[0]", 6}, {"vps_max_num_reorder_pics[0]", 0}},
         {{"general_profile_idc", 1},
          {"general_profile_compatibility_flag[1]", 1},
          {"general_profile_compatibility_flag[2]", 0},
          {"general_level_idc", 153},
          {"chroma_format_idc", 1},
          {"pic_width_in_luma_samples", 128},
          {"pic_height_in_luma_samples", 64},
          {"conformance_window_flag", 0},
          {"conf_win_bottom_offset", kAbsent},
          {"bit_depth_luma_minus8", 0},
          {"bit_depth_chroma_minus8", 0},
          {"log2_max_pic_order_cnt_lsb_minus4", 1},
          {"sps_max_dec_pic_buffering_minus1[0]", 6},
          {"sps_max_num_reorder_pics[0]", 0},
          {"num_short_term_ref_pic_sets", 1}},
         {{"init_qp_minus26", 0}}},
        {"1920x1080 level 120 qp 30",
         full,
         {},
         {},
         {{"general_level_idc", 120},
          {"pic_width_in_luma_samples", 1920},
          {"pic_height_in_luma_samples", 1088},
          {"conformance_window_flag", 1},
          {"conf_win_left_offset", 0},
          {"conf_win_right_offset", 0},
          {"conf_win_top_offset", 0},
          {"conf_win_bottom_offset", 4}},
         {{"init_qp_minus26", 4}}},
        {"1366x768 level 93",
         wide,
         {},
         {},
         {{"general_level_idc", 93},
          {"pic_width_in_luma_samples", 1408},
          {"pic_height_in_luma_samples", 768},
          {"conformance_window_flag", 1},
          {"conf_win_right_offset", 21},
          {"conf_win_bottom_offset", 0}},
         {}},
        {"1366x768 with VPP",
         wide,
         {{"QZFBC_PP", "1"}},
         {},
         {{"pic_width_in_luma_samples", 1376},
          {"pic_height_in_luma_samples", 768},
          {"conf_win_right_offset", 5},
          {"conf_win_bottom_offset", 0}},
         {}},
        {"main10",
         main10,
         {},
         {},
         {{"general_profile_idc", 2},
          {"general_profile_compatibility_flag[2]", 1},
          {"general_profile_compatibility_flag[1]", 0},
          {"bit_depth_luma_minus8", 2},
          {"bit_depth_chroma_minus8", 2}},
         {}},
        {"anchor distance 3",
         anchor3,
         {},
         {{"vps_max_dec_pic_buffering_minus1[0]", 6}, {"vps_max_num_reorder_pics[0]", 2}},
         {{"log2_max_pic_order_cnt_lsb_minus4", 2},
          {"sps_max_num_reorder_pics[0]", 2},
          {"num_short_term_ref_pic_sets", 3}},
         {}},
        {"intra period 1",
         allIntra,
         {},
         {{"vps_max_dec_pic_buffering_minus1[0]", 1}, {"vps_max_num_reorder_pics[0]", 0}},
         {{"sps_max_dec_pic_buffering_minus1[0]", 1}},
         {}},
        // The buffering covers the reorder count (an intra period of 1 alone would give 1).
        {"intra period 1, anchor distance 3",
         allIntra3,
         {},
         {{"vps_max_dec_pic_buffering_minus1[0]", 2}, {"vps_max_num_reorder_pics[0]", 2}},
         {{"sps_max_dec_pic_buffering_minus1[0]", 2}, {"sps_max_num_reorder_pics[0]", 2}},
         {}},
        {"unknown profile: Main, anchor distance 1",
         unknown,
         {},
         {{"vps_max_num_reorder_pics[0]", 0}},
         {{"general_profile_idc", 1},
          {"general_level_idc", 153},
          {"num_short_term_ref_pic_sets", 1},
          {"log2_max_pic_order_cnt_lsb_minus4", 1}},
         {}},
    };
    const Elements vpsCommon = {{"nal_unit_type", 32},
                                {"nuh_layer_id", 0},
                                {"nuh_temporal_id_plus1", 1},
                                {"vps_video_parameter_set_id", 0},
                                {"vps_base_layer_internal_flag", 1},
                                {"vps_base_layer_available_flag", 1},
                                {"vps_max_layers_minus1", 0},
                                {"vps_max_sub_layers_minus1", 0},
                                {"vps_temporal_id_nesting_flag", 1},
                                {"vps_reserved_0xffff_16bits", 0xffff},
                                {"general_profile_space", 0},
                                {"general_tier_flag", 0},
                                {"general_progressive_source_flag", 1},
                                {"general_interlaced_source_flag", 0},
                                {"general_non_packed_constraint_flag", 0},
                                {"general_frame_only_constraint_flag", 1},
                                {"vps_sub_layer_ordering_info_present_flag", 0},
                                {"vps_max_latency_increase_plus1[0]", 0},
                                {"vps_max_layer_id", 0},
                                {"vps_num_layer_sets_minus1", 0},
                                {"vps_timing_info_present_flag", 0},
                                {"vps_extension_flag", 0}};
    const Elements spsCommon = {{"nal_unit_type", 33},
                                {"sps_video_parameter_set_id", 0},
                                {"sps_max_sub_layers_minus1", 0},
                                {"sps_temporal_id_nesting_flag", 1},
                                {"sps_seq_parameter_set_id", 0},
                                {"separate_colour_plane_flag", kAbsent},
                                {"sps_sub_layer_ordering_info_present_flag", 0},
                                {"sps_max_latency_increase_plus1[0]", 0},
                                {"log2_min_luma_coding_block_size_minus3", 0},
                                {"log2_diff_max_min_luma_coding_block_size", 2},
                                {"log2_min_luma_transform_block_size_minus2", 0},
                                {"log2_diff_max_min_luma_transform_block_size", 3},
                                {"max_transform_hierarchy_depth_inter", 2},
                                {"max_transform_hierarchy_depth_intra", 2},
                                {"scaling_list_enabled_flag", 0},
                                {"amp_enabled_flag", 1},
                                {"sample_adaptive_offset_enabled_flag", 0},
                                {"pcm_enabled_flag", 0},
                                {"long_term_ref_pics_present_flag", 0},
                                {"sps_temporal_mvp_enabled_flag", 0},
                                {"strong_intra_smoothing_enabled_flag", 0},
                                {"vui_parameters_present_flag", 0},
                                {"sps_extension_present_flag", 0}};
    const Elements ppsCommon = {{"nal_unit_type", 34},
                                {"pps_pic_parameter_set_id", 0},
                                {"pps_seq_parameter_set_id", 0},
                                {"dependent_slice_segments_enabled_flag", 0},
                                {"output_flag_present_flag", 0},
                                {"num_extra_slice_header_bits", 0},
                                {"sign_data_hiding_enabled_flag", 0},
                                {"cabac_init_present_flag", 1},
                                {"num_ref_idx_l0_default_active_minus1", 0},
                                {"num_ref_idx_l1_default_active_minus1", 0},
                                {"constrained_intra_pred_flag", 0},
                                {"transform_skip_enabled_flag", 0},
                                {"cu_qp_delta_enabled_flag", 0},
                                {"diff_cu_qp_delta_depth", kAbsent},
                                {"pps_cb_qp_offset", 0},
                                {"pps_cr_qp_offset", 0},
                                {"pps_slice_chroma_qp_offsets_present_flag", 0},
                                {"weighted_pred_flag", 0},
                                {"weighted_bipred_flag", 0},
                                {"transquant_bypass_enabled_flag", 0},
                                {"tiles_enabled_flag", 0},
                                {"entropy_coding_sync_enabled_flag", 0},
                                {"pps_loop_filter_across_slices_enabled_flag", 0},
                                {"deblocking_filter_control_present_flag", 1},
                                {"deblocking_filter_override_enabled_flag", 0},
                                {"pps_deblocking_filter_disabled_flag", 0},
                                {"pps_beta_offset_div2", 2},
                                {"pps_tc_offset_div2", 0},
                                {"pps_scaling_list_data_present_flag", 0},
                                {"lists_modification_present_flag", 0},
                                {"log2_parallel_merge_level_minus2", 0},
                                {"slice_segment_header_extension_present_flag", 0},
                                {"pps_extension_present_flag", 0}};
    for (const auto &c : cases) {
        Settings s = c.s;
        s.repeatHeaders = true;
        Encoder e(s, c.env);
        ASSERT_EQ(e.setupResult(), 0) << c.name;
        const unsigned frames =
            s.intraPeriod != 1 && s.profile != VAProfileH264Main && s.ipPeriod > 1 ? unsigned(s.ipPeriod) + 1 : 3;
        for (unsigned i = 0; i < frames; ++i)
            EXPECT_EQ(e.encodeRaw(testPicture(s.width, s.height, i)).result, 0) << c.name;
        e.finish();
        EXPECT_EQ(e.report(), "") << c.name;
        const std::string path = streamFile(e);
        Yuv decoded;
        std::string log;
        EXPECT_TRUE(decode(path, decoded, log)) << c.name << ": " << log;
        const auto units = trace(path);
        const auto vps = titled(units, "Video Parameter Set");
        const auto sps = titled(units, "Sequence Parameter Set");
        const auto pps = titled(units, "Picture Parameter Set");
        ASSERT_EQ(vps.size(), 1u) << c.name;
        ASSERT_EQ(sps.size(), 1u) << c.name;
        ASSERT_EQ(pps.size(), frames) << c.name << ": a PPS before every picture";
        expectElements(vps[0], vpsCommon, std::string(c.name) + " VPS");
        expectElements(vps[0], c.vps, std::string(c.name) + " VPS");
        expectElements(sps[0], spsCommon, std::string(c.name) + " SPS");
        expectElements(sps[0], c.sps, std::string(c.name) + " SPS");
        expectElements(pps[0], ppsCommon, std::string(c.name) + " PPS");
        expectElements(pps[0], c.pps, std::string(c.name) + " PPS");
        // The profile-tier-level of VPS and SPS are one record.
        for (const char *name : {"general_profile_idc", "general_level_idc", "general_tier_flag"})
            EXPECT_EQ(vps[0]->at(name), sps[0]->at(name)) << c.name << ": " << name;

        // Slices in coding order: type, order count, SPS-set flag, set index (-1: absent).
        const int anchor = c.s.profile == VAProfileH264Main ? 1 : std::max(1, s.ipPeriod);
        struct Slice {
            int64_t type, poc, spsFlag, idx;
        };
        std::vector<Slice> want = {{2, kAbsent, kAbsent, kAbsent}};
        if (s.intraPeriod == 1) {
            // All intra: with more than one set, positions off the anchor rhythm get their own set.
            for (int64_t i = 1; i < 3; ++i)
                want.push_back({2, i, anchor > 1 ? 0 : 1, kAbsent});
        } else if (anchor > 1) {
            want.push_back({1, anchor, 1, 0});
            for (int64_t i = 1; i < anchor; ++i)
                want.push_back({2, i, 1, i});
        } else {
            for (int64_t i = 1; i < 3; ++i)
                want.push_back({1, i, 1, kAbsent});
        }
        const auto sl = titled(units, "Slice Segment Header");
        ASSERT_EQ(sl.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            const Slice &w = want[i];
            const bool idr = i == 0, p = w.type == 1;
            expectElements(sl[i],
                           {{"nal_unit_type", idr ? 19 : 1},
                            {"first_slice_segment_in_pic_flag", 1},
                            {"no_output_of_prior_pics_flag", idr ? 0 : kAbsent},
                            {"slice_pic_parameter_set_id", 0},
                            {"slice_type", w.type},
                            {"slice_pic_order_cnt_lsb", w.poc},
                            {"short_term_ref_pic_set_sps_flag", w.spsFlag},
                            {"short_term_ref_pic_set_idx", w.idx},
                            {"num_ref_idx_active_override_flag", p ? 0 : kAbsent},
                            {"cabac_init_flag", p ? 0 : kAbsent},
                            {"five_minus_max_num_merge_cand", p ? 3 : kAbsent},
                            {"slice_qp_delta", 0},
                            {"alignment_bit_equal_to_one", 1}},
                           std::string(c.name) + " slice " + std::to_string(i));
        }
    }
}

// Anchor distance 3: the sets {-3}, {-1, +2}, {-2, +1} of the SPS serve the regular GOP; after
// an IDR out of the anchor rhythm and for held frames coded before an IDR the slice header
// carries its own set, so every reference the decoder is told of exists.
TEST(HevcHeaders, ReferenceSetsOfAGopWithBPictures)
{
    Settings s = hevc(64, 64);
    s.ipPeriod = 3;
    s.intraPeriod = 0;
    s.idrInterval = 0;
    s.repeatHeaders = true;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    // Frame 5 is forced to be an IDR: the held frame 4 is coded before it as a P picture.
    encodeFlat(e, s, 8, {5});
    e.finish();
    EXPECT_EQ(e.report(), "");
    const std::string path = streamFile(e);
    const auto units = trace(path);
    const auto sps = titled(units, "Sequence Parameter Set");
    ASSERT_FALSE(sps.empty());
    EXPECT_EQ(sps[0]->all("num_negative_pics"), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(sps[0]->all("num_positive_pics"), (std::vector<int64_t>{0, 1, 1}));
    EXPECT_EQ(sps[0]->all("delta_poc_s0_minus1[0]"), (std::vector<int64_t>{2, 0, 1}));
    EXPECT_EQ(sps[0]->all("delta_poc_s1_minus1[0]"), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(sps[0]->all("inter_ref_pic_set_prediction_flag"), (std::vector<int64_t>{0, 0}));

    // Coding order: IDR0 P3 B1 B2 (4 held) P4 IDR5 P6(poc 1), and 7 stays held.
    struct Want {
        int nal, type, poc;
        int64_t spsFlag, idx, explicitDelta;
    } want[] = {
        {19, 2, 0, kAbsent, kAbsent, kAbsent},
        {1, 1, 3, 1, 0, kAbsent},
        {1, 2, 1, 1, 1, kAbsent},
        {1, 2, 2, 1, 2, kAbsent},
        {1, 1, 4, 0, kAbsent, 0},
        {19, 2, 0, kAbsent, kAbsent, kAbsent},
        {1, 1, 1, 0, kAbsent, 0},
    };
    const auto sl = titled(units, "Slice Segment Header");
    ASSERT_EQ(sl.size(), std::size(want));
    for (size_t i = 0; i < sl.size(); ++i) {
        const Want &w = want[i];
        const std::string what = "slice " + std::to_string(i);
        expectElements(sl[i],
                       {{"nal_unit_type", w.nal},
                        {"slice_type", w.type},
                        {"short_term_ref_pic_set_sps_flag", w.spsFlag},
                        {"short_term_ref_pic_set_idx", w.idx},
                        {"delta_poc_s0_minus1[0]", w.explicitDelta}},
                       what);
        if (w.nal != 19) {
            EXPECT_EQ(sl[i]->at("slice_pic_order_cnt_lsb"), w.poc) << what;
        }
        if (w.spsFlag == 0) {
            EXPECT_EQ(sl[i]->at("num_negative_pics"), 1) << what;
            EXPECT_EQ(sl[i]->at("num_positive_pics"), 0) << what;
            EXPECT_EQ(sl[i]->at("used_by_curr_pic_s0_flag[0]"), 1) << what;
        }
    }
    Yuv got;
    std::string log;
    EXPECT_TRUE(decode(path, got, log)) << log;
    EXPECT_EQ(probedTypes(path), "KIIPPKP");
}

// VPS and SPS come only with the first frame unless they are repeated, the PPS with every
// picture; the driver writes the later slice headers from the SPS and PPS it gathered, and the
// stream decodes either way.
TEST(HevcHeaders, ParameterSetsOnlyWithTheFirstFrameUnlessRepeated)
{
    for (bool repeat : {false, true}) {
        Settings s = hevc(64, 64);
        s.intraPeriod = 4;
        s.idrInterval = 4;
        s.ipPeriod = 2;
        s.repeatHeaders = repeat;
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        auto pics = encodeFlat(e, s, 9);
        e.finish();
        EXPECT_EQ(e.report(), "") << repeat;
        const std::string path = streamFile(e);
        const auto units = trace(path);
        EXPECT_EQ(titled(units, "Video Parameter Set").size(), repeat ? 3u : 1u) << repeat;
        EXPECT_EQ(titled(units, "Sequence Parameter Set").size(), repeat ? 3u : 1u) << repeat;
        EXPECT_EQ(titled(units, "Picture Parameter Set").size(), 9u) << repeat;
        const auto sl = titled(units, "Slice Segment Header");
        ASSERT_EQ(sl.size(), 9u) << repeat;
        EXPECT_EQ(sl[4]->at("nal_unit_type"), 19) << repeat;
        EXPECT_EQ(sl[8]->at("nal_unit_type"), 19) << repeat;
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << repeat << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << repeat;
        EXPECT_EQ(probedTypes(path), "KIIPKIIPK") << repeat; // held frames before an IDR are coded as P
        const std::string tr = e.trace();
        EXPECT_NE(tr.find(repeat ? "\"header\":\"packed\"" : "\"header\":\"driver\""), std::string::npos);
    }
}

// What the driver takes as packed headers decides what is packed: with sequence headers only, the
// PPS goes with the VPS and SPS (else the stream would have none) and the driver writes every
// slice header; with no packed slice headers the PPS still comes before every picture.
TEST(HevcHeaders, PackedKindsTheDriverOffers)
{
    struct Case {
        uint32_t packed;
        size_t pps;
        const char *header;
    } cases[] = {
        {VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_MISC, 1, "driver"},
        {VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE, 4, "driver"},
        {VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE | VA_ENC_PACKED_HEADER_SLICE, 4, "packed"},
    };
    for (const auto &c : cases) {
        Settings s = hevc(64, 64);
        s.repeatHeaders = true;
        Encoder e(s, {{"QZSIM_VA_PACKED", std::to_string(c.packed)}});
        ASSERT_EQ(e.setupResult(), 0) << c.packed;
        auto pics = encodeFlat(e, s, 4);
        e.finish();
        EXPECT_EQ(e.report(), "") << c.packed;
        const std::string path = streamFile(e);
        const auto units = trace(path);
        EXPECT_EQ(titled(units, "Sequence Parameter Set").size(), 1u) << c.packed;
        EXPECT_EQ(titled(units, "Picture Parameter Set").size(), c.pps) << c.packed;
        const std::string tr = e.trace();
        EXPECT_NE(tr.find(std::string("\"header\":\"") + c.header + "\""), std::string::npos) << c.packed;
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << c.packed << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << c.packed;
    }
}

// The merge-candidate count and the transform depths the packed headers declare are what the VA
// buffers carry; a B position is coded with coding_type 3 but an I slice.
TEST(HevcHeaders, BuffersCarryWhatThePackedHeadersDeclare)
{
    Settings s = hevc(64, 64);
    s.repeatHeaders = true;
    s.ipPeriod = 2;
    s.intraPeriod = 0;
    s.idrInterval = 0;
    s.refCount = 2;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    encodeFlat(e, s, 3); // IDR0, then P2 and the held B1 in that order
    const qzgpuCodecContext &c = e.ctx();
    EXPECT_EQ(c.seqHevc.max_transform_hierarchy_depth_inter, c.spsHevc.max_transform_hierarchy_depth_inter);
    EXPECT_EQ(c.seqHevc.max_transform_hierarchy_depth_intra, 2);
    EXPECT_EQ(c.seqHevc.log2_diff_max_min_transform_block_size, c.spsHevc.log2_diff_max_min_luma_transform_block_size);
    EXPECT_EQ(c.sliceHevc.max_num_merge_cand, 2);
    EXPECT_EQ(c.sliceHeaderHevc.five_minus_max_num_merge_cand, 3u);
    EXPECT_EQ(c.picHevc.pic_fields.bits.coding_type, 3u);
    EXPECT_EQ(c.picHevc.pic_fields.bits.reference_pic_flag, 0u);
    EXPECT_EQ(c.sliceHevc.slice_type, HEVC_SLICE_I);
    EXPECT_EQ(c.picHevc.decoded_curr_pic.pic_order_cnt, 1);
    // The B picture's lists still name its anchors: IDR 0 before it, P 2 after it.
    EXPECT_EQ(c.sliceHevc.ref_pic_list0[0].pic_order_cnt, 0);
    EXPECT_EQ(c.sliceHevc.ref_pic_list1[0].pic_order_cnt, 2);
    EXPECT_EQ(c.sliceHevc.ref_pic_list0[1].picture_id, VA_INVALID_SURFACE);
    e.finish();
    EXPECT_EQ(e.report(), "");
}

// The writers on their own: a Main444 SPS (never sent: the driver offers no 4:4:4) says profile 4
// with compatibility flag 4 and chroma format 3, its conformance window counts luma samples, and
// trace_headers reads the units as written.
TEST(HevcHeaders, Main444ParameterSetsFromTheWriters)
{
    qzgpuCodecContext ctx;
    qzgpuInitCodecContext(&ctx);
    ctx.profile = VAProfileHEVCMain444;
    ctx.level = 93;
    ctx.width = 100;
    ctx.height = 60;
    ctx.alignedWidth = 128;
    ctx.alignedHeight = 64;
    ctx.intraPeriod = 150;
    ctx.hevcAnchor = 1;
    ctx.refCount = 1;
    ctx.initQp = 22;
    fill_vps_header(&ctx);
    fill_sps_header(0, &ctx);
    fill_pps_header(&ctx);
    std::vector<uint8_t> stream;
    auto append = [&](bitstream &bs) {
        const auto *p = reinterpret_cast<const uint8_t *>(bs.buffer);
        stream.insert(stream.end(), p, p + bitstream_bytes(&bs));
        bitstream_free(&bs);
    };
    bitstream bs;
    build_packed_video_buffer(&ctx.vpsHevc, &ctx.ptlHevc, &bs);
    append(bs);
    build_packed_hevc_seq_buffer(&ctx.spsHevc, &ctx.ptlHevc, &bs);
    append(bs);
    build_packed_hevc_pic_buffer(&ctx.ppsHevc, &bs);
    append(bs);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 6), (std::vector<uint8_t>{0, 0, 0, 1, 0x40, 0x01}));
    char dir[] = "/tmp/qzcodec-hevc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sets.hevc";
    writeFile(path, stream);
    int st = 0;
    const std::string out = run("ffmpeg -hide_banner -nostdin -f hevc -i " + path +
                                    " -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                    "'profile_idc|compat|chroma_format|separate|conf_win|init_qp'",
                                &st);
    std::remove(path.c_str());
    rmdir(dir);
    for (const char *want :
         {"general_profile_idc", "general_profile_compatibility_flag[4]", "chroma_format_idc",
          "separate_colour_plane_flag", "conf_win_right_offset", "conf_win_bottom_offset", "init_qp_minus26"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    auto valueOf = [&](const std::string &name) {
        const auto at = out.find(name + " ");
        if (at == std::string::npos)
            return int64_t(-99);
        const auto eq = out.find(" = ", at);
        return int64_t(std::stoll(out.substr(eq + 3)));
    };
    EXPECT_EQ(valueOf("general_profile_idc"), 4);
    EXPECT_EQ(valueOf("general_profile_compatibility_flag[4]"), 1);
    EXPECT_EQ(valueOf("general_profile_compatibility_flag[1]"), 0);
    EXPECT_EQ(valueOf("chroma_format_idc"), 3);
    EXPECT_EQ(valueOf("separate_colour_plane_flag"), 0);
    EXPECT_EQ(valueOf("conf_win_right_offset"), 28);
    EXPECT_EQ(valueOf("conf_win_bottom_offset"), 4);
    EXPECT_EQ(valueOf("init_qp_minus26"), -4);
}

// Every frame carries the frame-rate buffer and, with regions of interest, the ROI buffer; a rate
// change adds a rate-control buffer to the next frame only.
TEST(HevcEncode, MiscBuffersOfEveryFrame)
{
    Settings s = hevc(64, 64);
    s.rcMode = VA_RC_VBR;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    e.ctx().roi.num = 1;
    e.ctx().roi.regions[0] = {-3, 16, 8, 32, 24};
    EXPECT_EQ(e.encodeRaw(flatPicture(64, 64, 0)).result, 0);
    e.ctx().roi.num = 0;
    e.ctx().bitrate = 2000000;
    e.ctx().rateChanged = 1;
    EXPECT_EQ(e.encodeRaw(flatPicture(64, 64, 1)).result, 0);
    EXPECT_EQ(e.encodeRaw(flatPicture(64, 64, 2)).result, 0);
    e.finish();
    EXPECT_EQ(e.report(), "");
    // The buffers of each picture, between its vaBeginPicture and vaEndPicture.
    std::vector<std::string> pictures;
    std::istringstream in(e.trace());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"call\":\"vaBeginPicture\"") != std::string::npos)
            pictures.emplace_back();
        else if (!pictures.empty() && line.find("\"call\":\"buffer\"") != std::string::npos)
            pictures.back() += line + "\n";
    }
    ASSERT_EQ(pictures.size(), 3u);
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (const auto &p : pictures)
        EXPECT_EQ(count(p, "\"fps_num\":30"), 1u) << p;
    EXPECT_EQ(count(pictures[0], "\"regions\":[[16,8,32,24,-3]]"), 1u) << pictures[0];
    EXPECT_EQ(count(pictures[1], "\"roi\""), 0u);
    // The first picture's rate control goes with its sequence; the second has one of its own.
    EXPECT_EQ(count(pictures[0], "\"rc\""), 1u) << pictures[0];
    EXPECT_EQ(count(pictures[1], "\"rc\""), 1u) << pictures[1];
    EXPECT_EQ(count(pictures[2], "\"rc\""), 0u) << pictures[2];
}

// Pictures flat per coding block decode exactly, in capture order, for every anchor distance and
// GOP, also when the driver completes a picture only at its sync; ffprobe's picture types in
// display order (B positions are coded with I slices).
TEST(HevcEncode, FlatPicturesDecodeExactlyInCaptureOrder)
{
    struct Case {
        int ipPeriod;
        uint32_t intra, idr;
        const char *types;       // K = IDR
        const char *syncDelayUs; // "" for completion at vaEndPicture
    } cases[] = {
        {1, 150, 600, "KPPPPPPPPP", ""}, {1, 1, 0, "KIIIIIIIII", ""},     {1, 4, 6, "KPPIPPKPPI", ""},
        {2, 0, 0, "KIPIPIPIPI", ""},     {3, 0, 0, "KIIPIIPIIP", ""},     {4, 9, 0, "KIIIPIIIII", ""},
        {2, 4, 5, "KIIIIKIIII", ""},     {3, 0, 0, "KIIPIIPIIP", "2000"},
    };
    for (const auto &c : cases) {
        Settings s = hevc(96, 64);
        s.ipPeriod = c.ipPeriod;
        s.intraPeriod = c.intra;
        s.idrInterval = c.idr;
        const std::string what = std::string(c.types) + " ip " + std::to_string(c.ipPeriod) + " delay " + c.syncDelayUs;
        Encoder e(s, *c.syncDelayUs ? Env{{"QZSIM_VA_SYNC_DELAY_US", c.syncDelayUs}} : Env{});
        ASSERT_EQ(e.setupResult(), 0) << what;
        auto pics = encodeFlat(e, s, 10);
        // Frames after the last anchor wait for one that never comes.
        const size_t coded = pics.size() - size_t(e.ctx().numHeld);
        e.finish();
        EXPECT_EQ(e.report(), "") << what;
        const std::string path = streamFile(e);
        std::string types = c.types;
        types.resize(coded);
        pics.resize(coded);
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << what << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << what;
        EXPECT_EQ(probedTypes(path), types) << what;
    }
}

// A failed IDR leaves no references: the next frame is coded as an IDR, and the stream from there
// decodes exactly in capture order.
TEST(HevcEncode, AFailedIdrMakesTheNextFrameAnIdr)
{
    for (const char *rule : {"vaBeginPicture:ERROR_OPERATION_FAILED:1@1", "vaEndPicture:ERROR_OPERATION_FAILED:1@1"}) {
        Settings s = hevc(64, 64);
        s.ipPeriod = 2;
        s.intraPeriod = 0;
        s.idrInterval = 0;
        Encoder e(s, {{"QZSIM_VA_FAIL", rule}});
        ASSERT_EQ(e.setupResult(), 0);
        std::vector<Picture> pics;
        for (unsigned i = 0; i < 6; ++i) {
            pics.push_back(flatPicture(s.width, s.height, i));
            const CallOutput o = e.encodeRaw(pics.back());
            EXPECT_EQ(o.result, i == 0 ? -1 : 0) << rule << i;
            if (i == 1) {
                EXPECT_EQ(o.picType, QZGPU_PIC_IDR) << rule;
            }
        }
        e.finish();
        EXPECT_EQ(e.report(), "") << rule;
        const std::string path = streamFile(e);
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << rule << log;
        // Frames 1 (IDR) to 4; 5 waits for an anchor.
        const std::vector<Picture> want(pics.begin() + 1, pics.begin() + 5);
        EXPECT_TRUE(got.bytes == expectedYuv(want, s.width, s.height).bytes) << rule;
    }
}

// The presets' GOP: IDR at 0, 600, ...; I pictures at positions 149, 298, 447 and 596 of each GOP
// (the HEVC encoder counts intra period - 1); all others P.
TEST(HevcEncode, PresetGopPositions)
{
    qzgpuCodecContext ctx;
    qzgpuInitCodecContext(&ctx);
    ctx.intraPeriod = 150;
    ctx.idrInterval = 600;
    ctx.hevcAnchor = 1;
    std::vector<uint64_t> idr, intra;
    for (uint64_t n = 0; n < 1200; ++n) {
        ctx.encodeCounter = n;
        qzgpuH265Encoding2display_order(&ctx);
        EXPECT_EQ(qzgpuH265EncodeIndex(&ctx), n);
        if (ctx.frameType == QZGPU_HEVC_IDR)
            idr.push_back(n);
        else if (ctx.frameType == QZGPU_HEVC_I)
            intra.push_back(n);
        else
            EXPECT_EQ(ctx.frameType, QZGPU_HEVC_P) << n;
    }
    EXPECT_EQ(idr, (std::vector<uint64_t>{0, 600}));
    EXPECT_EQ(intra, (std::vector<uint64_t>{149, 298, 447, 596, 749, 898, 1047, 1196}));
}

// The presets' GOP (IDR period 600, intra period 150) for every anchor distance from 1 to 4, as
// ffprobe sees it: the IDR, the first I anchor (the intra period - 1 rule), P anchors, and the
// positions between anchors coded with I slices; the decode is exact and in capture order.
TEST(HevcEncode, PresetGopForEveryAnchorDistance)
{
    for (int ip = 1; ip <= 4; ++ip) {
        Settings s = hevc(32, 32);
        s.rcMode = VA_RC_VBR;
        s.ipPeriod = ip;
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0) << ip;
        const unsigned n = 160;
        auto pics = encodeFlat(e, s, n);
        pics.resize(n - size_t(e.ctx().numHeld));
        e.finish();
        EXPECT_EQ(e.report(), "") << ip;
        std::string want;
        for (unsigned d = 0; d < pics.size(); ++d) {
            const unsigned q = d, p = unsigned(ip);
            const bool anchor = q % p == 0;
            const bool intra = anchor && q > 0 && (p == 1 ? q % 149 == 0 : (q / p) % (149 / p) == 0);
            want += d == 0 ? 'K' : !anchor || intra ? 'I' : 'P';
        }
        const std::string path = streamFile(e);
        EXPECT_EQ(probedTypes(path), want) << ip;
        EXPECT_EQ(want[ip == 1 ? 149 : ip == 3 ? 147 : 148], 'I') << ip; // the first I anchor
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << ip << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << ip;
    }
}

// Detailed content decodes near the source's block means, as the driver documents: intra pictures
// within 2 inside blocks and 16 near block edges, also at sizes the coded picture pads. Chains of
// skipped blocks drift further in chroma (ffmpeg's hevc_vaapi stream of the same frames through
// this driver drifts alike), so P pictures get 5 inside blocks.
TEST(HevcEncode, DetailedPicturesWithinTheDriversTolerance)
{
    struct Case {
        uint32_t w, h, intra;
        int ip;
        const char *inside;
    } cases[] = {{128, 64, 1, 1, "2"}, {100, 60, 1, 1, "2"}, {128, 64, 0, 1, "5"}, {100, 60, 0, 2, "5"}};
    for (const auto &c : cases) {
        const uint32_t w = c.w, h = c.h;
        Settings s = hevc(w, h);
        s.ipPeriod = c.ip;
        s.intraPeriod = c.intra;
        s.idrInterval = 0;
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        std::vector<Picture> pics;
        for (unsigned i = 0; i < 5; ++i) {
            pics.push_back(testPicture(w, h, i));
            EXPECT_EQ(e.encodeRaw(pics.back()).result, 0);
        }
        pics.resize(pics.size() - size_t(e.ctx().numHeld));
        e.finish();
        EXPECT_EQ(e.report(), "");
        const std::string path = streamFile(e);
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << log;
        writeFile(e.dir() + "/source.yuv", expectedYuv(pics, w, h).bytes);
        writeFile(e.dir() + "/decoded.yuv", got.bytes);
        const std::string cmd = std::string(QZSIM_VA_YUV_BLOCKS) + " " + e.dir() + "/source.yuv " + e.dir() +
                                "/decoded.yuv " + std::to_string(w) + " " + std::to_string(h) + " " +
                                std::to_string(e.ctx().alignedWidth) + " " + std::to_string(e.ctx().alignedHeight) +
                                " " + c.inside + " 16";
        int st = 0;
        const std::string out = run(cmd, &st);
        EXPECT_EQ(st, 0) << w << "x" << h << " intra period " << c.intra << ": " << out;
        std::remove((e.dir() + "/source.yuv").c_str());
        std::remove((e.dir() + "/decoded.yuv").c_str());
    }
}

// Main10 asks the driver for 10-bit 4:2:0 and the SPS says 10 bits: the 8-bit source comes back
// exactly, scaled to 10 bits (at a QP fine enough for 10-bit DC steps).
TEST(HevcEncode, Main10CodesTenBits)
{
    for (int ip : {1, 2}) { // 2: the held B frame is copied and coded after its anchor
        Settings s = hevc(64, 64);
        s.profile = VAProfileHEVCMain10;
        s.qp = 12;
        s.ipPeriod = ip;
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        auto pics = encodeFlat(e, s, 3);
        ASSERT_EQ(e.ctx().numHeld, 0) << ip;
        e.finish();
        EXPECT_EQ(e.report(), "") << ip;
        EXPECT_NE(e.trace().find("\"VAConfigAttribRTFormat\":\"0x100\""), std::string::npos) << "YUV420_10 asked for";
        const std::string path = streamFile(e);
        int st = 0;
        const std::string yuv = e.dir() + "/out10.yuv";
        const std::string log = run("ffmpeg -hide_banner -nostdin -v error -xerror -f hevc -i " + path +
                                        " -f rawvideo -pix_fmt yuv420p10le -y " + yuv,
                                    &st);
        ASSERT_EQ(st, 0) << ip << log;
        std::ifstream f(yuv, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(yuv.c_str());
        const auto want = expectedYuv(pics, s.width, s.height).bytes;
        ASSERT_EQ(bytes.size(), want.size() * 2) << ip;
        size_t off = 0;
        for (size_t i = 0; i < want.size(); ++i)
            off += (bytes[2 * i] | bytes[2 * i + 1] << 8) != want[i] << 2;
        EXPECT_EQ(off, 0u) << "samples off, ip " << ip;
    }
}

// Main444 needs a 4:4:4 configuration of its own profile, which the simulated driver does not
// offer: the set-up fails with a message that says so, and nothing is left open.
TEST(HevcSetup, Main444IsRefusedWithAClearMessage)
{
    Settings s = hevc();
    s.profile = VAProfileHEVCMain444;
    Encoder e(s);
    EXPECT_NE(e.setupResult(), 0);
    EXPECT_EQ(e.ctx().vaDpy, nullptr);
    bool said = false;
    for (const auto &m : qzsim::ctl::syslogEntries())
        said |= m.message.find("Main444 needs a 4:4:4 configuration of VAProfileHEVCMain444") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(e.report(), "");
}

// The driver's refusals reach the set-up or the frame: no suitable format or profile fails the
// set-up; an injected failure fails its frame with nothing left over, and later frames carry on.
TEST(HevcSetup, RefusalsAndInjectedFailures)
{
    struct Case {
        const char *what;
        VAProfile profile;
        Env env;
    } refusals[] = {
        {"no 4:2:0", VAProfileHEVCMain, {{"QZSIM_VA_RT_FORMAT", std::to_string(VA_RT_FORMAT_YUV422)}}},
        {"no 10 bits", VAProfileHEVCMain10, {{"QZSIM_VA_RT_FORMAT", std::to_string(VA_RT_FORMAT_YUV420)}}},
        {"no HEVC", VAProfileHEVCMain, {{"QZSIM_VA_PROFILES", "h264cb,vpp"}}},
        {"no display", VAProfileHEVCMain, {{"QZSIM_VA_FAIL", "init:ERROR_OPERATION_FAILED"}}},
        {"no configuration", VAProfileHEVCMain, {{"QZSIM_VA_FAIL", "vaCreateConfig:ERROR_OPERATION_FAILED:1"}}},
    };
    for (const auto &c : refusals) {
        Settings s = hevc();
        s.profile = c.profile;
        Encoder e(s, c.env);
        EXPECT_NE(e.setupResult(), 0) << c.what;
        e.finish();
        EXPECT_EQ(e.report(), "") << c.what;
    }
    for (const char *rule :
         {"vaEndPicture:ERROR_ENCODING_ERROR:1@2", "vaBeginPicture:ERROR_SURFACE_BUSY:1@2",
          "vaSyncSurface:ERROR_OPERATION_FAILED:1@2", "vaCreateBuffer:ERROR_ALLOCATION_FAILED:1@34"}) {
        Settings s = hevc(64, 64);
        Encoder e(s, {{"QZSIM_VA_FAIL", rule}});
        ASSERT_EQ(e.setupResult(), 0) << rule;
        std::vector<int> results;
        for (unsigned i = 0; i < 4; ++i)
            results.push_back(e.encodeRaw(flatPicture(64, 64, i)).result);
        EXPECT_NE(std::count(results.begin(), results.end(), -1), 0) << rule;
        EXPECT_EQ(results[0], 0) << rule;
        e.finish();
        EXPECT_EQ(e.report(), "") << rule;
    }
}

// A YUV source format (never chosen by the VA set-up, which takes captured BGRX frames) gets 16
// source and 16 spare surfaces of 4:2:0 as the context's render targets and smaller coded buffers;
// a format of neither kind is refused.
TEST(HevcSetup, YuvSourcesGetTheirOwnRenderTargets)
{
    Settings s = hevc(64, 64);
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    qzgpuCodecContext &c = e.ctx();
    ASSERT_EQ(qzgpuEncodeH265End(&c), 0);
    for (uint32_t fourcc : {uint32_t(VA_FOURCC_NV12), uint32_t(VA_FOURCC_UYVY)}) {
        ASSERT_EQ(qzgpuSetupH265Va(&c), 0);
        c.srcFourcc = fourcc;
        const int rc = qzgpuSetupH265Encode(&c);
        EXPECT_EQ(rc, fourcc == VA_FOURCC_NV12 ? 0 : -1);
        for (int i = 0; rc == 0 && i < QZGPU_SLOTS; ++i)
            EXPECT_NE(c.srcSurface[i], VA_INVALID_SURFACE) << i;
        ASSERT_EQ(qzgpuEncodeH265End(&c), 0);
    }
    const std::string tr = e.trace();
    EXPECT_NE(tr.find("\"targets\":32"), std::string::npos);
    EXPECT_NE(tr.find("\"size\":" + std::to_string(64 * 64 * 400 / 256)), std::string::npos);
    e.finish();
    EXPECT_EQ(e.report(), "");
}

// The set-up picks the rate control the driver offers, keeps the driver's list sizes, and the
// unit's name helpers answer both ways.
TEST(HevcSetup, RateControlFallbackAndNameHelpers)
{
    Settings s = hevc();
    s.rcMode = VA_RC_CBR;
    Encoder e(s, {{"QZSIM_VA_RC", std::to_string(VA_RC_CQP | VA_RC_VBR)}});
    ASSERT_EQ(e.setupResult(), 0);
    EXPECT_EQ(e.ctx().rcMode, uint32_t(VA_RC_VBR));
    e.finish();
    EXPECT_EQ(e.report(), "");
    EXPECT_STREQ(qzgpuHevcFourccName(VA_FOURCC_NV12), "NV12");
    EXPECT_STREQ(qzgpuHevcFourccName(VA_FOURCC_BGRX), "Unknown");
    EXPECT_EQ(qzgpuHevcFourccOf("IYUV"), int64_t(VA_FOURCC_IYUV));
    EXPECT_EQ(qzgpuHevcFourccOf("RGBX"), -1);
    EXPECT_STREQ(qzgpuHevcRcName(VA_RC_VBR_CONSTRAINED), "VBR_CONSTRAINED");
    EXPECT_STREQ(qzgpuHevcRcName(VA_RC_QVBR), "Unknown");
    EXPECT_EQ(qzgpuHevcRcOf("CQP"), int64_t(VA_RC_CQP));
    EXPECT_EQ(qzgpuHevcRcOf("QVBR"), -1);
}

// A captured frame (a DMA-BUF of the simulated device, linear or tiled) is coded as the
// device's picture of it.
TEST(HevcEncode, DmaBufFramesLinearAndTiled)
{
    for (bool tiled : {false, true}) {
        Settings s = hevc(64, 64);
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        const int fd = qzsim::drm::ctl::makeFrame(64, 64, tiled, "solid:0xff556677");
        ASSERT_GE(fd, 0);
        const auto g = qzsim::drm::frameGeometry(64, 64, tiled);
        EXPECT_EQ(e.encodeDmaBuf(fd, g.pitch, 64).result, 0) << tiled;
        e.finish();
        EXPECT_EQ(e.report(), "") << tiled;
        Picture solid(64 * 64 * 4);
        for (size_t i = 0; i < solid.size(); i += 4)
            solid[i] = 0x55, solid[i + 1] = 0x66, solid[i + 2] = 0x77, solid[i + 3] = 0xff;
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
        EXPECT_TRUE(got.bytes == expectedYuv({solid}, 64, 64).bytes) << tiled;
    }
}

// The desktop's size and kind: a 1920x1080 frame of the device's pattern, linear and tiled, coded
// as 1920x1088 and cropped back, twice (the second picture skips every block); it decodes within
// the driver's tolerance of the device's pixels, read through the tiling where there is one.
TEST(HevcEncode, DesktopSizedFramesOfTheDevice)
{
    for (bool tiled : {false, true}) {
        Settings s = hevc(1920, 1080);
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0) << tiled;
        const auto g = qzsim::drm::frameGeometry(1920, 1080, tiled);
        for (int i = 0; i < 2; ++i) {
            const int fd = qzsim::drm::ctl::makeFrame(1920, 1080, tiled, "pattern");
            ASSERT_GE(fd, 0);
            EXPECT_EQ(e.encodeDmaBuf(fd, g.pitch, 1080).result, 0) << tiled;
        }
        e.finish();
        EXPECT_EQ(e.report(), "") << tiled;
        EXPECT_EQ(e.trace().find("\"tiled\":1") != std::string::npos, tiled);
        Picture p(size_t(1920) * 1080 * 4);
        for (unsigned y = 0; y < 1080; ++y)
            for (unsigned x = 0; x < 1920; ++x) {
                const uint32_t v = qzsim::drm::sourcePixel("pattern", x, y);
                uint8_t *px = &p[(size_t(y) * 1920 + x) * 4];
                px[0] = uint8_t(v >> 16), px[1] = uint8_t(v >> 8), px[2] = uint8_t(v), px[3] = 0xff;
            }
        const std::string path = streamFile(e);
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << log;
        writeFile(e.dir() + "/source.yuv", expectedYuv({p, p}, 1920, 1080).bytes);
        writeFile(e.dir() + "/decoded.yuv", got.bytes);
        int st = 0;
        const std::string out = run(std::string(QZSIM_VA_YUV_BLOCKS) + " " + e.dir() + "/source.yuv " + e.dir() +
                                        "/decoded.yuv 1920 1080 1920 1088 2 16",
                                    &st);
        EXPECT_EQ(st, 0) << "tiled " << tiled << ": " << out;
        std::remove((e.dir() + "/source.yuv").c_str());
        std::remove((e.dir() + "/decoded.yuv").c_str());
    }
}

// A held B frame is the picture of its own call: its buffer may be redrawn (a live scan-out)
// and its subpicture is associated only during that call, both before its anchor is coded.
TEST(HevcEncode, HeldFramesKeepTheirPictureAndWatermark)
{
    Settings s = hevc(64, 64);
    s.ipPeriod = 2;
    s.intraPeriod = 0;
    s.idrInterval = 0;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    std::vector<Picture> pics;
    ASSERT_NO_FATAL_FAILURE(encodeHeldWithWatermark(e, &qzH265encoder, QZGPU_HEVC_B, pics));
    e.finish();
    EXPECT_EQ(e.report(), "");
    Yuv got;
    std::string log;
    ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
    writeFile(e.dir() + "/source.yuv", expectedYuv(pics, s.width, s.height).bytes);
    writeFile(e.dir() + "/decoded.yuv", got.bytes);
    int st = 0;
    const std::string out = run(std::string(QZSIM_VA_YUV_BLOCKS) + " " + e.dir() + "/source.yuv " + e.dir() +
                                    "/decoded.yuv 64 64 64 64 2 16",
                                &st);
    EXPECT_EQ(st, 0) << out;
    std::remove((e.dir() + "/source.yuv").c_str());
    std::remove((e.dir() + "/decoded.yuv").c_str());
}

} // namespace

// B pictures still held for an anchor when the encoder ends are dropped, released and counted
// once in the log; an end with nothing held logs nothing of the kind.
TEST(Encoders, HeldFramesDroppedAtTheEndAreLogged)
{
    Settings h264;
    h264.profile = VAProfileH264High;
    for (const Settings &base : {h264, hevc(64, 64)})
        for (unsigned frames : {3u, 4u}) {
            Settings s = base;
            s.ipPeriod = 3;
            s.intraPeriod = 0;
            s.idrInterval = 0;
            const size_t before = qzsim::ctl::syslogEntries().size();
            Encoder e(s);
            ASSERT_EQ(e.setupResult(), 0);
            encodeFlat(e, s, frames); // IDR0, then 1 and 2 held until the anchor 3
            EXPECT_EQ(e.ctx().numHeld, frames == 3 ? 2 : 0);
            e.finish();
            EXPECT_EQ(e.report(), "");
            std::vector<std::string> dropped;
            const auto entries = qzsim::ctl::syslogEntries();
            for (size_t i = before; i < entries.size(); ++i)
                if (entries[i].message.find("held frames dropped") != std::string::npos) {
                    EXPECT_EQ(entries[i].priority & 7, LOG_WARNING);
                    dropped.push_back(entries[i].message);
                }
            const std::vector<std::string> want =
                frames == 3 ? std::vector<std::string>{"2 held frames dropped"} : std::vector<std::string>{};
            EXPECT_EQ(dropped, want) << "codec " << s.codec << ", frames " << frames;
        }
}

// The attributes both set-ups log, each codec with its own line ending (H.264's newline is
// dropped by the sink).
TEST(Encoders, SetUpLogsTheReportedAttributes)
{
    Settings h264;
    for (const Settings &s : {h264, hevc(64, 64)}) {
        const std::string end = s.codec == QZGPU_CODEC_HEVC ? "." : "";
        const size_t before = qzsim::ctl::syslogEntries().size();
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        std::vector<std::string> got;
        const auto entries = qzsim::ctl::syslogEntries();
        for (size_t i = before; i < entries.size(); ++i)
            if (entries[i].message.find("Interlaced") != std::string::npos ||
                entries[i].message.find("RefPicList") != std::string::npos)
                got.push_back(entries[i].message);
        ASSERT_EQ(got.size(), 2u) << s.codec;
        EXPECT_EQ(got[0], "Support VAConfigAttribEncInterlaced" + end);
        EXPECT_EQ(got[1].rfind("Support ", 0), 0u) << got[1];
        const std::string tail = " RefPicList1" + end;
        EXPECT_EQ(got[1].substr(got[1].size() - std::min(got[1].size(), tail.size())), tail) << got[1];
    }
}
