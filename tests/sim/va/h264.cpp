// H.264 slices: the driver's own slice header when none was packed, and slice data of I_PCM and
// P_Skip macroblocks in CAVLC or CABAC. A decoder reproduces the source exactly: PCM is lossless
// and a macroblock is skipped only when it equals the reference and deblocking cannot touch it.

#include <algorithm>
#include <cstring>
#include <utility>

#include "cabac.h"
#include "encode.h"

namespace qzsim::va {
namespace {

// Turns one picture's parameter buffers into an H.264 stream and leaves it in the coded buffer.
// encodeH264 reads the source once and passes slices to codeSlice, which loads or builds the
// header, picks the reference and hands a SliceRun to cavlcData or cabacData. One Picture is
// shared by the slices of a call, and its ref pointer is set anew for each of them. The source
// doubles as the reconstruction, so it is given to the surface after the last slice, when nothing
// reads it any more.
enum SliceType { kP = 0, kB = 1, kI = 2 };

// (m, n) of the contexts used here: 0..10 for every slice type, 11..39 per cabac_init_idc.
constexpr int8_t kInitI[11][2] = {{20, -15},  {2, 54},    {3, 74},  {20, -15}, {2, 54}, {3, 74},
                                  {-28, 127}, {-23, 104}, {-6, 53}, {-1, 54},  {7, 51}};
// Entry i of a set belongs to context 11 + i: entry 0 starts mb_skip_flag of P slices, entry 13
// that of B slices (context 24).
constexpr int8_t kInitPB[3][29][2] = {
    {{23, 33},   {23, 2},  {21, 0},   {1, 9},    {0, 49}, {-37, 118}, {5, 57},   {-13, 78}, {-11, 65}, {1, 62},
     {12, 49},   {-4, 73}, {17, 50},  {18, 64},  {9, 43}, {29, 0},    {26, 67},  {16, 90},  {9, 104},  {-46, 127},
     {-20, 104}, {1, 67},  {-13, 78}, {-11, 65}, {1, 62}, {-6, 86},   {-17, 95}, {-6, 61},  {9, 45}},
    {{22, 25},   {34, 0},  {16, 0},  {-2, 9},   {4, 41},  {-29, 118}, {2, 65},   {-6, 71}, {-13, 79}, {5, 52},
     {9, 50},    {-3, 70}, {10, 54}, {26, 34},  {19, 22}, {40, 0},    {57, 2},   {41, 36}, {26, 69},  {-45, 127},
     {-15, 101}, {-4, 76}, {-6, 71}, {-13, 79}, {5, 52},  {6, 69},    {-13, 90}, {0, 52},  {8, 43}},
    {{29, 16},   {25, 0},   {14, 0},  {-10, 51},  {-3, 62}, {-27, 99}, {26, 16},  {-4, 85}, {-24, 102}, {5, 57},
     {6, 57},    {-17, 73}, {14, 57}, {20, 40},   {20, 10}, {29, 0},   {54, 0},   {37, 42}, {12, 97},   {-32, 127},
     {-22, 117}, {-2, 74},  {-4, 85}, {-24, 102}, {5, 57},  {-6, 93},  {-14, 88}, {-6, 44}, {4, 55}},
};
constexpr int kContexts = 40;

// Chroma QP for a luma QP (plus offset) at or above 30.
int chromaQp(int qpi)
{
    static constexpr uint8_t kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    // Offsets can push the value past either end; kHigh starts at QP 30 and stops at 51, so the
    // clamp has to precede the lookup. QP 34 gives kHigh[4] = 32.
    qpi = std::clamp(qpi, 0, 51);
    return qpi < 30 ? qpi : kHigh[qpi - 30];
}

// What the slices of one encodeH264 call share. src and ref are borrowed: src points at a local of
// encodeH264, ref into a picture held by a surface.
struct Picture {
    VAEncSequenceParameterBufferH264 seq;
    VAEncPictureParameterBufferH264 pic;
    int mbW, mbH;
    const Yuv8 *src;
    const Yuv8 *ref; // RefPicList0[0] of the slice, if usable
};

// Compares the 16x16 luma block and both 8x8 chroma blocks. The pictures must have the same size,
// since the chroma offsets come from a's width alone; codeSlice checks this before it sets ref.
bool mbEqual(const Yuv8 &a, const Yuv8 &b, int mbx, int mby)
{
    for (int y = 0; y < 16; ++y)
        if (std::memcmp(&a.y[size_t(mby * 16 + y) * a.width + mbx * 16],
                        &b.y[size_t(mby * 16 + y) * b.width + mbx * 16], 16 * sizeof a.y[0]))
            return false;
    int cw = a.width / 2;
    for (int y = 0; y < 8; ++y) {
        size_t at = size_t(mby * 8 + y) * cw + mbx * 8;
        if (std::memcmp(&a.u[at], &b.u[at], 8 * sizeof a.u[0]) || std::memcmp(&a.v[at], &b.v[at], 8 * sizeof a.v[0]))
            return false;
    }
    return true;
}

// Writes 256 luma, 64 Cb and 64 Cr bytes, row by row. Callers align the writer to a byte first, as
// I_PCM samples start on a byte boundary.
void pcmSamples(BitWriter &w, const Yuv8 &p, int mbx, int mby)
{
    for (int y = 0; y < 16; ++y)
        w.bytes(&p.y[size_t(mby * 16 + y) * p.width + mbx * 16], 16);
    int cw = p.width / 2;
    for (const auto *plane : {&p.u, &p.v})
        for (int y = 0; y < 8; ++y)
            w.bytes(&(*plane)[size_t(mby * 8 + y) * cw + mbx * 8], 8);
}

// Skipping is exact only while deblocking leaves every PCM/skip edge alone: the filter is off
// when both its indexes stay below 16 for every QP a skipped macroblock can inherit.
bool skipIsExact(const Picture &p, const VAEncSliceParameterBufferH264 &s)
{
    if (s.disable_deblocking_filter_idc == 1)
        return true;
    int sliceQp = p.pic.pic_init_qp + s.slice_qp_delta;
    int offA = 2 * s.slice_alpha_c0_offset_div2, offB = 2 * s.slice_beta_offset_div2;
    // chromaQp does not fall as its input grows, so the larger of the Cb and Cr offsets gives the
    // worst case for both planes.
    int off = std::max(p.pic.chroma_qp_index_offset, p.pic.second_chroma_qp_index_offset);
    // The filter counts an I_PCM macroblock as QP 0, so an edge between it and a skipped one uses
    // the rounded mean of sliceQp and 0.
    int lumaAv = (sliceQp + 1) >> 1;
    int chromaAv = (chromaQp(sliceQp + off) + chromaQp(off) + 1) >> 1;
    int worst = std::max(lumaAv, chromaAv);
    // With all offsets 0, slice QP 30 gives lumaAv 15 and chromaAv (29 + 0 + 1) >> 1 = 15, so
    // skipping is allowed; QP 31 gives lumaAv 16 and is refused. The last term covers chroma edges
    // between two I_PCM macroblocks, where both sides have chromaQp(off).
    return worst + offA < 16 && worst + offB < 16 && chromaQp(off) + std::max(offA, offB) < 16;
}

// Writes the NAL header byte and then the slice header in syntax order. Which fields are present
// depends on sequence and picture flags, so seq and pic must agree with the parameter sets in the
// stream, or a decoder misreads everything after the first difference.
void sliceHeader(BitWriter &w, const Picture &p, const VAEncSliceParameterBufferH264 &s, int type)
{
    const auto &sf = p.seq.seq_fields.bits;
    const auto &pf = p.pic.pic_fields.bits;
    // A nonzero value also means that the reference marking fields near the end must be written.
    int refIdc = pf.idr_pic_flag ? 3 : (pf.reference_pic_flag ? 1 : 0);
    w.u(1, 0);                                              // forbidden_zero_bit
    w.u(2, uint32_t(refIdc));                               // nal_ref_idc
    w.u(5, pf.idr_pic_flag ? 5 : 1);                        // nal_unit_type
    w.ue(s.macroblock_address);                             // first_mb_in_slice
    w.ue(uint32_t(type));                                   // slice_type
    w.ue(p.pic.pic_parameter_set_id);                       // pic_parameter_set_id
    w.u(sf.log2_max_frame_num_minus4 + 4, p.pic.frame_num); // frame_num
    if (!sf.frame_mbs_only_flag)
        w.u1(false); // field_pic_flag
    if (pf.idr_pic_flag)
        w.ue(s.idr_pic_id); // idr_pic_id
    if (sf.pic_order_cnt_type == 0) {
        uint32_t lsbBits = sf.log2_max_pic_order_cnt_lsb_minus4 + 4;
        // Just the low bits are sent. With lsbBits 4 an order count of 18 becomes 2, and -1
        // becomes 15, as the unsigned cast keeps the low bits of a negative count.
        w.u(lsbBits, uint32_t(p.pic.CurrPic.TopFieldOrderCnt) & ((1u << lsbBits) - 1)); // pic_order_cnt_lsb
        if (pf.pic_order_present_flag)
            w.se(s.delta_pic_order_cnt_bottom); // delta_pic_order_cnt_bottom
    } else if (sf.pic_order_cnt_type == 1 && !sf.delta_pic_order_always_zero_flag) {
        w.se(s.delta_pic_order_cnt[0]); // delta_pic_order_cnt[0]
        if (pf.pic_order_present_flag)
            w.se(s.delta_pic_order_cnt[1]); // delta_pic_order_cnt[1]
    }
    if (type == kB)
        w.u1(s.direct_spatial_mv_pred_flag); // direct_spatial_mv_pred_flag
    if (type != kI) {
        w.u1(s.num_ref_idx_active_override_flag); // num_ref_idx_active_override_flag
        if (s.num_ref_idx_active_override_flag) {
            w.ue(s.num_ref_idx_l0_active_minus1); // num_ref_idx_l0_active_minus1
            if (type == kB)
                w.ue(s.num_ref_idx_l1_active_minus1); // num_ref_idx_l1_active_minus1
        }
        // No reordering is signalled, so RefPicList0[0] has to be the picture that the decoder's
        // default order puts first: skipped macroblocks copy from that one.
        w.u1(false); // ref_pic_list_modification_flag_l0
        if (type == kB)
            w.u1(false); // ref_pic_list_modification_flag_l1
    }
    if ((pf.weighted_pred_flag && type == kP) || (pf.weighted_bipred_idc == 1 && type == kB)) {
        w.ue(s.luma_log2_weight_denom); // luma_log2_weight_denom
        if (sf.chroma_format_idc != 0)
            w.ue(s.chroma_log2_weight_denom); // chroma_log2_weight_denom
        int lists = type == kB ? 2 : 1;
        for (int l = 0; l < lists; ++l) {
            // The number of flags has to match the list length the decoder uses: the slice's own
            // count when the override flag is set, otherwise the one from the picture parameters.
            int refs = (l == 0 ? (s.num_ref_idx_active_override_flag ? s.num_ref_idx_l0_active_minus1
                                                                     : p.pic.num_ref_idx_l0_active_minus1)
                               : (s.num_ref_idx_active_override_flag ? s.num_ref_idx_l1_active_minus1
                                                                     : p.pic.num_ref_idx_l1_active_minus1)) +
                       1;
            for (int i = 0; i < refs; ++i) {
                // A 0 flag keeps the default weight for this reference, but it must still be sent
                // once the weight table is present.
                w.u1(false); // luma_weight_lX_flag
                if (sf.chroma_format_idc != 0)
                    w.u1(false); // chroma_weight_lX_flag
            }
        }
    }
    if (refIdc != 0) {
        if (pf.idr_pic_flag) {
            w.u1(false); // no_output_of_prior_pics_flag
            w.u1(false); // long_term_reference_flag
        } else {
            // 0 selects sliding window marking, so no list of marking commands follows.
            w.u1(false); // adaptive_ref_pic_marking_mode_flag
        }
    }
    if (pf.entropy_coding_mode_flag && type != kI)
        w.ue(s.cabac_init_idc); // cabac_init_idc
    w.se(s.slice_qp_delta);     // slice_qp_delta
    if (pf.deblocking_filter_control_present_flag) {
        w.ue(s.disable_deblocking_filter_idc); // disable_deblocking_filter_idc
        if (s.disable_deblocking_filter_idc != 1) {
            w.se(s.slice_alpha_c0_offset_div2); // slice_alpha_c0_offset_div2
            w.se(s.slice_beta_offset_div2);     // slice_beta_offset_div2
        }
    }
}

// The state both slice data coders work on. mayskip implies that ref is set, which is why skip()
// tests it first. Addresses run in raster order: with mbW 4, address 9 is column 1, row 2.
struct SliceRun {
    const Picture &p;
    int type;
    unsigned first, count;
    bool mayskip;
    unsigned skipped = 0;
    bool skip(unsigned addr) const
    {
        return mayskip && mbEqual(*p.src, *p.ref, int(addr % unsigned(p.mbW)), int(addr / unsigned(p.mbW)));
    }
};

// In P and B slices a coded macroblock is preceded by the number of skipped ones before it, even
// when that is 0. The sequence coded, skipped, skipped, coded sends runs 0 and 2. B slices do not
// skip here, so their runs are 0.
void cavlcData(BitWriter &w, SliceRun &r)
{
    // The I-slice number 25 moves up by the 5 inter types of P slices to 30, and by the 23 types
    // of B slices to 48.
    static constexpr uint32_t kPcmType[3] = {30, 48, 25}; // I_PCM's mb_type in P, B and I slices
    unsigned run = 0;
    for (unsigned a = r.first; a < r.first + r.count; ++a) {
        if (r.type == kP && r.skip(a)) {
            ++run;
            ++r.skipped;
            continue;
        }
        if (r.type != kI)
            w.ue(run); // mb_skip_run
        run = 0;
        w.ue(kPcmType[r.type]); // mb_type
        w.alignZero();          // pcm_alignment_zero_bit
        pcmSamples(w, *r.p.src, int(a % unsigned(r.p.mbW)), int(a / unsigned(r.p.mbW)));
    }
    // A run that reaches the end of the slice has no coded macroblock to carry it, so it is sent
    // here. A run of 0 must be left out, as it would announce data that does not follow.
    if (run)
        w.ue(run);    // mb_skip_run
    w.trailingBits(); // rbsp_slice_trailing_bits
}

// Contexts are set up once and adapt through the whole slice, while the arithmetic coder is closed
// and restarted around the raw samples of I_PCM macroblocks.
void cabacData(BitWriter &w, SliceRun &r, int sliceQp, int initIdc)
{
    CabacContext ctx[kContexts];
    for (int i = 0; i < 11; ++i)
        ctx[i].init(kInitI[i][0], kInitI[i][1], sliceQp);
    if (r.type != kI)
        for (int i = 11; i < kContexts; ++i)
            ctx[i].init(kInitPB[initIdc][i - 11][0], kInitPB[initIdc][i - 11][1], sliceQp);
    w.alignOne(); // cabac_alignment_one_bit
    CabacEncoder e(w);
    std::vector<uint8_t> skipped(size_t(r.p.mbW) * r.p.mbH, 0);
    unsigned mbW = unsigned(r.p.mbW);
    for (unsigned a = r.first; a < r.first + r.count; ++a) {
        // A neighbour counts when it lies in the same slice. With mbW 4 and first 5, macroblock 5
        // has none, while 9 has 8 on its left and 5 above.
        bool left = a % mbW && a - 1 >= r.first, top = a >= mbW && a - mbW >= r.first;
        // Neighbours are either skipped or I_PCM, which count as "not skipped" and "intra".
        int condA = left && !skipped[a - 1], condB = top && !skipped[a - mbW];
        bool skip = r.type == kP && r.skip(a);
        if (r.type != kI)
            e.decision(ctx[(r.type == kP ? 11 : 24) + condA + condB], skip); // mb_skip_flag
        if (skip) {
            skipped[a] = 1;
            ++r.skipped;
        } else {
            // mb_type I_PCM: the intra prefix of P/B slices, then the I-slice bins "1" + terminate.
            if (r.type == kI) {
                e.decision(ctx[3 + left + top], 1);
            } else if (r.type == kP) {
                // The first bin selects the intra types, the second rules out I_NxN; the terminate
                // bin below then means I_PCM.
                e.decision(ctx[14], 1);
                e.decision(ctx[17], 1);
            } else {
                int nbA = left, nbB = top; // intra neighbours are neither B_Skip nor B_Direct
                // The bins 1 1 1 1 0 1 say that an intra type follows in a B slice; the seventh
                // bin, 1, rules out I_NxN.
                e.decision(ctx[27 + nbA + nbB], 1);
                e.decision(ctx[30], 1);
                e.decision(ctx[31], 1);
                e.decision(ctx[32], 1);
                e.decision(ctx[32], 0);
                e.decision(ctx[32], 1);
                e.decision(ctx[32], 1);
            }
            // Ending the codeword lets raw bytes follow. start() opens a new one after them, and
            // the contexts carry on as they were.
            e.terminate(1);
            w.alignZero(); // pcm_alignment_zero_bit
            pcmSamples(w, *r.p.src, int(a % mbW), int(a / mbW));
            e.start();
        }
        // Sent after skipped macroblocks too; it is 1 for the last one of the slice.
        e.terminate(a + 1 == r.first + r.count); // end_of_slice_flag
    }
    w.alignZero(); // the flush wrote the stop bit
}

// Appends one slice NAL unit to out. Errors are returned before the append, so out is unchanged
// then.
VAStatus codeSlice(PictureJob &job, Picture &p, const VAEncSliceParameterBufferH264 &s, const PackedHeader *packed,
                   std::vector<uint8_t> &out)
{
    // Types 5..9 repeat 0..4 and add that the whole picture uses that type, so 7 becomes 2 (I).
    // The remaining 3 and 4, SP and SI, are turned down.
    int type = s.slice_type % 5;
    if (type > kI)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    unsigned total = unsigned(p.mbW * p.mbH);
    if (s.macroblock_address >= total || s.num_macroblocks == 0 || s.macroblock_address + s.num_macroblocks > total)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    BitWriter w;
    w.reserve(size_t(s.num_macroblocks) * 400 + 64); // I_PCM at most, with its headers
    if (packed) {
        if (!loadPackedSliceHeader(w, *packed->data, packed->bitLength, packed->hasEmulationBytes))
            return VA_STATUS_ERROR_INVALID_PARAMETER;
    } else {
        sliceHeader(w, p, s, type);
    }
    // The reference: the first entry of list 0, if it was coded at this size.
    p.ref = nullptr;
    // Without a usable reference ref stays null, and the P slice goes out as I_PCM throughout.
    if (type == kP && s.RefPicList0[0].picture_id != VA_INVALID_SURFACE)
        if (Surface *rs = job.d.surfaces.find(s.RefPicList0[0].picture_id))
            if (rs->coded8.recon.width == p.src->width && rs->coded8.recon.height == p.src->height)
                p.ref = &rs->coded8.recon;
    SliceRun run{p, type, s.macroblock_address, s.num_macroblocks, p.ref && skipIsExact(p, s)};
    // The cap keeps the index within the three sets of kInitPB.
    if (p.pic.pic_fields.bits.entropy_coding_mode_flag)
        cabacData(w, run, p.pic.pic_init_qp + s.slice_qp_delta, std::min<int>(s.cabac_init_idc, 2));
    else
        cavlcData(w, run);
    appendNal(out, w.data());
    TraceLine line(job.d.trace, "slice");
    line.num("type", type)
        .num("first_mb", s.macroblock_address)
        .num("mbs", s.num_macroblocks)
        .num("skipped", run.skipped)
        .str("header", packed ? "packed" : "driver")
        .num("qp", p.pic.pic_init_qp + s.slice_qp_delta);
    return VA_STATUS_SUCCESS;
}

} // namespace

// Slices are gathered in out, and setCoded and writeCoded run at the very end, so a slice that
// fails returns before either of them.
VAStatus encodeH264(PictureJob &job)
{
    Picture p{};
    if (!paramsOf(job.sequence, p.seq) || !paramsOf(job.picture, p.pic))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    p.mbW = p.seq.picture_width_in_mbs;
    p.mbH = p.seq.picture_height_in_mbs;
    if (p.mbW == 0 || p.mbH == 0 || p.mbW * 16 > 4096 || p.mbH * 16 > 4096)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    Surface *reconSurface = job.d.surfaces.find(p.pic.CurrPic.picture_id);
    if (!reconSurface)
        reconSurface = &job.target;
    Yuv8 src = job.d.takePicture<uint8_t>();
    readSourcePicture(job.d, job.target, p.mbW * 16, p.mbH * 16, 8, src); // the profiles here are 8-bit
    p.src = &src;
    std::vector<uint8_t> out;
    out.reserve(codedCapacity(job.d, p.pic.coded_buf));
    // Marks slices already coded behind a packed header, so that the second pass does not code
    // them again.
    std::vector<bool> done(job.slices.size(), false);
    auto code = [&](size_t i, const PackedHeader *packed) -> VAStatus {
        VAEncSliceParameterBufferH264 s;
        if (!paramsOf(job.slices[i], s))
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        done[i] = true;
        return codeSlice(job, p, s, packed, out);
    };
    // Packed headers in render order; a slice follows its own packed header.
    for (size_t k = 0; k < job.packed.size(); ++k) {
        const PackedHeader &h = job.packed[k];
        if (h.type != VAEncPackedHeaderSlice) {
            appendPackedHeader(out, *h.data, h.bitLength, h.hasEmulationBytes);
            continue;
        }
        // Slices come out in the order of their headers, not of their index.
        for (size_t i = 0; i < job.slices.size(); ++i)
            if (job.packedBeforeSlice[i] == int(k))
                if (VAStatus st = code(i, &h))
                    return st;
    }
    // Slices without a packed header follow here in render order, behind all packed headers.
    for (size_t i = 0; i < job.slices.size(); ++i)
        if (!done[i])
            if (VAStatus st = code(i, nullptr))
                return st;
    if (job.slices.empty())
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // I_PCM and exact skips decode to the source itself, so src becomes the reconstruction. The
    // move has to wait until now because p.src points at it.
    job.d.setCoded(*reconSurface, std::move(src), Yuv8{});
    job.line.num("bytes", (long long)out.size());
    return writeCoded(job.d, p.pic.coded_buf, out);
}

} // namespace qzsim::va
