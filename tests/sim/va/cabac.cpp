/*
 * Turns binary decisions into arithmetic-coded bits by narrowing an interval that begins at low_
 * and is range_ wide. Each CabacContext supplies an adaptive probability, while bypass and
 * terminating bins need none. Settled leading bits go through putBit() to the writer, and
 * undecided ones are counted in outstanding_ until a later bit resolves them. Contexts must be
 * initialised before their first decision, and start() must run again after a terminating 1 before
 * more bins are coded.
 */
#include "cabac.h"

#include <algorithm>

namespace qzsim::va {
namespace {

// The row is the context state, the column the two bits of range_ below its top bit.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

constexpr uint8_t kNextLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                  13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                  24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                  33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

} // namespace

// The clamped value is split at 63/64: distance from the split becomes the state, the side becomes
// mps. With m = 20, n = -15, qp = 26: 32 - 15 = 17, giving state 46 and mps 0.
void CabacContext::init(int m, int n, int qp)
{
    int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
    if (pre <= 63) {
        state = uint8_t(63 - pre);
        mps = 0;
    } else {
        state = uint8_t(pre - 64);
        mps = 1;
    }
}

// For 154, slope 9 and offset 10 give m = 0 and n = 64, so state 0 and mps 1 at any QP.
void CabacContext::initHevc(int initValue, int qp)
{
    int slope = initValue >> 4, offset = initValue & 15;
    init(slope * 5 - 45, (offset << 3) - 16, qp);
}

void CabacEncoder::start()
{
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    first_ = true;
}

void CabacEncoder::putBit(int b)
{
    // The interval starts below 512, so the first bit is always 0 and is dropped.
    if (first_)
        first_ = false;
    else
        w_.u1(b);
    // Deferred bits are the inverse of the one that resolves them: a 1 with two outstanding writes
    // 1, 0, 0.
    for (; outstanding_ > 0; --outstanding_)
        w_.u1(!b);
}

void CabacEncoder::renorm()
{
    while (range_ < 256) {
        if (low_ < 256) {
            putBit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            putBit(1);
        } else {
            // The interval straddles 512, so the bit is still unknown; it is counted and the
            // middle half is expanded.
            low_ -= 256;
            ++outstanding_;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

void CabacEncoder::decision(CabacContext &c, int bin)
{
    // range_ is 256 to 510 here, so range_ >> 6 is 4 to 7 and the mask yields columns 0 to 3.
    uint32_t lps = kRangeLps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
        low_ += range_;
        range_ = lps;
        // At state 0 a less probable bin swaps which value counts as probable.
        if (c.state == 0)
            c.mps = uint8_t(1 - c.mps);
        c.state = kNextLps[c.state];
    } else if (c.state < 62) {
        ++c.state;
    }
    renorm();
}

void CabacEncoder::bypass(int bin)
{
    // Doubling low_ replaces halving range_, so the thresholds are twice those in renorm() and no
    // renormalisation follows.
    low_ <<= 1;
    if (bin)
        low_ += range_;
    if (low_ >= 1024) {
        putBit(1);
        low_ -= 1024;
    } else if (low_ < 512) {
        putBit(0);
    } else {
        low_ -= 512;
        ++outstanding_;
    }
}

// Sends the highest of the n bits first: value 5 with n = 3 codes 1, 0, 1.
void CabacEncoder::bypassBits(uint32_t value, unsigned n)
{
    while (n-- > 0)
        bypass(int((value >> n) & 1));
}

void CabacEncoder::terminate(int bin)
{
    range_ -= 2;
    if (!bin) {
        renorm();
        return;
    }
    low_ += range_;
    // A range of 2 makes renorm() shift seven times, pushing out the bits that matter before the
    // last three are written.
    range_ = 2;
    renorm();
    // This bit goes through putBit() so that outstanding bits are resolved before the direct write
    // below.
    putBit(int((low_ >> 9) & 1));
    w_.u(2, ((low_ >> 7) & 3) | 1);
}

} // namespace qzsim::va
