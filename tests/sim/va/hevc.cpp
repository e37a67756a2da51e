// HEVC slices: slice data from a minimal CABAC writer. Each coding unit is intra DC with one DC
// coefficient per transform block (the block's mean), or in P slices a skip with merge index 0,
// which copies the reference. The driver keeps the reconstruction before deblocking so that its
// DC predictions match the decoder's; content that is flat per coding block decodes exactly.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cabac.h"
#include "encode.h"
#include "hevc_header.h"

namespace qzsim::va {
namespace {

// Codes one HEVC picture into NAL units and keeps its reconstruction and its source for later P
// pictures. encodeHevc checks the parameters and picks the sample type; codeHevc writes the packed
// non-slice headers, then gives each slice a header and a SliceWriter. The writer descends from
// CTU through the quadtree to coding units, where it copies the reference or predicts, picks a
// coefficient, reconstructs and writes the bins. Slices share the reconstruction and a map from
// CTB to slice that decides which neighbours may be used. Blocks go in decoding order, since later
// predictions read earlier results.
enum SliceType { kB = 0, kP = 1, kI = 2 };

// The contexts the writer uses, one flat list; each element's first context is at its offset.
enum Ctx : int {
    kSaoMerge = 0,
    kSaoType = 1,
    // The writer adds 0, 1 or 2 to this offset, one for each neighbour that is split deeper.
    kSplitCu = 2,
    kTransquantBypass = 5,
    kCuSkip = 6,
    kMergeIdx = 9,
    kPredMode = 10,
    kPartMode = 11,
    kPrevIntraLuma = 12,
    kChromaMode = 13,
    kSplitTransform = 14,
    kCbfLuma = 17,
    kCbfChroma = 19,
    kCuQpDeltaAbs = 23,
    kTransformSkip = 25,
    // 15 luma contexts followed by 3 for chroma; kLastY has the same layout.
    kLastX = 27,
    kLastY = 45,
    // 16 luma contexts followed by 8 for chroma, of which a lone DC coefficient uses 1 and 17.
    kGreater1 = 63,
    kGreater2 = 87,
    kContexts = 93
};

static_assert(kGreater2 + 6 == kContexts, "each element's contexts follow the previous ones");

// Init values in that order, by init type (0: I; 1 and 2: P/B as cabac_init_flag picks).
// clang-format off
constexpr uint8_t kInit[3][kContexts] = {
    {
        153, // sao_merge
        200, // sao_type_idx
        139, 141, 157, // split_cu_flag
        154, // cu_transquant_bypass_flag
        154, 154, 154, // cu_skip_flag
        154, // merge_idx
        154, // pred_mode_flag
        184, // part_mode
        184, // prev_intra_luma_pred_flag
        63, // intra_chroma_pred_mode
        153, 138, 138, // split_transform_flag
        111, 141, // cbf_luma
        94, 138, 182, 154, // cbf_cb/cbf_cr
        154, 154, // cu_qp_delta_abs
        139, 139, // transform_skip_flag
        110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63, // last_sig_coeff_x_prefix
        110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63, // last_sig_coeff_y_prefix
        140, 92, 137, 138, 140, 152, 138, 139, 153, 74, 149, 92,
        139, 107, 122, 152, 140, 179, 166, 182, 140, 227, 122, 197, // coeff_abs_level_greater1_flag
        138, 153, 136, 167, 152, 152, // coeff_abs_level_greater2_flag
    },
    {
        153, // sao_merge
        185, // sao_type_idx
        107, 139, 126, // split_cu_flag
        154, // cu_transquant_bypass_flag
        197, 185, 201, // cu_skip_flag
        122, // merge_idx
        149, // pred_mode_flag
        154, // part_mode
        154, // prev_intra_luma_pred_flag
        152, // intra_chroma_pred_mode
        124, 138, 94, // split_transform_flag
        153, 111, // cbf_luma
        149, 107, 167, 154, // cbf_cb/cbf_cr
        154, 154, // cu_qp_delta_abs
        139, 139, // transform_skip_flag
        125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108, // last_sig_coeff_x_prefix
        125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108, // last_sig_coeff_y_prefix
        154, 196, 196, 167, 154, 152, 167, 182, 182, 134, 149, 136,
        153, 121, 136, 137, 169, 194, 166, 167, 154, 167, 137, 182, // coeff_abs_level_greater1_flag
        107, 167, 91, 122, 107, 167, // coeff_abs_level_greater2_flag
    },
    {
        153, // sao_merge
        160, // sao_type_idx
        107, 139, 126, // split_cu_flag
        154, // cu_transquant_bypass_flag
        197, 185, 201, // cu_skip_flag
        137, // merge_idx
        134, // pred_mode_flag
        154, // part_mode
        183, // prev_intra_luma_pred_flag
        152, // intra_chroma_pred_mode
        224, 167, 122, // split_transform_flag
        153, 111, // cbf_luma
        149, 92, 167, 154, // cbf_cb/cbf_cr
        154, 154, // cu_qp_delta_abs
        139, 139, // transform_skip_flag
        125, 110, 124, 110, 95, 94, 125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93, // last_sig_coeff_x_prefix
        125, 110, 124, 110, 95, 94, 125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93, // last_sig_coeff_y_prefix
        154, 196, 167, 167, 154, 152, 167, 182, 182, 134, 149, 136,
        153, 121, 136, 122, 169, 208, 166, 167, 154, 152, 167, 182, // coeff_abs_level_greater1_flag
        107, 167, 91, 107, 107, 167, // coeff_abs_level_greater2_flag
    },
};
// clang-format on

int chromaQp(int qpPlusOffsets, int depth)
{
    static constexpr uint8_t kMid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    int bdOffset = 6 * (depth - 8);
    // The lower clamp makes the smallest result 0 after bdOffset is added back, which dcResidual
    // needs for its remainder and shift.
    int qpi = std::clamp(qpPlusOffsets, -bdOffset, 57);
    // 35 gives kMid[5] = 33 and 50 gives 44; at 10 bits both then grow by 12, to 45 and 56.
    int qpc = qpi < 30 ? qpi : qpi <= 43 ? kMid[qpi - 30] : qpi - 6;
    return qpc + bdOffset;
}

// The decoder limits values to 16 bits after scaling and after the first transform pass.
// dcResidual must clip at the same two points, or large coefficients would reconstruct
// differently.
int clip16(int64_t v)
{
    return int(std::clamp<int64_t>(v, -32768, 32767));
}

// The constant residual a lone DC coefficient leaves after scaling and inverse transform.
int dcResidual(int c, int qp, int log2, int depth)
{
    static constexpr int kLevelScale[6] = {40, 45, 51, 57, 64, 72};
    // Depth 8 and a 32x32 block (log2 5) give 8. With qp 28 and c 20, scaled is 20 * 16 * 64 << 4
    // = 327680, d is 1280, g is 640, and the result is (40960 + 2048) >> 12 = 10.
    int bdShift = depth + log2 + 10 - 15;
    // qp already includes the bit depth offset and must not be negative. Six steps of it double
    // the scale.
    int64_t scaled = (int64_t(c) * 16 * kLevelScale[qp % 6]) << (qp / 6);
    int d = clip16((scaled + (int64_t(1) << (bdShift - 1))) >> bdShift);
    // The DC basis is 64 at every position in both passes, so one value stands for all samples of
    // the block.
    int g = clip16((int64_t(64) * d + 64) >> 7);
    return int((int64_t(64) * g + (int64_t(1) << (19 - depth))) >> (20 - depth));
}

// The coefficient whose residual is nearest to `want`.
int dcCoefficient(int want, int qp, int log2, int depth)
{
    if (want == 0)
        return 0; // residual(0) is 0: nothing is nearer, and ties go to 0
    auto residual = [&](int c) { return dcResidual(c, qp, log2, depth); };
    // The residual does not fall as c grows, so the search ends at the smallest c that reaches
    // `want`, or at 32767 if none below it does.
    int lo = -32768, hi = 32767;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (residual(mid) < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    int best = lo;
    // The coefficient just below may be nearer. At qp 51, depth 8 and log2 5, c 1 leaves 7: for
    // `want` 3 the search stops at 1, but 0 is off by 3 instead of 4 and wins; for `want` 4 the 1
    // stays.
    for (int c : {lo - 1, lo})
        if (c >= -32768 && std::abs(residual(c) - want) < std::abs(residual(best) - want))
            best = c;
    // A small coefficient can round to the same residual as 0. Taking 0 then gives the same
    // samples without coding a coefficient.
    if (residual(0) == residual(best))
        best = 0;
    return best;
}

// A borrowed view of one plane with rows of `width` samples. The vector must outlive it, and at()
// expects a position inside the plane.
template <typename S>
struct Plane {
    std::vector<S> *px;
    int width, height;
    S &at(int x, int y) { return (*px)[size_t(y) * width + x]; }
};

// A slice's parameters, with its type and first CTU address at hand. `first` also identifies the
// slice in the CTB map.
struct Slice {
    VAEncSliceParameterBufferHEVC p;
    int type;
    unsigned first;
};

// Writes the data of one slice and fills its part of the reconstruction. It keeps references to
// its arguments, so they must outlive it. The writer passed in must already hold the slice header
// and stand on a byte boundary. ref and refSrc are either both null or both of the picture's size.
template <typename S>
class SliceWriter {
public:
    using Picture = Planes420<S>;
    SliceWriter(const VAEncSequenceParameterBufferHEVC &seq, const VAEncPictureParameterBufferHEVC &pic, const Slice &s,
                BitWriter &w, Picture &recon, const Picture &src, const Picture *ref, const Picture *refSrc,
                std::vector<int> &ctbSlice)
        : seq_(seq), pic_(pic), s_(s), w_(w), e_(w), recon_(recon), src_(src), ref_(ref), refSrc_(refSrc),
          ctbSlice_(ctbSlice)
    {
        width_ = seq.pic_width_in_luma_samples;
        height_ = seq.pic_height_in_luma_samples;
        minCb_ = seq.log2_min_luma_coding_block_size_minus3 + 3;
        ctb_ = minCb_ + seq.log2_diff_max_min_luma_coding_block_size;
        minTb_ = seq.log2_min_transform_block_size_minus2 + 2;
        maxTb_ = minTb_ + seq.log2_diff_max_min_transform_block_size;
        // A coding unit is no larger than a transform block, so one transform unit covers it. With
        // 64x64 CTBs and 32x32 transforms this is 5, and a full CTB splits into four.
        cuLog2_ = std::min({ctb_, maxTb_, 5});
        ctbW_ = (width_ + (1 << ctb_) - 1) >> ctb_;
        bitDepth_ = recon.depth;
        // The QP without the bit depth offset; it sets up the contexts and feeds chromaQp. qpY_
        // adds the offset, 12 at 10 bits, for scaling.
        qp_ = pic.pic_init_qp + s.p.slice_qp_delta;
        qpY_ = qp_ + 6 * (bitDepth_ - 8);
        qpCb_ = chromaQp(qp_ + pic.pps_cb_qp_offset + s.p.slice_cb_qp_offset, bitDepth_);
        qpCr_ = chromaQp(qp_ + pic.pps_cr_qp_offset + s.p.slice_cr_qp_offset, bitDepth_);
        // Depths and skip flags are kept per smallest coding block. encodeHevc accepts just
        // multiples of that size, so the shift drops no samples.
        mapW_ = width_ >> minCb_;
        depth_.assign(size_t(mapW_) * (height_ >> minCb_), 0);
        skip_.assign(depth_.size(), 0);
        // cabac_init_flag swaps the two inter tables: P slices take 1 without it and 2 with it, B
        // slices the reverse.
        int initType = s.type == kI   ? 0
                       : s.type == kP ? (s.p.slice_fields.bits.cabac_init_flag ? 2 : 1)
                                      : (s.p.slice_fields.bits.cabac_init_flag ? 1 : 2);
        for (int i = 0; i < kContexts; ++i)
            ctx_[i].initHevc(kInit[initType][i], qp_);
    }

    unsigned skipped = 0, intra = 0;

    void write()
    {
        for (unsigned a = s_.first; a < s_.first + s_.p.num_ctu_in_slice; ++a) {
            // Must come before ctu(), as blocks look up neighbours inside their own CTB through
            // this map too.
            ctbSlice_[a] = int(s_.first);
            ctu(a);
            e_.terminate(a + 1 == s_.first + s_.p.num_ctu_in_slice); // end_of_slice_segment_flag
        }
        w_.alignZero(); // the flush wrote the stop bit
    }

private:
    // Takes a luma position and tells whether it is inside the picture and in a CTB that this
    // slice has begun. It cannot tell which blocks of the current CTB are done; callers ask for
    // positions directly left of or above a block, and those come earlier in coding order.
    bool available(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return false;
        int a = (y >> ctb_) * ctbW_ + (x >> ctb_);
        return ctbSlice_[size_t(a)] == int(s_.first);
    }
    // With minCb_ 3 and mapW_ 10, position (20, 9) is row 1, column 2, so index 12.
    size_t mapAt(int x, int y) const { return size_t(y >> minCb_) * mapW_ + (x >> minCb_); }

    void ctu(unsigned addr)
    {
        int rx = int(addr) % ctbW_, ry = int(addr) / ctbW_;
        int x0 = rx << ctb_, y0 = ry << ctb_;
        const auto &sf = s_.p.slice_fields.bits;
        if (sf.slice_sao_luma_flag || sf.slice_sao_chroma_flag) {
            // A merge flag is present just when that neighbour is available. Sending 0 means the
            // types below have to be sent.
            if (rx > 0 && available(x0 - 1, y0))
                e_.decision(ctx_[kSaoMerge], 0); // sao_merge_left_flag
            if (ry > 0 && available(x0, y0 - 1))
                e_.decision(ctx_[kSaoMerge], 0); // sao_merge_up_flag
            if (sf.slice_sao_luma_flag)
                e_.decision(ctx_[kSaoType], 0); // sao_type_idx_luma: not applied
            // One type covers both Cb and Cr.
            if (sf.slice_sao_chroma_flag)
                e_.decision(ctx_[kSaoType], 0); // sao_type_idx_chroma: not applied
        }
        quadtree(x0, y0, ctb_, 0);
    }

    // Codes the block at (x0, y0) as one unit or as four quarters, in z-order. The leaves lie
    // wholly inside the picture, because a block that crosses its edge is split further and the
    // picture size is a multiple of the smallest block.
    void quadtree(int x0, int y0, int log2, int depth)
    {
        int size = 1 << log2;
        bool split;
        // A flag is sent only where there is a choice. With height 1080, 64x64 CTBs and a smallest
        // block of 8, the CTB at row 1024 has 56 rows left and is split without a flag, and so is
        // its 32x32 block at row 1056, with 24 rows left.
        if (x0 + size <= width_ && y0 + size <= height_ && log2 > minCb_) {
            split = log2 > cuLog2_;
            int inc = (available(x0 - 1, y0) && depth_[mapAt(x0 - 1, y0)] > depth) +
                      (available(x0, y0 - 1) && depth_[mapAt(x0, y0 - 1)] > depth);
            e_.decision(ctx_[kSplitCu + inc], split); // split_cu_flag
        } else {
            split = log2 > minCb_;
        }
        // A block at least as large as a quantization group starts a new one, and the QP delta may
        // be sent again. With 64x64 CTBs and a depth of 1, groups are 32x32.
        if (pic_.pic_fields.bits.cu_qp_delta_enabled_flag && log2 >= ctb_ - pic_.diff_cu_qp_delta_depth)
            qpDeltaCoded_ = false;
        if (split) {
            int half = size / 2;
            for (int i = 0; i < 4; ++i) {
                int x1 = x0 + (i & 1) * half, y1 = y0 + (i >> 1) * half;
                // Quarters that begin outside the picture are not coded; the decoder leaves them
                // out too.
                if (x1 < width_ && y1 < height_)
                    quadtree(x1, y1, log2 - 1, depth + 1);
            }
            return;
        }
        codingUnit(x0, y0, log2, depth);
    }

    // Stores what later blocks need to choose contexts for split_cu_flag and cu_skip_flag.
    void mark(int x0, int y0, int size, int depth, bool skip)
    {
        for (int y = y0; y < y0 + size; y += 1 << minCb_)
            for (int x = x0; x < x0 + size; x += 1 << minCb_) {
                depth_[mapAt(x, y)] = uint8_t(depth);
                skip_[mapAt(x, y)] = skip;
            }
    }

    // Compares the source with the source of the reference, not with its reconstruction. Content
    // that DC coding only approximated would differ from the reconstruction in every picture and
    // could not be skipped though it had not changed.
    bool sameAsReference(int x0, int y0, int size) const
    {
        if (!ref_ || !refSrc_)
            return false;
        for (int y = y0; y < y0 + size; ++y)
            if (std::memcmp(&src_.y[size_t(y) * width_ + x0], &refSrc_->y[size_t(y) * width_ + x0], size * kSample))
                return false;
        int cw = width_ / 2;
        for (int y = y0 / 2; y < (y0 + size) / 2; ++y) {
            size_t at = size_t(y) * cw + x0 / 2;
            if (std::memcmp(&src_.u[at], &refSrc_->u[at], size / 2 * kSample) ||
                std::memcmp(&src_.v[at], &refSrc_->v[at], size / 2 * kSample))
                return false;
        }
        return true;
    }

    // Gives the reconstruction the samples a decoder gets from zero motion, so that later intra
    // blocks predict from the right neighbours.
    void copyFromReference(int x0, int y0, int size)
    {
        for (int y = y0; y < y0 + size; ++y)
            std::memcpy(&recon_.y[size_t(y) * width_ + x0], &ref_->y[size_t(y) * width_ + x0], size * kSample);
        int cw = width_ / 2;
        for (int y = y0 / 2; y < (y0 + size) / 2; ++y) {
            size_t at = size_t(y) * cw + x0 / 2;
            std::memcpy(&recon_.u[at], &ref_->u[at], size / 2 * kSample);
            std::memcpy(&recon_.v[at], &ref_->v[at], size / 2 * kSample);
        }
    }

    // Writes one coding unit as a skip or as intra DC. Both ways update the depth and skip maps
    // and the reconstruction.
    void codingUnit(int x0, int y0, int log2, int depth)
    {
        int size = 1 << log2;
        if (pic_.pic_fields.bits.transquant_bypass_enabled_flag)
            e_.decision(ctx_[kTransquantBypass], 0); // cu_transquant_bypass_flag
        bool skip = s_.type == kP && sameAsReference(x0, y0, size);
        if (s_.type != kI) {
            int inc = (available(x0 - 1, y0) && skip_[mapAt(x0 - 1, y0)]) +
                      (available(x0, y0 - 1) && skip_[mapAt(x0, y0 - 1)]);
            e_.decision(ctx_[kCuSkip + inc], skip); // cu_skip_flag
        }
        mark(x0, y0, size, depth, skip);
        if (skip) {
            // With a single merge candidate there is nothing to choose, and the index is not in
            // the stream.
            if (s_.p.max_num_merge_cand > 1)
                e_.decision(ctx_[kMergeIdx], 0); // merge_idx 0: zero motion from reference 0
            copyFromReference(x0, y0, size);
            ++skipped;
            return;
        }
        ++intra;
        if (s_.type != kI)
            e_.decision(ctx_[kPredMode], 1); // pred_mode_flag: intra
        // The partition is sent for intra units of the smallest size alone; larger ones cannot be
        // split into four predictions.
        if (log2 == minCb_)
            e_.decision(ctx_[kPartMode], 1); // part_mode: 2Nx2N
        // Both neighbours give DC as candidate (intra DC, skipped or unavailable): DC is mpm 1.
        e_.decision(ctx_[kPrevIntraLuma], 1); // prev_intra_luma_pred_flag
        // Index 0 would be planar. Index 1 is sent as the two bins 1 0.
        e_.bypass(1);                         // mpm_idx = 1
        e_.bypass(0);
        e_.decision(ctx_[kChromaMode], 0); // intra_chroma_pred_mode: as luma
        transformUnit(x0, y0, log2);
    }

    // DC prediction from the reconstruction (with the luma edge filter below 32x32), then the
    // coefficient that brings the block nearest to the source mean; the block is reconstructed.
    int predictAndCode(Plane<S> rec, const std::vector<S> &srcPlane, int x0, int y0, int log2, bool luma, int qp)
    {
        // At most 32, the size of the neighbour arrays, since cuLog2_ is capped at 5.
        int n = 1 << log2;
        int scale = luma ? 1 : 2; // availability is judged in luma positions
        bool haveLeft = available((x0 - 1) * scale, y0 * scale), haveTop = available(x0 * scale, (y0 - 1) * scale);
        std::array<int, 32> top{}, left{};
        if (haveTop)
            std::copy_n(&rec.at(x0, y0 - 1), n, top.begin());
        if (haveLeft)
            for (int i = 0; i < n; ++i)
                left[size_t(i)] = rec.at(x0 - 1, y0 + i);
        // With no neighbour at all, half the sample range is used: 128 at 8 bits, 512 at 10.
        if (!haveLeft && !haveTop) {
            top.fill(1 << (bitDepth_ - 1));
            left.fill(1 << (bitDepth_ - 1));
        } else if (!haveLeft) {
            // Missing neighbours take the nearest available sample in the order up the left side
            // and then along the top, so a missing left column repeats the first top sample, and a
            // missing top row the first left one.
            left.fill(top[0]);
        } else if (!haveTop) {
            top.fill(left[0]);
        }
        // Starting at n rounds the mean. For n 8 with 100 along the top and 50 down the left, dc
        // is (8 + 800 + 400) >> 4 = 75. Filtered luma edges then become 81 in the first row, 69 in
        // the first column and 75 in the corner.
        int sum = n;
        for (int i = 0; i < n; ++i)
            sum += top[size_t(i)] + left[size_t(i)];
        int dc = sum >> (log2 + 1);
        // DC everywhere; below 32x32 luma also filters its first row and column towards the edges.
        bool edges = luma && n < 32;
        auto pred = [&](int x, int y) {
            if (!edges || (x && y))
                return dc;
            if (!x && !y)
                return (left[0] + 2 * dc + top[0] + 2) >> 2;
            return x ? (top[size_t(x)] + 3 * dc + 2) >> 2 : (left[size_t(y)] + 3 * dc + 2) >> 2;
        };
        int64_t srcSum = 0, predSum = int64_t(dc) * n * n;
        for (int y = 0; y < n; ++y) {
            const S *row = &srcPlane[size_t(y0 + y) * rec.width + x0];
            unsigned rowSum = 0; // at most 32 samples of 10 bits
            for (int x = 0; x < n; ++x)
                rowSum += row[x];
            srcSum += rowSum;
        }
        // predSum assumed dc everywhere, so the edge differences are added. The corner belongs to
        // both the row and the column and is counted once.
        if (edges)
            for (int i = 0; i < n; ++i) {
                predSum += pred(i, 0) - dc;
                if (i)
                    predSum += pred(0, i) - dc;
            }
        int area = n * n;
        // The mean difference rounded to nearest, halves away from zero. In an 8x8 block a total
        // of -40 gives (-40 - 32) / 64 = -1, and -20 gives 0.
        int want = int((srcSum - predSum + (srcSum >= predSum ? area / 2 : -area / 2)) / area);
        int c = dcCoefficient(want, qp, log2, bitDepth_);
        int r = dcResidual(c, qp, log2, bitDepth_);
        int maxSample = (1 << bitDepth_) - 1;
        // Clamped to the sample range as in the decoder; an unclamped sum would spoil the next
        // predictions.
        auto value = [&](int p) { return S(std::clamp(p + r, 0, maxSample)); };
        const S flat = value(dc);
        // The block is written even when c is 0, as its prediction alone is then the result. Edge
        // samples overwrite the flat fill.
        for (int y = 0; y < n; ++y) {
            S *row = &rec.at(x0, y0 + y);
            std::fill_n(row, n, flat);
            if (edges && y == 0)
                for (int x = 0; x < n; ++x)
                    row[x] = value(pred(x, 0));
            else if (edges)
                row[0] = value(pred(0, y));
        }
        return c;
    }

    // All three planes are predicted and reconstructed before the first bin goes out, because the
    // cbf flags come first and depend on every coefficient.
    void transformUnit(int x0, int y0, int log2)
    {
        Plane<S> y{&recon_.y, width_, height_}, u{&recon_.u, width_ / 2, height_ / 2},
            v{&recon_.v, width_ / 2, height_ / 2};
        int cy = predictAndCode(y, src_.y, x0, y0, log2, true, qpY_);
        int cu = predictAndCode(u, src_.u, x0 / 2, y0 / 2, log2 - 1, false, qpCb_);
        int cv = predictAndCode(v, src_.v, x0 / 2, y0 / 2, log2 - 1, false, qpCr_);
        // The flag is absent when the block cannot be split. A 32x32 block uses the first context,
        // 8x8 the third.
        if (log2 <= maxTb_ && log2 > minTb_ && seq_.max_transform_hierarchy_depth_intra > 0)
            e_.decision(ctx_[kSplitTransform + 5 - log2], 0); // split_transform_flag
        e_.decision(ctx_[kCbfChroma], cu != 0);               // cbf_cb
        e_.decision(ctx_[kCbfChroma], cv != 0);               // cbf_cr
        // The second context is the one for the root of the transform tree, the only level used
        // here.
        e_.decision(ctx_[kCbfLuma + 1], cy != 0);             // cbf_luma
        // Without coefficients neither a QP delta nor residual data may follow.
        if (!cy && !cu && !cv)
            return;
        // Sent once per quantization group, with the first unit that has coefficients. A delta of
        // 0 keeps the slice QP, on which qpY_, qpCb_ and qpCr_ rest.
        if (pic_.pic_fields.bits.cu_qp_delta_enabled_flag && !qpDeltaCoded_) {
            e_.decision(ctx_[kCuQpDeltaAbs], 0); // cu_qp_delta_abs
            qpDeltaCoded_ = true;
        }
        if (cy)
            residual(cy, log2, false);
        if (cu)
            residual(cu, log2 - 1, true);
        if (cv)
            residual(cv, log2 - 1, true);
    }

    // residual_coding of a block whose only coefficient is the DC.
    void residual(int c, int log2, bool chroma)
    {
        // Luma blocks are at least 8x8, so this concerns the 4x4 chroma blocks of 8x8 units.
        if (pic_.pic_fields.bits.transform_skip_enabled_flag && log2 <= 2)
            e_.decision(ctx_[kTransformSkip + chroma], 0); // transform_skip_flag
        // Luma contexts are grouped by size: log2 3 starts at 3, 4 at 6 and 5 at 10.
        int lastCtx = chroma ? 15 : 3 * (log2 - 2) + ((log2 - 1) >> 2);
        // Both prefixes are 0, so the last coefficient is at (0, 0). That position is nonzero by
        // definition, and no significance flags follow.
        e_.decision(ctx_[kLastX + lastCtx], 0); // last_sig_coeff_x_prefix
        e_.decision(ctx_[kLastY + lastCtx], 0); // last_sig_coeff_y_prefix
        int level = std::abs(c);
        // Level 1 sends 0, level 2 sends 1 0, and from level 3 on the bins 1 1 are followed by the
        // rest, which is 0 for level 3.
        e_.decision(ctx_[kGreater1 + (chroma ? 17 : 1)], level > 1); // coeff_abs_level_greater1_flag
        if (level > 1)
            e_.decision(ctx_[kGreater2 + (chroma ? 4 : 0)], level > 2); // coeff_abs_level_greater2_flag
        e_.bypass(c < 0);                                               // coeff_sign_flag
        if (level > 2)
            remaining(unsigned(level - 3)); // coeff_abs_level_remaining
    }

    // Rice parameter 0: a unary prefix up to 4, then first-order Exp-Golomb.
    void remaining(unsigned v)
    {
        if (v < 4) {
            for (unsigned i = 0; i < v; ++i)
                e_.bypass(1);
            e_.bypass(0);
            return;
        }
        for (int i = 0; i < 4; ++i)
            e_.bypass(1);
        // For v 9 the rest is 5: a 1 takes off 2 and leaves 3 with k 2, a 0 ends the prefix, and 3
        // follows in two bits. The whole is 1111 1 0 11.
        unsigned rest = v - 4, k = 1;
        while (rest >= (1u << k)) {
            e_.bypass(1);
            rest -= 1u << k;
            ++k;
        }
        e_.bypass(0);
        e_.bypassBits(rest, k);
    }

    const VAEncSequenceParameterBufferHEVC &seq_;
    const VAEncPictureParameterBufferHEVC &pic_;
    const Slice &s_;
    BitWriter &w_;
    CabacEncoder e_;
    CabacContext ctx_[kContexts];
    Picture &recon_;
    const Picture &src_;
    const Picture *ref_;
    const Picture *refSrc_;
    // Per CTB, the first address of the slice that coded it, or -1 while it is uncoded. The
    // writers of one picture share it.
    std::vector<int> &ctbSlice_;
    static constexpr size_t kSample = sizeof(S);
    int width_, height_, minCb_, ctb_, minTb_, maxTb_, cuLog2_, ctbW_, bitDepth_, qp_, qpY_, qpCb_, qpCr_, mapW_;
    // Both start at 0 for each slice; available() keeps positions of other slices from being
    // looked up.
    std::vector<uint8_t> depth_, skip_;
    // Whether the current quantization group has had its delta; quadtree() clears it.
    bool qpDeltaCoded_ = false;
};

// The picture at one sample size (8-bit pictures in bytes).
template <typename S>
VAStatus codeHevc(PictureJob &job, const VAEncSequenceParameterBufferHEVC &seq,
                  const VAEncPictureParameterBufferHEVC &pic, int w, int h, int ctb, int depth)
{
    Surface *reconSurface = job.d.surfaces.find(pic.decoded_curr_pic.picture_id);
    if (!reconSurface)
        reconSurface = &job.target;
    Planes420<S> src = job.d.takePicture<S>();
    readSourcePicture(job.d, job.target, w, h, depth, src);
    // Unlike I_PCM, DC coding loses detail, so the reconstruction needs a picture of its own
    // beside the source.
    Planes420<S> recon = job.d.takePicture<S>();
    recon.resize(w, h, depth);
    int ctbW = (w + (1 << ctb) - 1) >> ctb, ctbH = (h + (1 << ctb) - 1) >> ctb;
    std::vector<int> ctbSlice(size_t(ctbW) * ctbH, -1);
    std::vector<uint8_t> out;
    out.reserve(codedCapacity(job.d, pic.coded_buf));
    // Parameter sets and other non-slice headers all go out ahead of the first slice, wherever
    // they were rendered.
    for (size_t k = 0; k < job.packed.size(); ++k)
        if (job.packed[k].type != VAEncPackedHeaderSlice)
            appendPackedHeader(out, *job.packed[k].data, job.packed[k].bitLength, job.packed[k].hasEmulationBytes);
    if (job.slices.empty())
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < job.slices.size(); ++i) {
        Slice s{};
        if (!paramsOf(job.slices[i], s.p))
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        s.type = s.p.slice_type;
        s.first = s.p.slice_segment_address;
        // The sum is taken in 64 bits, so a large address cannot wrap past the check.
        if (s.type > kI || s.first + uint64_t(s.p.num_ctu_in_slice) > ctbSlice.size() || !s.p.num_ctu_in_slice)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        int k = job.packedBeforeSlice[i];
        BitWriter bw;
        if (k >= 0) {
            const PackedHeader &ph = job.packed[size_t(k)];
            // Slice data starts on a byte boundary and SliceWriter does not align, so a packed
            // header has to end on one.
            if (!loadPackedSliceHeader(bw, *ph.data, ph.bitLength, ph.hasEmulationBytes) || !bw.aligned())
                return VA_STATUS_ERROR_INVALID_PARAMETER;
        } else {
            // The order-count length and the parameter-set switches come from the packed SPS/PPS.
            HevcParameterSets ps;
            if (!parseHevcParameterSets(job.context.hevcSps, job.context.hevcPps, ps))
                return VA_STATUS_ERROR_INVALID_PARAMETER;
            writeHevcSliceHeader(bw, ps, pic, s.p);
        }
        const Planes420<S> *ref = nullptr, *refSrc = nullptr;
        if (s.type == kP && s.p.ref_pic_list0[0].picture_id != VA_INVALID_SURFACE)
            if (Surface *rs = job.d.surfaces.find(s.p.ref_pic_list0[0].picture_id)) {
                const CodedPictures<S> &c = rs->coded<S>();
                // Skipping needs both pictures: the source to compare with and the reconstruction
                // to copy. If either does not fit, both pointers stay null and the slice is all
                // intra.
                if (c.recon.width == w && c.recon.height == h && c.codedSource.width == w) {
                    ref = &c.recon;
                    refSrc = &c.codedSource;
                }
            }
        SliceWriter<S> sw(seq, pic, s, bw, recon, src, ref, refSrc, ctbSlice);
        sw.write();
        appendNal(out, bw.data());
        TraceLine line(job.d.trace, "slice");
        line.num("type", s.type)
            .num("first_ctu", s.first)
            .num("ctus", s.p.num_ctu_in_slice)
            .num("skipped", sw.skipped)
            .num("intra", sw.intra)
            .str("header", k >= 0 ? "packed" : "driver")
            .num("qp", 26 + (pic.pic_init_qp - 26) + s.p.slice_qp_delta);
    }
    // Done after the last slice, which still reads both pictures. The reconstruction serves as the
    // reference, the source as what later P slices compare with.
    job.d.setCoded(*reconSurface, std::move(recon), std::move(src));
    job.line.num("bytes", (long long)out.size());
    return writeCoded(job.d, pic.coded_buf, out);
}

} // namespace

// Checks the parameters before any sample is read. Values outside the accepted ranges are invalid
// parameters, while streams that would need other syntax are reported as unimplemented.
VAStatus encodeHevc(PictureJob &job)
{
    VAEncSequenceParameterBufferHEVC seq;
    VAEncPictureParameterBufferHEVC pic;
    if (!paramsOf(job.sequence, seq) || !paramsOf(job.picture, pic))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const auto &sf = seq.seq_fields.bits;
    int w = seq.pic_width_in_luma_samples, h = seq.pic_height_in_luma_samples;
    int minCb = seq.log2_min_luma_coding_block_size_minus3 + 3;
    int ctb = minCb + seq.log2_diff_max_min_luma_coding_block_size;
    // At least the smallest coding block, or a unit would need several transform blocks, and at
    // most 32x32.
    int maxTb = seq.log2_min_transform_block_size_minus2 + 2 + seq.log2_diff_max_min_transform_block_size;
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || w % (1 << minCb) || h % (1 << minCb) || ctb < 4 || ctb > 6 ||
        maxTb < minCb || maxTb > 5)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // What the minimal writer does not code.
    int depth = 8 + sf.bit_depth_luma_minus8;
    // Tiles and wavefronts would change the CTU order or restart the coder within a slice, which
    // SliceWriter::write does not do. Chroma has to be 4:2:0 at luma's bit depth, because one
    // depth and halved plane sizes are used throughout.
    if (sf.chroma_format_idc != 1 || sf.bit_depth_chroma_minus8 != sf.bit_depth_luma_minus8 || depth > 10 ||
        sf.pcm_enabled_flag || pic.pic_fields.bits.tiles_enabled_flag ||
        pic.pic_fields.bits.entropy_coding_sync_enabled_flag)
        return VA_STATUS_ERROR_UNIMPLEMENTED;
    if (depth == 8)
        return codeHevc<uint8_t>(job, seq, pic, w, h, ctb, depth);
    // Depths 9 and 10 share the 16-bit sample type.
    return codeHevc<uint16_t>(job, seq, pic, w, h, ctb, depth);
}

} // namespace qzsim::va
