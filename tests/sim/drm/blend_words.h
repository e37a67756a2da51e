// The blend operand of the composite operation: which X Render operator each word selects, for
// each kind of mask and for 16-bit destinations (whose words differ for operators that read the
// destination's alpha). Written out as the words themselves, not computed: a wrong encoder on the
// library side then cannot be mirrored here.
#pragma once

#include <cstdint>

namespace qzsim::drm {

enum class MaskKind : uint8_t { None, Alpha, Component };

struct BlendWord {
    uint32_t word;
    MaskKind mask;
    bool dst16;
    uint8_t op; // X Render operator (pixman's numbering)
};

// Operators 0..12 for every (16-bit destination, mask kind). The disjoint and conjoint Clear, Src
// and Dst (16..18, 32..34) and every other operator share the words of Clear, Src and Dst.
constexpr BlendWord kBlendWords[] = {
    // 32-bit destination, no mask
    {0x006001, MaskKind::None, false, 0},
    {0x006021, MaskKind::None, false, 1},
    {0x006201, MaskKind::None, false, 2},
    {0x006A21, MaskKind::None, false, 3},
    {0x0062A1, MaskKind::None, false, 4},
    {0x006081, MaskKind::None, false, 5},
    {0x006801, MaskKind::None, false, 6},
    {0x0060A1, MaskKind::None, false, 7},
    {0x006A01, MaskKind::None, false, 8},
    {0x006A81, MaskKind::None, false, 9},
    {0x0068A1, MaskKind::None, false, 10},
    {0x006AA1, MaskKind::None, false, 11},
    {0x006221, MaskKind::None, false, 12},
    // 32-bit destination, mask
    {0x600001, MaskKind::Alpha, false, 0},
    {0x600021, MaskKind::Alpha, false, 1},
    {0x600201, MaskKind::Alpha, false, 2},
    {0x604A21, MaskKind::Alpha, false, 3},
    {0x6022A1, MaskKind::Alpha, false, 4},
    {0x602081, MaskKind::Alpha, false, 5},
    {0x604801, MaskKind::Alpha, false, 6},
    {0x6020A1, MaskKind::Alpha, false, 7},
    {0x604A01, MaskKind::Alpha, false, 8},
    {0xE02A81, MaskKind::Alpha, false, 9},
    {0xE028A1, MaskKind::Alpha, false, 10},
    {0xE02AA1, MaskKind::Alpha, false, 11},
    {0x600221, MaskKind::Alpha, false, 12},
    // 32-bit destination, component-alpha mask
    {0x608001, MaskKind::Component, false, 0},
    {0x608021, MaskKind::Component, false, 1},
    {0x608201, MaskKind::Component, false, 2},
    {0xE08621, MaskKind::Component, false, 3},
    {0x60A2A1, MaskKind::Component, false, 4},
    {0x60A081, MaskKind::Component, false, 5},
    {0xE08401, MaskKind::Component, false, 6},
    {0x60A0A1, MaskKind::Component, false, 7},
    {0xE08601, MaskKind::Component, false, 8},
    {0xE0A681, MaskKind::Component, false, 9},
    {0xE0A4A1, MaskKind::Component, false, 10},
    {0xE0A6A1, MaskKind::Component, false, 11},
    {0x608221, MaskKind::Component, false, 12},
    // 16-bit destination, no mask (OverReverse = Dst, In = Src, Out = Clear there)
    {0x006001, MaskKind::None, true, 0},
    {0x006021, MaskKind::None, true, 1},
    {0x006201, MaskKind::None, true, 2},
    {0x006A21, MaskKind::None, true, 3},
    {0x006801, MaskKind::None, true, 6},
    {0x006A01, MaskKind::None, true, 8},
    {0x006A81, MaskKind::None, true, 9},
    {0x0068A1, MaskKind::None, true, 10},
    {0x006AA1, MaskKind::None, true, 11},
    {0x006221, MaskKind::None, true, 12},
    // 16-bit destination, mask
    {0x600001, MaskKind::Alpha, true, 0},
    {0x600021, MaskKind::Alpha, true, 1},
    {0x600201, MaskKind::Alpha, true, 2},
    {0x604A21, MaskKind::Alpha, true, 3},
    {0x604801, MaskKind::Alpha, true, 6},
    {0x604A01, MaskKind::Alpha, true, 8},
    {0xE00A21, MaskKind::Alpha, true, 9},
    {0xE00801, MaskKind::Alpha, true, 10},
    {0xE00A01, MaskKind::Alpha, true, 11},
    {0x600221, MaskKind::Alpha, true, 12},
    // 16-bit destination, component-alpha mask (Atop = Over, AtopReverse = InReverse, Xor = OutReverse)
    {0x608001, MaskKind::Component, true, 0},
    {0x608021, MaskKind::Component, true, 1},
    {0x608201, MaskKind::Component, true, 2},
    {0xE08621, MaskKind::Component, true, 3},
    {0xE08401, MaskKind::Component, true, 6},
    {0xE08601, MaskKind::Component, true, 8},
    {0x608221, MaskKind::Component, true, 12},
};

} // namespace qzsim::drm
