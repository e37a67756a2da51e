// The H.264 encoder and the VA layer on the simulated driver: headers as trace_headers reads
// them, decoded pictures against the driver's conversion, GOP and display order from ffprobe,
// DMA-BUF frames (linear and tiled), the asynchronous output, failures and the leak report.
#include <gtest/gtest.h>

#include <drm_fourcc.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/h264/h264_encoder.h"
#include "codec/va/va_layer.h"
#include "codec/va/va_render.h"
#include "codec_harness.h"
#include "colour.h"
#include "drmctl.h"
#include "simctl.h"
#include "x_harness.h"

namespace {

using namespace qzcodec::test;

// Encodes n test pictures; returns them.
std::vector<Picture> encodeFrames(Encoder &e, const Settings &s, unsigned n, const std::vector<unsigned> &idrAt = {})
{
    return encodePictures(e, s, n, testPicture, idrAt);
}

const Unit *unitAt(const std::vector<Unit> &units, const std::string &title, int n = 0)
{
    for (const auto &u : units)
        if (u.title == title && n-- == 0)
            return &u;
    return nullptr;
}

std::vector<const Unit *> slices(const std::vector<Unit> &units)
{
    std::vector<const Unit *> out;
    for (const auto &u : units)
        if (u.e.count("first_mb_in_slice"))
            out.push_back(&u);
    return out;
}

using Elements = std::vector<std::pair<std::string, int64_t>>;

void expectElements(const Unit *u, const Elements &want, const std::string &what)
{
    ASSERT_NE(u, nullptr) << what;
    for (const auto &[name, value] : want) {
        auto it = u->e.find(name);
        if (value < 0) {
            EXPECT_EQ(it, u->e.end()) << what << ": " << name << " present";
            continue;
        }
        ASSERT_NE(it, u->e.end()) << what << ": no " << name;
        EXPECT_EQ(it->second, value) << what << ": " << name;
    }
}

constexpr int64_t kAbsent = -1;

// Every element of the SPS, the PPS and the first slice headers, per profile and override.
TEST(H264Headers, ParameterSetsAndSliceHeadersPerProfileAndOverride)
{
    struct Case {
        const char *name;
        Settings s;
        Env env;
        Elements sps, pps;
    };
    Settings cb; // the presets: Constrained Baseline, CAVLC, level 0 -> 42
    cb.level = 0;
    cb.rcMode = VA_RC_VBR;
    Settings main = cb; // the higher-rate preset: Main
    main.profile = VAProfileH264Main;
    main.width = 1366 / 2 * 2; // 1366x768: coded 1408x768, right crop 21
    main.height = 768;
    Settings high = cb;
    high.profile = VAProfileH264High;
    high.entropy = 1; // CABAC
    high.width = 1920;
    high.height = 1080;
    high.level = 51;
    high.qp = 30;
    Settings cbCabac = cb; // CABAC asked with Constrained Baseline: CAVLC all the same
    cbCabac.entropy = 1;
    cbCabac.level = 60;
    Settings poc2 = cb;
    poc2.pocType = 2;
    Settings vpp = cb;

    const Elements spsCommon = {{"seq_parameter_set_id", 0},
                                {"gaps_in_frame_num_allowed_flag", 0},
                                {"frame_mbs_only_flag", 1},
                                {"direct_8x8_inference_flag", 1},
                                {"vui_parameters_present_flag", 0},
                                {"max_num_ref_frames", 1},
                                {"nal_ref_idc", 3},
                                {"nal_unit_type", 7}};
    const Case cases[] = {
        {"preset baseline",
         cb,
         {},
         {{"profile_idc", 66},
          {"constraint_set0_flag", 1},
          {"constraint_set1_flag", 1},
          {"constraint_set2_flag", 0},
          {"constraint_set3_flag", 0},
          {"level_idc", 42},
          {"chroma_format_idc", kAbsent},
          {"log2_max_frame_num_minus4", 8},
          {"pic_order_cnt_type", 0},
          {"log2_max_pic_order_cnt_lsb_minus4", 12},
          {"pic_width_in_mbs_minus1", 7},
          {"pic_height_in_map_units_minus1", 3},
          {"frame_cropping_flag", 0}},
         {{"entropy_coding_mode_flag", 0}, {"pic_init_qp_minus26", 0}}},
        {"preset main 1366x768",
         main,
         {},
         {{"profile_idc", 77},
          {"constraint_set0_flag", 0},
          {"constraint_set1_flag", 1},
          {"constraint_set3_flag", 0},
          {"chroma_format_idc", kAbsent},
          {"pic_width_in_mbs_minus1", 87},
          {"pic_height_in_map_units_minus1", 47},
          {"frame_cropping_flag", 1},
          {"frame_crop_left_offset", 0},
          {"frame_crop_right_offset", 21},
          {"frame_crop_top_offset", 0},
          {"frame_crop_bottom_offset", 0}},
         {{"entropy_coding_mode_flag", 0}}},
        {"high 1920x1080 cabac qp30 level 51",
         high,
         {},
         {{"profile_idc", 100},
          {"constraint_set0_flag", 0},
          {"constraint_set1_flag", 0},
          {"constraint_set3_flag", 1},
          {"level_idc", 51},
          {"chroma_format_idc", 1},
          {"bit_depth_luma_minus8", 0},
          {"bit_depth_chroma_minus8", 0},
          {"qpprime_y_zero_transform_bypass_flag", 0},
          {"seq_scaling_matrix_present_flag", 0},
          {"pic_width_in_mbs_minus1", 119},
          {"pic_height_in_map_units_minus1", 67},
          {"frame_cropping_flag", 1},
          {"frame_crop_right_offset", 0},
          {"frame_crop_bottom_offset", 4}},
         {{"entropy_coding_mode_flag", 1}, {"pic_init_qp_minus26", 4}}},
        {"baseline asked for cabac, level 60",
         cbCabac,
         {},
         {{"profile_idc", 66}, {"level_idc", 42}},
         {{"entropy_coding_mode_flag", 0}}},
        {"order count type 2",
         poc2,
         {},
         {{"pic_order_cnt_type", 2}, {"log2_max_pic_order_cnt_lsb_minus4", kAbsent}},
         {}},
        {"vpp",
         vpp,
         {{"QZFBC_PP", "1"}},
         {{"log2_max_frame_num_minus4", 4}, {"log2_max_pic_order_cnt_lsb_minus4", 4}},
         {}},
    };
    const Elements ppsCommon = {{"nal_unit_type", 8},
                                {"pic_parameter_set_id", 0},
                                {"seq_parameter_set_id", 0},
                                {"bottom_field_pic_order_in_frame_present_flag", 0},
                                {"num_slice_groups_minus1", 0},
                                {"num_ref_idx_l0_default_active_minus1", 0},
                                {"num_ref_idx_l1_default_active_minus1", 0},
                                {"weighted_pred_flag", 0},
                                {"weighted_bipred_idc", 0},
                                {"pic_init_qs_minus26", 0},
                                {"chroma_qp_index_offset", 0},
                                {"deblocking_filter_control_present_flag", 1},
                                {"constrained_intra_pred_flag", 0},
                                {"redundant_pic_cnt_present_flag", 0},
                                {"transform_8x8_mode_flag", 0},
                                {"pic_scaling_matrix_present_flag", 0},
                                {"second_chroma_qp_index_offset", 0}};
    for (const auto &c : cases) {
        Settings s = c.s;
        s.repeatHeaders = true;
        Encoder e(s, c.env);
        ASSERT_EQ(e.setupResult(), 0) << c.name;
        encodeFrames(e, s, 3);
        e.finish();
        EXPECT_EQ(e.report(), "") << c.name;
        const auto units = traceHeaders(streamFile(e));
        const Unit *sps = unitAt(units, "Sequence Parameter Set");
        expectElements(sps, spsCommon, std::string(c.name) + " SPS");
        expectElements(sps, c.sps, std::string(c.name) + " SPS");
        const Unit *pps = unitAt(units, "Picture Parameter Set");
        expectElements(pps, ppsCommon, std::string(c.name) + " PPS");
        expectElements(pps, c.pps, std::string(c.name) + " PPS");

        const bool cabac = pps && pps->e.at("entropy_coding_mode_flag") == 1;
        const int frameBits = sps ? int(sps->e.at("log2_max_frame_num_minus4")) + 4 : 0;
        (void)frameBits;
        const auto sl = slices(units);
        ASSERT_EQ(sl.size(), 3u) << c.name;
        const int64_t poc0 = s.pocType == 0 ? 0 : kAbsent;
        expectElements(sl[0],
                       {{"nal_unit_type", 5},
                        {"nal_ref_idc", 3},
                        {"first_mb_in_slice", 0},
                        {"slice_type", 2},
                        {"pic_parameter_set_id", 0},
                        {"frame_num", 0},
                        {"idr_pic_id", 0},
                        {"pic_order_cnt_lsb", poc0},
                        {"no_output_of_prior_pics_flag", 0},
                        {"long_term_reference_flag", 0},
                        {"slice_qp_delta", 0},
                        {"disable_deblocking_filter_idc", 0},
                        {"slice_alpha_c0_offset_div2", 0},
                        {"slice_beta_offset_div2", 0},
                        {"cabac_init_idc", kAbsent}},
                       std::string(c.name) + " IDR slice");
        for (int i = 1; i < 3; ++i)
            expectElements(sl[size_t(i)],
                           {{"nal_unit_type", 1},
                            {"nal_ref_idc", 2},
                            {"slice_type", 0},
                            {"frame_num", i},
                            {"idr_pic_id", kAbsent},
                            {"pic_order_cnt_lsb", s.pocType == 0 ? i : kAbsent},
                            {"num_ref_idx_active_override_flag", 0},
                            {"ref_pic_list_modification_flag_l0", 0},
                            {"adaptive_ref_pic_marking_mode_flag", 0},
                            {"cabac_init_idc", cabac ? 0 : kAbsent},
                            {"slice_qp_delta", 0}},
                           std::string(c.name) + " P slice " + std::to_string(i));
    }
}

// B slices, later IDRs and I pictures: slice types, idr_pic_id, frame_num and order counts.
TEST(H264Headers, SliceHeadersOfAGopWithBPictures)
{
    Settings s;
    s.profile = VAProfileH264Main;
    s.entropy = 1;
    s.ipPeriod = 3;
    s.intraPeriod = 6;
    s.idrInterval = 12;
    s.repeatHeaders = true;
    Encoder e(s, {{"QZSIM_VA_MAX_REF", std::to_string(1 | 1 << 16)}});
    ASSERT_EQ(e.setupResult(), 0);
    encodeFrames(e, s, 16);
    e.finish();
    EXPECT_EQ(e.report(), "");
    const auto units = traceHeaders(streamFile(e));
    const auto sl = slices(units);
    // Coding order: IDR0 P3 B1 B2 I6 B4 B5 P9 B7 B8 (P12 flushes B10 B11 as P first) IDR12 P15 B13 B14
    struct Want {
        int type, nal, frameNum, poc, idrId;
    } want[] = {
        {2, 5, 0, 0, 0},  {0, 1, 1, 3, -1}, {1, 1, 2, 1, -1}, {1, 1, 2, 2, -1}, {2, 1, 2, 6, -1},  {1, 1, 3, 4, -1},
        {1, 1, 3, 5, -1}, {0, 1, 3, 9, -1}, {1, 1, 4, 7, -1}, {1, 1, 4, 8, -1}, {0, 1, 4, 10, -1}, {0, 1, 5, 11, -1},
        {2, 5, 0, 0, 1},  {0, 1, 1, 3, -1}, {1, 1, 2, 1, -1}, {1, 1, 2, 2, -1},
    };
    ASSERT_EQ(sl.size(), std::size(want));
    for (size_t i = 0; i < sl.size(); ++i) {
        const Want &w = want[i];
        expectElements(sl[i],
                       {{"slice_type", w.type},
                        {"nal_unit_type", w.nal},
                        {"nal_ref_idc", w.type == 1                 ? 0
                                        : w.nal == 5 || w.type == 2 ? 3
                                                                    : 2},
                        {"frame_num", w.frameNum},
                        {"pic_order_cnt_lsb", w.poc},
                        {"idr_pic_id", w.idrId},
                        {"direct_spatial_mv_pred_flag", w.type == 1 ? 1 : kAbsent},
                        {"ref_pic_list_modification_flag_l1", w.type == 1 ? 0 : kAbsent},
                        {"adaptive_ref_pic_marking_mode_flag", w.type == 1 || w.nal == 5 ? kAbsent : 0},
                        {"cabac_init_idc", w.type == 2 ? kAbsent : 0}},
                       "slice " + std::to_string(i));
    }
}

TEST(H264Headers, ParameterSetsOnlyWithTheFirstFrameUnlessRepeated)
{
    for (bool repeat : {false, true}) {
        Settings s;
        s.intraPeriod = 4;
        s.idrInterval = 4;
        s.repeatHeaders = repeat;
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        encodeFrames(e, s, 9);
        e.finish();
        EXPECT_EQ(e.report(), "");
        const auto units = traceHeaders(streamFile(e));
        int sps = 0;
        for (const auto &u : units)
            sps += u.title == "Sequence Parameter Set";
        EXPECT_EQ(sps, repeat ? 3 : 1) << repeat;
        const auto sl = slices(units);
        ASSERT_EQ(sl.size(), 9u);
        // The driver's own slice headers carry the same values.
        EXPECT_EQ(sl[4]->e.at("nal_unit_type"), 5);
        EXPECT_EQ(sl[4]->e.at("idr_pic_id"), 1);
        EXPECT_EQ(sl[8]->e.at("idr_pic_id"), 2);
        EXPECT_EQ(sl[5]->e.at("frame_num"), 1);
    }
}

TEST(H264Setup, RefusesOrderCountTypesOneAndThree)
{
    for (int type : {1, 3}) {
        Settings s;
        s.pocType = type;
        Encoder e(s);
        EXPECT_NE(e.setupResult(), 0) << type;
        EXPECT_EQ(e.ctx().vaDpy, nullptr) << type;
    }
}

// Decoded pictures equal the driver's conversion of the sources, in capture order, for every
// anchor distance; ffprobe's picture types and key frames in display order.
TEST(H264Encode, DecodedPicturesEqualTheSourceInCaptureOrder)
{
    struct Case {
        VAProfile profile;
        int entropy, ipPeriod;
        uint32_t intra, idr;
        const char *types; // display order; K = IDR
    } cases[] = {
        {VAProfileH264ConstrainedBaseline, 2, 1, 150, 600, "KPPPPPPPPP"},
        {VAProfileH264ConstrainedBaseline, 2, 3, 150, 600, "KPPPPPPPPP"}, // no list 1: no B pictures
        {VAProfileH264Main, 2, 1, 1, 0, "KIIIIIIIII"},
        {VAProfileH264Main, 2, 1, 3, 6, "KPPIPPKPPI"},
        {VAProfileH264Main, 1, 2, 0, 0, "KBPBPBPBPB"},
        {VAProfileH264High, 1, 3, 0, 0, "KBBPBBPBBP"},
        {VAProfileH264High, 2, 4, 8, 0, "KBBBPBBBIB"},
        {VAProfileH264High, 1, 2, 4, 5, "KBPBIKBPBI"},
    };
    for (const auto &c : cases) {
        Settings s;
        s.profile = c.profile;
        s.entropy = c.entropy;
        s.ipPeriod = c.ipPeriod;
        s.intraPeriod = c.intra;
        s.idrInterval = c.idr;
        const std::string what = std::string(c.types) + " ip " + std::to_string(c.ipPeriod);
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0) << what;
        auto pics = encodeFrames(e, s, 10);
        e.finish();
        EXPECT_EQ(e.report(), "") << what;
        const std::string path = streamFile(e);
        // Frames after the last anchor wait for one that never comes.
        std::string types = c.types;
        while (!types.empty() && types.back() == 'B')
            types.pop_back();
        pics.resize(types.size());
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(path, got, log)) << what << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << what;
        std::string probed;
        for (auto [t, key] : probeFrames(path))
            probed += key ? 'K' : t;
        EXPECT_EQ(probed, types) << what;
    }
}

// The presets' GOP (IDR period 600, intra period 150) with every anchor distance from 1 to 4:
// IDR and I positions and B pictures in display order from ffprobe; the decode is exact.
TEST(H264Encode, PresetGopForEveryAnchorDistance)
{
    for (VAProfile profile : {VAProfileH264ConstrainedBaseline, VAProfileH264Main})
        for (int ip = 1; ip <= 4; ++ip) {
            Settings s;
            s.width = 32;
            s.height = 16;
            s.profile = profile;
            s.level = 0;
            s.rcMode = VA_RC_VBR;
            s.ipPeriod = ip;
            const std::string what =
                std::string(profile == VAProfileH264Main ? "main" : "baseline") + " ip " + std::to_string(ip);
            Encoder e(s);
            ASSERT_EQ(e.setupResult(), 0) << what;
            auto pics = encodeFrames(e, s, 606);
            e.finish();
            EXPECT_EQ(e.report(), "") << what;
            const std::string path = streamFile(e);
            const auto frames = probeFrames(path);
            // Baseline takes no list 1: every anchor distance is coded as 1.
            const int P = profile == VAProfileH264Main ? ip : 1;
            const size_t coded = size_t(606 - (605 % P));
            ASSERT_EQ(frames.size(), coded) << what;
            std::vector<size_t> keys, intra;
            size_t bs = 0;
            for (size_t d = 0; d < frames.size(); ++d) {
                if (frames[d].second)
                    keys.push_back(d);
                else if (frames[d].first == 'I')
                    intra.push_back(d);
                bs += frames[d].first == 'B';
            }
            EXPECT_EQ(keys, (std::vector<size_t>{0, 600})) << what;
            // The anchors' I test counts anchors: every 37th anchor when 150 is no multiple of 4.
            const std::vector<size_t> want =
                P == 4 ? std::vector<size_t>{148, 296, 444, 592} : std::vector<size_t>{150, 300, 450};
            EXPECT_EQ(intra, want) << what;
            // B pictures everywhere but on anchors and before the IDR 600, whose held frames
            // are coded as P.
            const size_t anchorsBefore600 = (599 / P) + 1, heldAt600 = 599 % P;
            const size_t after = coded - 600;
            EXPECT_EQ(bs, (600 - anchorsBefore600 - heldAt600) + (after - 1 - (after - 1) / P)) << what;
            Yuv got;
            std::string log;
            ASSERT_TRUE(decode(path, got, log)) << what << log;
            pics.resize(coded);
            EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << what;
        }
}

// References from the driver's trace: a P picture refers to the anchor before it, a B picture
// to the anchor after it (one reference frame), and after an IDR only the IDR is referenced.
TEST(H264Encode, ReferencesFollowTheAnchors)
{
    Settings s;
    s.profile = VAProfileH264High;
    s.ipPeriod = 3;
    s.intraPeriod = 6;
    s.idrInterval = 12;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    encodeFrames(e, s, 16);
    e.finish();
    EXPECT_EQ(e.report(), "");
    auto field = [](const std::string &line, const std::string &name) {
        const auto at = line.find("\"" + name + "\":");
        if (at == std::string::npos)
            return std::string();
        auto v = line.substr(at + name.size() + 3);
        if (!v.empty() && v[0] == '"')
            v = v.substr(1);
        return v.substr(0, v.find_first_of("\",}"));
    };
    std::map<std::string, int> pocOf; // surface -> order count of the picture it holds
    std::vector<std::string> coded;   // "poc:ref0poc/ref1poc"
    int poc = -1;
    std::istringstream in(e.trace());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("VAEncPictureParameterBufferType") != std::string::npos && !field(line, "curr_pic").empty()) {
            poc = std::stoi(field(line, "poc"));
            pocOf[field(line, "curr_pic")] = poc;
        } else if (line.find("VAEncSliceParameterBufferType") != std::string::npos &&
                   !field(line, "slice_type").empty()) {
            const int type = std::stoi(field(line, "slice_type"));
            auto ref = [&](const std::string &n) {
                auto it = pocOf.find(field(line, n));
                return it == pocOf.end() ? std::string("-") : std::to_string(it->second);
            };
            coded.push_back(std::to_string(poc) + ":" + (type == 2 ? "-" : ref("ref0")) + "/" +
                            (type == 1 ? ref("ref1") : "-"));
        }
    }
    const std::vector<std::string> want = {"0:-/-", "3:0/-", "1:3/3",  "2:3/3",   "6:-/-", "4:6/6", "5:6/6", "9:6/-",
                                           "7:9/9", "8:9/9", "10:9/-", "11:10/-", "0:-/-", "3:0/-", "1:3/3", "2:3/3"};
    EXPECT_EQ(coded, want);
}

TEST(H264Encode, ForcedIdrCodesTheHeldFramesFirst)
{
    Settings s;
    s.profile = VAProfileH264High;
    s.ipPeriod = 3;
    s.intraPeriod = 0;
    s.idrInterval = 0;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    std::vector<Picture> pics;
    std::vector<size_t> sizes;
    for (unsigned i = 0; i < 9; ++i) {
        pics.push_back(testPicture(s.width, s.height, i));
        const CallOutput o = e.encodeRaw(pics.back(), i == 5);
        EXPECT_EQ(o.result, 0);
        sizes.push_back(o.bytes.size());
        if (i == 3 || i == 5) {
            EXPECT_EQ(o.picType, QZGPU_PIC_P) << i; // 5: the held frame 4 comes first
        }
    }
    EXPECT_EQ(sizes[1], 0u); // held
    EXPECT_EQ(sizes[4], 0u);
    EXPECT_NE(sizes[5], 0u);
    e.finish();
    EXPECT_EQ(e.report(), "");
    const std::string path = streamFile(e);
    Yuv got;
    std::string log;
    ASSERT_TRUE(decode(path, got, log)) << log;
    pics.resize(7); // frames 7 and 8 wait for an anchor
    EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes);
    std::string probed;
    for (auto [t, key] : probeFrames(path))
        probed += key ? 'K' : t;
    EXPECT_EQ(probed, "KBBPPKP"); // 4 is coded as P before the forced IDR 5
}

// DMA-BUF frames of the simulated device, linear and tiled, held for B pictures or not, decode to
// the device's pixels; every descriptor and buffer is released once the codec ends.
TEST(H264Encode, DmaBufFramesLinearAndTiled)
{
    for (bool tiled : {false, true})
        for (int ip : {1, 3}) {
            const std::string what = std::string(tiled ? "tiled" : "linear") + " ip " + std::to_string(ip);
            {
                Settings s;
                s.profile = VAProfileH264High;
                s.ipPeriod = ip;
                s.width = 200; // coded 256x112: the import declares the frame, never the coded size
                s.height = 100;
                Encoder e(s);
                ASSERT_EQ(e.setupResult(), 0);
                const auto g = qzsim::drm::frameGeometry(s.width, s.height, tiled);
                std::vector<Picture> pics;
                for (unsigned i = 0; i < 4; ++i) {
                    const std::string src = i % 2 ? "pattern" : "solid:0xff2080c0";
                    int fd = qzsim::drm::ctl::makeFrame(s.width, s.height, tiled, src);
                    ASSERT_GE(fd, 0);
                    EXPECT_EQ(e.encodeDmaBuf(fd, g.pitch, s.height).result, 0);
                    Picture p(size_t(s.width) * s.height * 4);
                    for (uint32_t y = 0; y < s.height; ++y)
                        for (uint32_t x = 0; x < s.width; ++x) {
                            const uint32_t v = qzsim::drm::sourcePixel(src, x, y);
                            uint8_t *px = &p[(size_t(y) * s.width + x) * 4];
                            px[0] = uint8_t(v >> 16);
                            px[1] = uint8_t(v >> 8);
                            px[2] = uint8_t(v);
                            px[3] = 0xff;
                        }
                    pics.push_back(p);
                }
                e.finish();
                EXPECT_EQ(e.report(), "") << what;
                EXPECT_EQ(e.trace().find("\"overrun\""), std::string::npos) << what;
                Yuv got;
                std::string log;
                ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
                EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << what;
            }
            const qzsim_drm_counts c = qzsim::drm::ctl::counts();
            EXPECT_EQ(c.files, 0u) << what;
            EXPECT_EQ(c.bos, 0u) << what;
        }
}

// A held B frame is the picture of its own call: its buffer may be redrawn (a live scan-out)
// and its subpicture is associated only during that call, both before its anchor is coded.
TEST(H264Encode, HeldFramesKeepTheirPictureAndWatermark)
{
    Settings s;
    s.profile = VAProfileH264High;
    s.ipPeriod = 2;
    s.intraPeriod = 0;
    s.idrInterval = 0;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    std::vector<Picture> pics;
    ASSERT_NO_FATAL_FAILURE(encodeHeldWithWatermark(e, &qzH264encoder, QZGPU_H264_B, pics));
    e.finish();
    EXPECT_EQ(e.report(), "");
    Yuv got;
    std::string log;
    ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
    EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes);
}

// A region inside a larger frame: the import starts at its first pixel and declares no more rows
// than the buffer holds below it.
TEST(H264Encode, DmaBufRegionOfALargerFrame)
{
    for (bool tiled : {false, true}) {
        Settings s;
        s.width = 128;
        s.height = 64;
        const unsigned fw = 256, fh = 100, x = 32, y = 50; // rows below the region: 50 of 64
        Encoder e(s);
        ASSERT_EQ(e.setupResult(), 0);
        const auto g = qzsim::drm::frameGeometry(fw, fh, tiled);
        int fd = qzsim::drm::ctl::makeFrame(fw, fh, tiled, "pattern");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(e.encodeDmaBuf(fd, g.pitch, fh, false, x, y).result, 0);
        e.finish();
        EXPECT_EQ(e.report(), "") << tiled;
        EXPECT_EQ(e.trace().find("\"overrun\""), std::string::npos) << tiled;
        // The rows the buffer lacks repeat its last row (the driver's edge rule).
        Picture p(size_t(s.width) * s.height * 4);
        for (uint32_t r = 0; r < s.height; ++r)
            for (uint32_t c = 0; c < s.width; ++c) {
                const uint32_t v = qzsim::drm::sourcePixel("pattern", x + c, std::min(y + r, fh - 1));
                uint8_t *px = &p[(size_t(r) * s.width + c) * 4];
                px[0] = uint8_t(v >> 16);
                px[1] = uint8_t(v >> 8);
                px[2] = uint8_t(v);
                px[3] = 0xff;
            }
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
        EXPECT_TRUE(got.bytes == expectedYuv({p}, s.width, s.height).bytes) << "tiled " << tiled;
    }
}

// The output thread with completion held back until the sync: the same stream as at once.
TEST(H264Encode, AsynchronousOutputWithDelayedCompletion)
{
    std::vector<uint8_t> streams[2];
    for (int async : {0, 1}) {
        Settings s;
        s.profile = VAProfileH264High;
        s.ipPeriod = 3;
        s.intraPeriod = 6;
        s.idrInterval = 12;
        s.async = async;
        Encoder e(s, {{"QZSIM_VA_SYNC_DELAY_US", "3000"}, {"QZSIM_VA_SEGMENTS", "3"}});
        ASSERT_EQ(e.setupResult(), 0);
        ASSERT_EQ(e.ctx().queueReady, async);
        for (unsigned i = 0; i < 20; ++i) {
            if (i == 10)
                e.ctx().asyncOutput = 0; // a reconfiguration without reset: the thread stays until the end
            const CallOutput o = e.encodeRaw(testPicture(s.width, s.height, i));
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.frameIndex, i == 12 ? 10u : i); // 12 first codes the held 10 and 11
        }
        e.finish();
        EXPECT_EQ(e.report(), "") << async;
        streams[async] = e.stream();
        Yuv got;
        std::string log;
        EXPECT_TRUE(decode(streamFile(e), got, log)) << log;
    }
    EXPECT_FALSE(streams[0].empty());
    EXPECT_TRUE(streams[0] == streams[1]);
}

// A read that fails on the output thread leaves that call's slot empty; the others go on, the
// thread stops when the codec ends, and nothing leaks.
TEST(H264Encode, AsynchronousOutputWithAFailedRead)
{
    Settings s;
    s.async = 1;
    Encoder e(s, {{"QZSIM_VA_SYNC_DELAY_US", "1000"}, {"QZSIM_VA_FAIL", "vaSyncSurface:ERROR_OPERATION_FAILED:1@3"}});
    ASSERT_EQ(e.setupResult(), 0);
    for (unsigned i = 0; i < 6; ++i) {
        const CallOutput o = e.encodeRaw(testPicture(s.width, s.height, i));
        EXPECT_EQ(o.result, 0) << i; // queued: the read happens later
        EXPECT_EQ(o.bytes.empty(), i == 2) << i;
    }
    // The last frames are still queued when the codec ends. The frame whose wait failed never
    // completed: the driver counts its output lost, and nothing else.
    e.finish();
    const std::string report = e.report();
    EXPECT_EQ(report.rfind("{\"lost\":\"output\"", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
}

// Injected failures: the frame reports the failure, nothing stale is handed out, nothing leaks.
TEST(H264Encode, FailuresAreReportedAndReleaseTheirObjects)
{
    struct Case {
        const char *fail;
        unsigned frame; // the frame that fails
    } cases[] = {
        {"vaEndPicture:ERROR_OPERATION_FAILED:1@3", 2},
        {"vaBeginPicture:ERROR_OPERATION_FAILED:1@2", 1},
        {"vaSyncSurface:ERROR_OPERATION_FAILED:1@1", 0},
        {"vaMapBuffer:ERROR_OPERATION_FAILED:1@2", 0}, // the first is the raw upload's
        {"vaCreateBuffer:ERROR_OPERATION_FAILED:1@30", 1},
    };
    for (const auto &c : cases) {
        Settings s;
        Encoder e(s, {{"QZSIM_VA_FAIL", c.fail}});
        ASSERT_EQ(e.setupResult(), 0) << c.fail;
        for (unsigned i = 0; i < 4; ++i) {
            const CallOutput o = e.encodeRaw(testPicture(s.width, s.height, i));
            if (i == c.frame) {
                EXPECT_EQ(o.result, -1) << c.fail;
                EXPECT_EQ(o.bytes.size(), 0u) << c.fail;
            } else {
                EXPECT_EQ(o.result, 0) << c.fail << " frame " << i;
            }
        }
        e.finish();
        EXPECT_EQ(e.report(), "") << c.fail;
    }
}

// A failed IDR leaves no references: the next frame is coded as an IDR, in both output modes, and
// the stream from there decodes exactly.
TEST(H264Encode, AFailedIdrMakesTheNextFrameAnIdr)
{
    for (const char *rule : {"vaBeginPicture:ERROR_OPERATION_FAILED:1@1", "vaEndPicture:ERROR_OPERATION_FAILED:1@1"})
        for (int async : {0, 1}) {
            Settings s;
            s.profile = VAProfileH264High;
            s.ipPeriod = 2;
            s.intraPeriod = 0;
            s.idrInterval = 0;
            s.async = async;
            Encoder e(s, {{"QZSIM_VA_SYNC_DELAY_US", "500"}, {"QZSIM_VA_FAIL", rule}});
            ASSERT_EQ(e.setupResult(), 0);
            std::vector<Picture> pics;
            for (unsigned i = 0; i < 6; ++i) {
                pics.push_back(testPicture(s.width, s.height, i));
                const CallOutput o = e.encodeRaw(pics.back());
                EXPECT_EQ(o.result, i == 0 ? -1 : 0) << i;
                if (i == 1) {
                    EXPECT_EQ(o.picType, QZGPU_PIC_IDR) << rule << async;
                }
            }
            e.finish();
            EXPECT_EQ(e.report(), "") << async;
            const std::string path = streamFile(e);
            Yuv got;
            std::string log;
            ASSERT_TRUE(decode(path, got, log)) << log;
            // Frames 1 (IDR) to 4; 5 waits for an anchor.
            const std::vector<Picture> want(pics.begin() + 1, pics.begin() + 5);
            EXPECT_TRUE(got.bytes == expectedYuv(want, s.width, s.height).bytes) << async;
        }
}

TEST(H264Encode, SetupFailuresAndFallbacks)
{
    {
        Encoder e(Settings{}, {{"QZSIM_VA_FAIL", "init:ERROR_OPERATION_FAILED"}});
        EXPECT_NE(e.setupResult(), 0);
    }
    {
        Encoder e(Settings{}, {{"QZSIM_VA_PROFILES", "hevcmain"}});
        EXPECT_NE(e.setupResult(), 0); // no H.264 entry point
        EXPECT_EQ(e.ctx().vaDpy, nullptr);
        EXPECT_EQ(e.report(), "");
    }
    {
        // CBR asked, only VBR and CQP offered: VBR. Packed parameter sets only: the driver writes
        // the slice headers.
        Settings s;
        s.rcMode = VA_RC_CBR;
        s.repeatHeaders = true;
        Encoder e(s,
                  {{"QZSIM_VA_RC", std::to_string(VA_RC_VBR | VA_RC_CQP)},
                   {"QZSIM_VA_PACKED", std::to_string(VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE)}});
        ASSERT_EQ(e.setupResult(), 0);
        EXPECT_EQ(e.ctx().rcMode, uint32_t(VA_RC_VBR));
        EXPECT_EQ(e.ctx().packedHeaders, 1);
        auto pics = encodeFrames(e, s, 3);
        e.finish();
        EXPECT_EQ(e.report(), "");
        EXPECT_EQ(e.trace().find("\"header\":\"packed\""), std::string::npos);
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(streamFile(e), got, log)) << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes);
    }
    {
        // No packed kind at all: the switch stays off and the sequence still goes with the IDR.
        Encoder e(Settings{}, {{"QZSIM_VA_PACKED", "0"}});
        ASSERT_EQ(e.setupResult(), 0);
        EXPECT_EQ(e.ctx().packedHeaders, 0);
        encodeFrames(e, Settings{}, 2);
        e.finish();
        EXPECT_NE(e.trace().find("\"type\":\"VAEncSequenceParameterBufferType\""), std::string::npos);
        EXPECT_EQ(e.report(), "");
    }
    {
        // Without the conversion entry point the encoder still works when it does not convert.
        Encoder e(Settings{}, {{"QZSIM_VA_PROFILES", "h264cb"}});
        EXPECT_EQ(e.setupResult(), 0);
        Encoder v(Settings{}, {{"QZSIM_VA_PROFILES", "h264cb"}, {"QZFBC_PP", "1"}});
        EXPECT_NE(v.setupResult(), 0);
        e.finish();
        v.finish();
        EXPECT_EQ(e.report(), "");
        EXPECT_EQ(v.report(), "");
    }
}

TEST(H264Encode, AFrameThatDoesNotFitIsNotCopied)
{
    Settings s;
    s.capacity = 1000;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    const CallOutput o = e.encodeRaw(testPicture(s.width, s.height, 0));
    EXPECT_EQ(o.overflow, 1);
    EXPECT_EQ(o.bytes.size(), 0u);
    e.finish();
    EXPECT_EQ(e.report(), "");
}

// Raw frames land at the image's own pitch; converted frames (QZFBC_PP) decode exactly too.
TEST(H264Encode, PaddedImagesAndConvertedFramesDecodeExactly)
{
    struct Case {
        const char *name;
        Env env;
        int ipPeriod;
    } cases[] = {
        {"pitch pad", {{"QZSIM_VA_PITCH_PAD", "64"}}, 1},
        {"vpp", {{"QZFBC_PP", "1"}}, 1},
        {"vpp with b", {{"QZFBC_PP", "1"}}, 2},
    };
    for (const auto &c : cases) {
        Settings s;
        s.profile = VAProfileH264High;
        s.ipPeriod = c.ipPeriod;
        s.intraPeriod = 0;
        s.idrInterval = 0;
        Encoder e(s, c.env);
        ASSERT_EQ(e.setupResult(), 0) << c.name;
        auto pics = encodeFrames(e, s, 5);
        e.finish();
        EXPECT_EQ(e.report(), "") << c.name;
        Yuv got;
        std::string log;
        ASSERT_TRUE(decode(streamFile(e), got, log)) << c.name << log;
        EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes) << c.name;
    }
}

// A failed conversion skips the frame with an error; the next frames are coded.
TEST(H264Encode, FailedConversionSkipsTheFrame)
{
    Settings s;
    // Each frame converts, then encodes: the 3rd vaEndPicture is the conversion of frame 1.
    Encoder e(s, {{"QZFBC_PP", "1"}, {"QZSIM_VA_FAIL", "vaEndPicture:ERROR_OPERATION_FAILED:1@3"}});
    ASSERT_EQ(e.setupResult(), 0);
    for (unsigned i = 0; i < 3; ++i) {
        const CallOutput o = e.encodeRaw(testPicture(s.width, s.height, i));
        EXPECT_EQ(o.result, i == 1 ? -1 : 0) << i;
        EXPECT_EQ(o.bytes.empty(), i == 1) << i;
    }
    e.finish();
    EXPECT_EQ(e.report(), "");
}

// A frame left in a slot (its encode never ran) is released when the slot is filled again.
TEST(H264Encode, AReplacedSlotReleasesItsFrame)
{
    Settings s;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    const auto g = qzsim::drm::frameGeometry(s.width, s.height, false);
    int first = qzsim::drm::ctl::makeFrame(s.width, s.height, false);
    int second = qzsim::drm::ctl::makeFrame(s.width, s.height, false, "solid:0xff102030");
    for (int fd : {first, second}) {
        qzgpuDmaBufFrame f{fd, s.width, s.height, g.pitch, 32, 0, 0, 2, 0};
        drmFrameDescriptor d;
        genFrameDescriptor(&f, &d);
        ASSERT_EQ(qzgpuMapFromDrm(nullptr, &d, &e.ctx(), 0), 0);
    }
    EXPECT_EQ(fcntl(first, F_GETFD), -1); // closed with its surface
    EXPECT_EQ(e.ctx().slotFd[0], second);
    e.finish();
    EXPECT_EQ(e.report(), "");
}

// A two-layer R8/RG88 descriptor is imported as one NV12 surface of both planes.
TEST(VaLayer, TwoLayerLumaChromaImportsAsNv12)
{
    Settings s;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    const auto g = qzsim::drm::frameGeometry(s.width, s.height, false);
    const int fd = qzsim::drm::ctl::makeFrame(s.width, s.height, false);
    ASSERT_GE(fd, 0);
    drmFrameDescriptor d{};
    d.nb_objects = 1;
    d.objects[0] = {fd, uint64_t(g.pitch) * s.height, 0};
    d.nb_layers = 2;
    d.layers[0].format = DRM_FORMAT_R8;
    d.layers[0].nb_planes = 1;
    d.layers[0].planes[0] = {0, 0, int64_t(s.width)};
    d.layers[1].format = DRM_FORMAT_RG88;
    d.layers[1].nb_planes = 1;
    d.layers[1].planes[0] = {0, int64_t(s.width) * s.height, int64_t(s.width)};
    ASSERT_EQ(qzgpuMapFromDrm(nullptr, &d, &e.ctx(), 0), 0);
    EXPECT_NE(e.ctx().srcSurface[0], VA_INVALID_SURFACE);
    EXPECT_EQ(e.ctx().slotFd[0], fd);
    e.finish();
    const std::string trace = e.trace();
    EXPECT_NE(trace.find("\"pixel_format\":\"0x3231564e\""), std::string::npos) << trace.substr(0, 2000);
    EXPECT_NE(trace.find("\"num_planes\":2"), std::string::npos);
    EXPECT_EQ(trace.find("\"overrun\""), std::string::npos);
    EXPECT_EQ(e.report(), "");
}

TEST(H264Encode, RateControlBufferWithoutPeak)
{
    Settings s;
    s.rcMode = VA_RC_VBR;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    e.ctx().peakBitrate = 0;
    e.ctx().bitrate = 3000000;
    encodeFrames(e, s, 1);
    e.finish();
    const std::string t = e.trace();
    EXPECT_NE(t.find("\"bits_per_second\":3000000,\"target_percentage\":100"), std::string::npos) << t;
}

// Every frame carries its frame rate; regions of interest (at most 32) when it has them; a rate
// change reaches the next frame only.
TEST(H264Encode, MiscBuffers)
{
    Settings s;
    s.rcMode = VA_RC_VBR;
    Encoder e(s);
    ASSERT_EQ(e.setupResult(), 0);
    auto count = [&](const std::string &needle) {
        const std::string t = e.trace();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    };
    e.encodeRaw(testPicture(s.width, s.height, 0));
    EXPECT_EQ(count("\"fps_num\":30,\"fps_den\":1"), 1u);
    EXPECT_EQ(count("\"roi\""), 0u);
    EXPECT_EQ(count("\"rc\":{"), 1u); // with the sequence

    e.ctx().roi.num = 40; // more than the regions there are
    for (int i = 0; i < QZGPU_ROI_MAX; ++i)
        e.ctx().roi.regions[i] = {i == 1 ? -5 : 3, 16u * unsigned(i), 8, 16, 16};
    e.ctx().bitrate = 2000000;
    e.ctx().peakBitrate = 4000000;
    e.ctx().rateChanged = 1;
    e.encodeRaw(testPicture(s.width, s.height, 1));
    EXPECT_EQ(count("\"num_roi\":32,\"max_delta_qp\":51,\"min_delta_qp\":0,\"qp_delta\":1"), 1u) << e.trace();
    EXPECT_EQ(count("[16,8,16,16,-5]"), 1u);
    EXPECT_EQ(count("\"bits_per_second\":4000000,\"target_percentage\":50,\"window_size\":1000"), 1u);
    e.ctx().roi.num = 0;
    e.encodeRaw(testPicture(s.width, s.height, 2));
    EXPECT_EQ(count("\"rc\":{"), 2u);
    EXPECT_EQ(count("\"roi\""), 1u);
    EXPECT_EQ(count("\"fps_num\":30,\"fps_den\":1"), 3u);
    e.finish();
    EXPECT_EQ(e.report(), "");
}

TEST(H264Encode, TimingLinesAtTheCodecInterval)
{
    for (const char *fpsi : {"", "2"}) {
        Env env = {{"QZFBC_STATISTIC", "1"}};
        if (*fpsi)
            env.push_back({"QZFBC_FPSI", fpsi});
        const size_t before = qzsim::ctl::syslogEntries().size();
        Settings s;
        Encoder e(s, env);
        ASSERT_EQ(e.setupResult(), 0);
        encodeFrames(e, s, 4);
        e.finish();
        int sync = 0, map = 0;
        const auto entries = qzsim::ctl::syslogEntries();
        for (size_t i = before; i < entries.size(); ++i) {
            sync += entries[i].message.rfind("SyncSurface time ", 0) == 0;
            map += entries[i].message.rfind("MapRead time ", 0) == 0;
        }
        EXPECT_EQ(sync, *fpsi ? 2 : 4) << fpsi;
        EXPECT_EQ(map, *fpsi ? 2 : 4) << fpsi;
    }
}

TEST(VaLayer, BackendChoiceByPrefix)
{
    struct Case {
        const char *backend;
        bool opens;
    } cases[] = {{"drm", true}, {"drmfoo", true}, {"foo", false}, {"x11", false} /* no DISPLAY here */};
    unsetenv("DISPLAY");
    for (const auto &c : cases) {
        Encoder e(Settings{}, {{"QZFBC_VA_BACKEND", c.backend}});
        EXPECT_EQ(e.setupResult() == 0, c.opens) << c.backend;
        e.finish();
        EXPECT_EQ(e.report(), "") << c.backend;
    }
}

// The x11 hook opens its own connection to DISPLAY (it is handed the DRM descriptor like every
// hook): on an X server the encoder codes through it.
TEST(VaLayer, X11BackendOpensItsOwnConnection)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    qzsim::x11::XServerOptions o;
    o.width = o.height = 64;
    qzsim::x11::XServer server(o);
    server.exportDisplay();
    {
        const size_t before = qzsim::ctl::syslogEntries().size();
        Settings s;
        Encoder e(s, {{"QZFBC_VA_BACKEND", "x11"}, {"LIBVA_DRIVER_NAME", "krt410d"}});
        EXPECT_EQ(e.setupResult(), 0);
        const auto entries = qzsim::ctl::syslogEntries();
        bool x11 = false;
        for (size_t i = before; i < entries.size(); ++i)
            x11 = x11 || entries[i].message == "use va backend x11";
        EXPECT_TRUE(x11);
        if (e.setupResult() == 0) {
            auto pics = encodeFrames(e, s, 3);
            e.finish();
            EXPECT_EQ(e.report(), "");
            Yuv got;
            std::string log;
            EXPECT_TRUE(decode(streamFile(e), got, log)) << log;
            EXPECT_TRUE(got.bytes == expectedYuv(pics, s.width, s.height).bytes);
        }
    }
    unsetenv("DISPLAY");
    unsetenv("LIBVA_DRIVER_NAME");
}

TEST(VaLayer, FrameDescriptorAndFormatTable)
{
    qzgpuDmaBufFrame f{9, 1920, 1080, 7680, 32, 16, 2, 2, 0};
    drmFrameDescriptor d;
    genFrameDescriptor(&f, &d);
    EXPECT_EQ(d.nb_objects, 1);
    EXPECT_EQ(d.objects[0].fd, 9);
    EXPECT_EQ(d.objects[0].size, 1080u * 7680u);
    EXPECT_EQ(d.layers[0].planes[0].offset, 15424);
    EXPECT_EQ(d.layers[0].planes[0].pitch, 7680);

    qzgpuCodecContext ctx;
    qzgpuInitCodecContext(&ctx);
    drmFrameDescriptor two = d;
    two.nb_objects = 2;
    EXPECT_EQ(qzgpuMapFromDrm(nullptr, &two, &ctx, 0), -1);
    drmFrameDescriptor unknown = d;
    unknown.layers[0].format = 0x20203852; // "R8  " alone
    EXPECT_EQ(qzgpuMapFromDrm(nullptr, &unknown, &ctx, 0), -1);
    f.pixelLayout = 1; // no layout known
    genFrameDescriptor(&f, &d);
    EXPECT_EQ(qzgpuMapFromDrm(nullptr, &d, &ctx, 0), -1);
}

TEST(VaLayer, RateControlMapping)
{
    const uint32_t want[] = {VA_RC_CQP, VA_RC_CBR, VA_RC_VBR, VA_RC_QVBR, VA_RC_QVBR, VA_RC_VBR, VA_RC_VBR};
    for (int m = 0; m < 7; ++m)
        EXPECT_EQ(_cvt_qz_rc_to_va(m), want[m]) << m;
}

TEST(VaLayer, GopTypesInDisplayOrder)
{
    struct Case {
        uint32_t intra, idr;
        int ip;
        const char *want; // R = IDR
    } cases[] = {
        {1, 0, 1, "RIIIIIII"}, {0, 5, 1, "RPPPPPPP"},   {150, 600, 1, "RPPPPPPP"},
        {3, 0, 1, "RPPIPPIP"}, {0, 0, 3, "RBBPBBPB"},   {4, 8, 2, "RBPBIBPBRBPB"},
        {1, 3, 1, "RIIRIIRI"}, {6, 0, 3, "RBBPBBIBBP"}, {2, 0, 4, "RBBBPBBBP"},
    };
    for (const auto &c : cases) {
        std::string got;
        uint32_t idr = c.idr;
        for (size_t d = 0; d < strlen(c.want); ++d) {
            const int t = qzgpuGopType(d, c.intra, c.intra, &idr, c.ip);
            got += t == QZGPU_H264_IDR ? 'R' : t == QZGPU_H264_I ? 'I' : t == QZGPU_H264_P ? 'P' : 'B';
        }
        EXPECT_EQ(got, c.want) << c.intra << "/" << c.idr << "/" << c.ip;
    }
}

} // namespace
