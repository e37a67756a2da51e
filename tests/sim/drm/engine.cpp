/*
 * Turns a command stream into drawing in two phases. prepareStream walks the words, collects
 * register writes, decodes each operation against them, and resolves its rectangles to CPU memory
 * through the file's GPU mappings and the submit's buffer list; it hands over a Work only when the
 * entire stream passed. runStream later executes that Work, either bitwise for raster operations
 * and fills or through pixman for composites, and traces each operation. Registers live for one
 * block, up to its end word. A resolved operation holds raw CPU addresses, so the buffers must
 * stay mapped until runStream has finished.
 */
#include "engine.h"

#include "blend_words.h"
#include "tiling.h"

#include <pixman.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qzsim::drm {

namespace {

// Register indexes (byte offsets) the operations read.
enum Reg : uint32_t {
    Selector = 0x004,
    DstConfig = 0x00c,
    MaskAddrWord = 0x010,
    MaskConfig = 0x014,
    MaskPos = 0x018,
    Colour = 0x020,
    SrcConfig = 0x030,
    ConstSrc = 0x034,
    PlaneMask = 0x054,
    SrcAddr = 0x070,
    DstAddr = 0x074,
    MaskAddr = 0x078,
    DstTileStatus = 0x400,
    SrcTileStatus = 0x420,
    MaskTileStatus = 0x480,
};
// The top byte tells the kinds of word apart and the low bits carry the register or opcode:
// 0x4000000c announces a value for DstConfig, 0x8200001c a blit with its operands. The end word
// must match in full.
constexpr uint32_t kRegWrite = 0x40000000, kOperation = 0x82000000, kEnd = 0x81000000;
constexpr uint32_t kBlit = 0x1c, kFill = 0x54, kComposite = 0x39;

enum class Kind { Blit, RopFill, Fill, Composite };

// Filled in two steps: the decoder sets the address, layout and position, then Checker::resolve
// sets origin, handle and offset. Nothing may touch pixels before the second step.
struct Surface {
    uint64_t addr = 0;
    uint32_t pitch = 0;
    // The format code has meaning only together with the bytes per pixel: code 0 is a8r8g8b8 at 4
    // bytes but r5g6b5 at 2.
    unsigned cpp = 4, fmt = 0;
    bool tiled = false;
    unsigned x = 0, y = 0;
    uint8_t *origin = nullptr; // CPU address of `addr`
    uint32_t handle = 0;
    uint64_t offset = 0; // from the start of its mapping
};

struct Op {
    Kind kind;
    uint32_t selector = 0;
    Surface dst, src, mask;
    bool srcBuffer = false, hasMask = false;
    MaskKind maskKind = MaskKind::None;
    uint32_t constant = 0, colour = 0, planeMask = 0, blend = 0;
    uint8_t rop = 0, pixop = 0;
    unsigned w = 0, h = 0;
    uint64_t dstTs = 0, srcTs = 0, maskTs = 0; // tile-status addresses of the block
};

} // namespace

struct Work {
    std::vector<Op> ops;
};

namespace {

// The format code indexes the name and pixman tables alike, so they must keep the same order, and
// validFormat's limits must follow their lengths.
constexpr const char *kFormats32[] = {"a8r8g8b8", "x8r8g8b8", "a8b8g8r8", "x8b8g8r8", "b8g8r8a8", "b8g8r8x8"};
constexpr pixman_format_code_t kPixman32[] = {PIXMAN_a8r8g8b8, PIXMAN_x8r8g8b8, PIXMAN_a8b8g8r8,
                                              PIXMAN_x8b8g8r8, PIXMAN_b8g8r8a8, PIXMAN_b8g8r8x8};
constexpr const char *kFormats16[] = {"r5g6b5", "b5g6r5", "a4r4g4b4", "a1r5g5b5"};
constexpr pixman_format_code_t kPixman16[] = {PIXMAN_r5g6b5, PIXMAN_b5g6r5, PIXMAN_a4r4g4b4, PIXMAN_a1r5g5b5};
// Indexed by the operator number, which runComposite also casts straight to pixman_op_t, so the
// order must be pixman's: 3 is Over, 12 is Add.
constexpr const char *kOperators[] = {"Clear", "Src",        "Dst",  "Over",        "OverReverse", "In", "InReverse",
                                      "Out",   "OutReverse", "Atop", "AtopReverse", "Xor",         "Add"};

bool validFormat(unsigned cpp, unsigned fmt)
{
    return cpp == 4 ? fmt < 6 : cpp == 2 ? fmt < 4 : fmt == 0;
}

const char *formatName(unsigned cpp, unsigned fmt)
{
    return cpp == 4 ? kFormats32[fmt] : cpp == 2 ? kFormats16[fmt] : "a8";
}

pixman_format_code_t pixmanFormat(unsigned cpp, unsigned fmt)
{
    return cpp == 4 ? kPixman32[fmt] : cpp == 2 ? kPixman16[fmt] : PIXMAN_a8;
}

// size code | format | tile code -> bytes per pixel, format, tiling; false for an unknown code.
bool decodeConfig(uint32_t cfg, unsigned sizeShift, Surface &s)
{
    // Size code 3 has no pixel size; its 0 makes the return value false. For example, 0xe8 with a
    // shift of 3 gives size code 1 and format 0, a linear r5g6b5 surface, while 0xa0 gives a tiled
    // a8r8g8b8 one.
    static constexpr unsigned kCpp[] = {4, 2, 1, 0};
    s.cpp = kCpp[(cfg >> sizeShift) & 3];
    s.fmt = cfg & 7;
    uint32_t tile = cfg & 0xe0;
    s.tiled = tile == 0xa0;
    return s.cpp && (tile == 0xa0 || tile == 0xe0);
}

void decodeAddress(uint32_t addrWord, uint32_t addrReg, Surface &s)
{
    // Address bits 24 to 39 come from the word and bits 8 to 23 from the register, so a surface
    // starts on a multiple of 256; its pitch is one too. Word 0x00100001 with register 0x2000
    // gives address 0x1200000 and pitch 4096.
    s.addr = uint64_t(addrWord & 0xffff) << 24 | uint64_t(addrReg & 0xffff) << 8;
    s.pitch = (addrWord >> 16) << 8;
}

void decodePos(uint32_t word, unsigned &x, unsigned &y)
{
    x = word & 0x7fff;
    y = word >> 16;
}

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

class Checker {
public:
    Checker(const OpenFile &f, const std::vector<ListedBo> &list) : f_(f), list_(list) {}

    // Finds the memory of every pixel a w x h rectangle of the surface covers; EFAULT when any lies
    // outside one GPU mapping of a listed buffer (or a destination is not listed for writing).
    int resolve(Surface &s, uint64_t ts, unsigned w, unsigned h, bool write, const char *role)
    {
        auto where = [&] {
            return std::string(role) + " at " + hex(s.addr) + " pitch " + std::to_string(s.pitch) + " (" +
                   std::to_string(s.x) + "," + std::to_string(s.y) + ") " + std::to_string(w) + "x" + std::to_string(h);
        };
        // A tiled surface is stored in whole tiles, so the right edge is rounded up to a tile
        // before it is compared with the pitch.
        unsigned right = s.tiled ? (s.x + w + tiling::kTile - 1) / tiling::kTile * tiling::kTile : s.x + w;
        if (uint64_t(right) * s.cpp > s.pitch)
            return fail(where() + ": wider than its pitch");
        // The span runs from the first pixel to the end of the last one. A linear surface with
        // pitch 4096 and 4 bytes per pixel, at (10,2) and 5x3 large, covers offsets 8232 to 16444,
        // the end excluded. The height must not be 0, since h - 1 would wrap.
        uint64_t begin = s.addr + (s.tiled ? tiling::rowsBegin(s.y, s.pitch, true)
                                           : uint64_t(s.y) * s.pitch + uint64_t(s.x) * s.cpp);
        uint64_t end = s.addr + (s.tiled ? tiling::rowsEnd(s.y, h, s.pitch, true)
                                         : uint64_t(s.y + h - 1) * s.pitch + uint64_t(s.x + w) * s.cpp);
        // upper_bound finds the first mapping that starts after begin, so the one before it is the
        // last that starts at or below begin. If the result is the front of the map, there is
        // none.
        auto it = f_.va.upper_bound(begin);
        if (it == f_.va.begin())
            return fail(where() + ": not in any GPU mapping");
        --it;
        if (begin < it->first || end > it->first + it->second.size)
            return fail(where() + ": not in any GPU mapping");
        // Matches by buffer object, not by handle. If the list names a buffer twice, the last
        // entry decides whether it may be written.
        const ListedBo *listed = nullptr;
        for (const auto &l : list_)
            if (l.bo == it->second.bo)
                listed = &l;
        if (!listed)
            return fail(where() + ": its buffer (handle " + std::to_string(it->second.handle) +
                        ") is not in the submit's list");
        if (write && !listed->write)
            return fail(where() + ": its buffer (handle " + std::to_string(it->second.handle) +
                        ") is listed read-only");
        uint8_t *mem = it->second.bo->memory();
        if (!mem)
            return fail(where() + ": buffer memory cannot be mapped");
        // A tiled surface names its buffer's tile-status area (where the metadata puts it), a
        // linear one none.
        uint64_t metaOffset = (it->second.bo->meta.word & 0xffffffffu) * 256;
        // The low half of the metadata word gives the area's offset in units of 256 bytes: 0x20
        // means 8192 bytes past the start of the mapping. Offset 0 means there is none, and the
        // address must then be 0 even for a tiled surface.
        uint64_t wantTs = s.tiled && metaOffset ? it->first + metaOffset : 0;
        if (ts != wantTs)
            return fail(where() + ": tile-status address " + hex(ts) + ", its buffer's is " + hex(wantTs));
        s.handle = it->second.handle;
        s.offset = s.addr - it->first;
        // The check covered the touched bytes, not s.addr itself, which may lie below the mapping.
        // The difference then wraps, and the sum in uintptr_t still leads to the right pixel once
        // its offset is added.
        s.origin = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(mem) + (s.addr - it->first));
        return 0;
    }

private:
    static int fail(const std::string &what)
    {
        fault(what);
        return EFAULT;
    }
    const OpenFile &f_;
    const std::vector<ListedBo> &list_;
};

// Holds the registers of the current block and turns an operation's operands into an Op. On
// failure the reason stays in error for prepareStream to print.
struct Decoder {
    std::array<uint32_t, 0x500 / 4> regs{};
    std::string error;

    uint32_t reg(uint32_t r) const { return regs[r / 4]; }

    int bad(std::string why)
    {
        error = std::move(why);
        return EINVAL;
    }

    // Tile-status words: compressed surfaces are not supported by this engine.
    int checkTileStatus()
    {
        for (uint32_t r : {DstTileStatus, SrcTileStatus, MaskTileStatus})
            if (reg(r) & 0x80000000u)
                return bad("compressed surface (tile-status word " + hex(r) + ")");
        return 0;
    }

    // The address spans two registers. With 0x01 in the first and 0x80000000 in the second it is
    // 0x180000000.
    uint64_t tileStatus(uint32_t r) const { return uint64_t(reg(r) & 0xff) << 32 | reg(r + 4); }

    int decode(uint32_t opcode, const uint32_t *a, Op &op)
    {
        op.selector = reg(Selector);
        if (int err = checkTileStatus())
            return err;
        op.dstTs = tileStatus(DstTileStatus);
        op.srcTs = tileStatus(SrcTileStatus);
        op.maskTs = tileStatus(MaskTileStatus);
        // A blit that reads a buffer states the source's tile-status address twice, in the source
        // and mask registers, and the two must agree.
        if (opcode == kBlit && (a[0] & 0x20000) && op.maskTs != op.srcTs)
            return bad("the two source tile-status addresses differ");
        if (!decodeConfig(reg(DstConfig), 3, op.dst))
            return bad("destination configuration " + hex(reg(DstConfig)));
        op.planeMask = reg(PlaneMask);
        switch (opcode) {
        case kBlit:
            // Operand 0 holds the raster code in its low byte and the source buffer flag in bit
            // 17. Operand 3 is the size: 0x00200040 means 64 wide and 32 high.
            op.rop = a[0] & 0xff;
            op.srcBuffer = a[0] & 0x20000;
            decodeAddress(a[1], reg(DstAddr), op.dst);
            decodePos(a[2], op.dst.x, op.dst.y);
            op.w = a[3] & 0x7fff;
            op.h = a[3] >> 16;
            if (a[6] != a[3])
                return bad("blit sizes differ");
            for (int i = 7; i < 12; ++i)
                if (a[i])
                    return bad("blit operand " + std::to_string(i) + " is not 0");
            if (op.srcBuffer) {
                op.kind = Kind::Blit;
                if (reg(SrcConfig) & 0x80000000u || !decodeConfig(reg(SrcConfig), 3, op.src))
                    return bad("source configuration " + hex(reg(SrcConfig)));
                // Copies move raw pixels without conversion, so both sides need the same size;
                // copyDirect and runRaster use the destination's cpp for both.
                if (op.src.cpp != op.dst.cpp)
                    return bad("blit between different pixel sizes");
                decodeAddress(a[4], reg(SrcAddr), op.src);
                decodePos(a[5], op.src.x, op.src.y);
            } else {
                op.kind = Kind::RopFill;
                op.constant = reg(ConstSrc);
                if (a[4] || a[5])
                    return bad("raster fill with a source address");
            }
            return 0;
        case kFill:
            op.kind = Kind::Fill;
            if (a[0])
                return bad("fill operand 0 is not 0");
            op.colour = reg(Colour);
            decodeAddress(a[1], reg(DstAddr), op.dst);
            op.dst.x = a[2] & 0xffff;
            op.dst.y = a[2] >> 16;
            op.w = a[3] & 0x7fff;
            op.h = a[3] >> 16;
            return 0;
        case kComposite: {
            op.kind = Kind::Composite;
            op.blend = a[0];
            decodeAddress(a[1], reg(DstAddr), op.dst);
            decodePos(a[2], op.dst.x, op.dst.y);
            op.w = a[3] & 0x7fff;
            op.h = a[3] >> 16;
            if (a[6] != a[3] || a[7] || a[8])
                return bad("composite operands 6..8");
            if (!validFormat(op.dst.cpp, op.dst.fmt) || (op.dst.cpp == 2 && op.dst.fmt >= 2))
                return bad("composite destination format " + hex(reg(DstConfig)));
            uint32_t srcCfg = reg(SrcConfig);
            if (!decodeConfig(srcCfg & 0xff, 3, op.src) || !validFormat(op.src.cpp, op.src.fmt))
                return bad("composite source configuration " + hex(srcCfg));
            // A nonzero address word selects a buffer. If the constant flag (bit 31) is set too,
            // the constant is loaded but runComposite reads the buffer.
            op.srcBuffer = a[4] != 0;
            if (srcCfg & 0x80000000u)
                op.constant = reg(ConstSrc);
            else if (!op.srcBuffer)
                return bad("composite without a source");
            if (op.srcBuffer) {
                decodeAddress(a[4], reg(SrcAddr), op.src);
                decodePos(a[5], op.src.x, op.src.y);
            }
            op.hasMask = reg(MaskAddrWord) != 0;
            if (op.hasMask) {
                if (!decodeConfig(reg(MaskConfig), 0, op.mask))
                    return bad("mask configuration " + hex(reg(MaskConfig)));
                // The mask's size code sits in the lowest bits, where decodeConfig reads the
                // format, so the format it found is replaced.
                op.mask.fmt = op.mask.cpp == 2 ? 2 : 0; // a8r8g8b8, a4r4g4b4 or a8 coverage
                decodeAddress(reg(MaskAddrWord), reg(MaskAddr), op.mask);
                decodePos(reg(MaskPos), op.mask.x, op.mask.y);
            }
            bool dst16 = op.dst.cpp == 2;
            const BlendWord *found = nullptr;
            // An entry must match both the word and whether the destination is 16-bit. It supplies
            // the operator and says whether a mask is required, which must agree with the mask
            // address.
            for (const auto &b : kBlendWords)
                if (b.word == op.blend && b.dst16 == dst16) {
                    found = &b;
                    break;
                }
            if (!found)
                return bad("unknown blend word " + hex(op.blend));
            if ((found->mask != MaskKind::None) != op.hasMask)
                return bad("blend word " + hex(op.blend) + " does not match the mask");
            op.pixop = found->op;
            op.maskKind = found->mask;
            return 0;
        }
        }
        return bad("unknown operation " + hex(opcode));
    }
};

// Must cover the highest operand index decode reads for the opcode, since prepareStream uses it
// for the bounds check. 0 marks an unknown opcode.
unsigned operandCount(uint32_t opcode)
{
    switch (opcode) {
    case kBlit:
        return 12;
    case kFill:
        return 4;
    case kComposite:
        return 9;
    default:
        return 0;
    }
}

std::string surfaceText(const Surface &s)
{
    std::string t = "h" + std::to_string(s.handle);
    if (s.offset)
        t += "+" + hex(s.offset);
    t += "/" + std::to_string(s.pitch) + "/" + (s.tiled ? "tiled" : "linear") + "@" + std::to_string(s.x) + "," +
         std::to_string(s.y);
    return t;
}

// Each of four bits of the code switches on one combination of source and destination bits; the
// others are ignored. 0xf0 sets both terms that contain s and yields s itself, 0x5a yields s xor
// d, and 0x00 yields 0.
uint32_t ropBits(uint8_t rop, uint32_t s, uint32_t d)
{
    uint32_t r = 0;
    if (rop & 0x01)
        r |= ~s & ~d;
    if (rop & 0x02)
        r |= ~s & d;
    if (rop & 0x10)
        r |= s & ~d;
    if (rop & 0x20)
        r |= s & d;
    return r;
}

uint32_t load(const uint8_t *p, unsigned cpp)
{
    uint32_t v = 0;
    std::memcpy(&v, p, cpp);
    return v;
}

void store(uint8_t *p, unsigned cpp, uint32_t v)
{
    std::memcpy(p, &v, cpp);
}

// Reused between operations, so a large one faults in no fresh memory.
std::vector<uint8_t> &scratch(int which, size_t bytes)
{
    // The buffers only grow and keep old contents, so callers must write before they read. A
    // pointer into one lasts until the next call with the same index, which may reallocate it.
    static std::vector<uint8_t> buffers[2];
    if (buffers[which].size() < bytes)
        buffers[which].resize(bytes);
    return buffers[which];
}

uint8_t *pixelAt(const Surface &s, unsigned x, unsigned y)
{
    return s.origin + tiling::offset(x, y, s.pitch, s.cpp, false);
}

// Whether the memory two rectangles touch overlaps (then a copy runs through a temporary one).
bool overlapping(const Surface &a, const Surface &b, unsigned w, unsigned h)
{
    // Compares byte spans from the first pixel to the last, so it may report an overlap where no
    // pixel is shared. With pitch 4096, two 10x2 rectangles of 4-byte pixels at x 0 and x 100 span
    // 0 to 4136 and 400 to 4536. The price is just an extra copy.
    auto extent = [&](const Surface &s) {
        const size_t begin =
            s.tiled ? tiling::rowsBegin(s.y, s.pitch, true) : size_t(s.y) * s.pitch + size_t(s.x) * s.cpp;
        const size_t end =
            s.tiled ? tiling::rowsEnd(s.y, h, s.pitch, true) : size_t(s.y + h - 1) * s.pitch + size_t(s.x + w) * s.cpp;
        return std::make_pair(reinterpret_cast<uintptr_t>(s.origin) + begin,
                              reinterpret_cast<uintptr_t>(s.origin) + end);
    };
    const auto [ab, ae] = extent(a);
    const auto [bb, be] = extent(b);
    return ab < be && bb < ae;
}

// A plain copy between distinct memory, straight from the source into the destination.
void copyDirect(const Op &op)
{
    const Surface &s = op.src, &d = op.dst;
    const unsigned cpp = d.cpp;
    // Each tiling call converts between one surface and linear memory. If either side is linear it
    // serves as that memory; between two tiled surfaces, one row at a time passes through the
    // scratch line.
    if (!s.tiled) {
        tiling::write(d.origin, d.pitch, cpp, d.tiled, d.x, d.y, op.w, op.h, pixelAt(s, s.x, s.y), s.pitch);
    } else if (!d.tiled) {
        tiling::read(s.origin, s.pitch, cpp, true, s.x, s.y, op.w, op.h, pixelAt(d, d.x, d.y), d.pitch);
    } else {
        uint8_t *line = scratch(0, size_t(op.w) * cpp).data();
        for (unsigned r = 0; r < op.h; ++r) {
            tiling::read(s.origin, s.pitch, cpp, true, s.x, s.y + r, op.w, 1, line, 0);
            tiling::write(d.origin, d.pitch, cpp, true, d.x, d.y + r, op.w, 1, line, 0);
        }
    }
}

// Raster operations and fills: bitwise, through the plane mask, as if through a temporary copy.
void runRaster(const Op &op)
{
    const unsigned cpp = op.dst.cpp;
    const size_t rowBytes = size_t(op.w) * cpp;
    // 4 bytes need their own case, as shifting a 32-bit value by 32 is undefined. For 2 bytes the
    // result is 0xffff.
    const uint32_t bits = cpp == 4 ? 0xffffffffu : (1u << (8 * cpp)) - 1;
    const uint32_t pm = op.planeMask & bits;
    const uint8_t rop = op.kind == Kind::Fill ? 0xf0 : op.rop;
    const uint32_t constant = (op.kind == Kind::Fill ? op.colour : op.constant) & bits;
    if (rop == 0xf0 && pm == bits) {
        // A plain copy or fill: the destination's old pixels do not matter.
        if (op.kind != Kind::Blit) {
            // One row is enough: the source stride of 0 makes tiling::write read it again for each
            // row.
            std::vector<uint8_t> &line = scratch(0, rowBytes);
            for (size_t i = 0; i < op.w; ++i)
                store(&line[i * cpp], cpp, constant);
            tiling::write(op.dst.origin, op.dst.pitch, cpp, op.dst.tiled, op.dst.x, op.dst.y, op.w, op.h, line.data(),
                          0);
            return;
        }
        if (!overlapping(op.src, op.dst, op.w, op.h)) {
            copyDirect(op);
            return;
        }
    }
    uint8_t *d = scratch(0, rowBytes * op.h).data();
    uint8_t *s = op.kind == Kind::Blit ? scratch(1, rowBytes * op.h).data() : nullptr;
    if (s)
        tiling::read(op.src.origin, op.src.pitch, cpp, op.src.tiled, op.src.x, op.src.y, op.w, op.h, s, rowBytes);
    // This is a plain copy whose rectangles overlap. The source is already saved, so after the
    // swap d points at it and goes out unchanged, with no need to read the destination.
    if (rop == 0xf0 && pm == bits) {
        std::swap(d, s);
    } else {
        tiling::read(op.dst.origin, op.dst.pitch, cpp, op.dst.tiled, op.dst.x, op.dst.y, op.w, op.h, d, rowBytes);
        for (size_t i = 0; i < size_t(op.w) * op.h; ++i) {
            uint32_t dv = load(&d[i * cpp], cpp);
            uint32_t sv = s ? load(&s[i * cpp], cpp) : constant;
            uint32_t r = ropBits(rop, sv, dv) & bits;
            // Bits outside the plane mask keep the destination's value: mask 0x00ffffff, result
            // 0x12345678 and old pixel 0xff000000 store 0xff345678.
            store(&d[i * cpp], cpp, (r & pm) | (dv & ~pm));
        }
    }
    tiling::write(op.dst.origin, op.dst.pitch, cpp, op.dst.tiled, op.dst.x, op.dst.y, op.w, op.h, d, rowBytes);
}

// A pixman image and the memory behind it. Pixman uses the bits where they are, so the vector must
// live as long as the image; the destructor releases the image before the vector goes.
struct PixmanImage {
    pixman_image_t *img = nullptr;
    std::vector<uint32_t> bits;
    bool direct = false; // on the surface's own memory
    ~PixmanImage()
    {
        if (img)
            pixman_image_unref(img);
    }
    // The surface rectangle itself when it is linear and word-aligned (and may be used in place),
    // else a linear copy of it.
    void from(const Surface &s, unsigned cpp, unsigned fmt, unsigned w, unsigned h, bool inPlace)
    {
        uint8_t *at = s.tiled ? nullptr : pixelAt(s, s.x, s.y);
        // Pixman takes rows as uint32_t, so both start and pitch must be multiples of 4. An a8
        // rectangle at x 3 fails this and is copied.
        if (inPlace && at && reinterpret_cast<uintptr_t>(at) % 4 == 0 && s.pitch % 4 == 0) {
            direct = true;
            img = pixman_image_create_bits(pixmanFormat(cpp, fmt), int(w), int(h), reinterpret_cast<uint32_t *>(at),
                                           int(s.pitch));
            return;
        }
        // Rounds a row up to whole words: 5 pixels of 1 byte take 8 bytes. runComposite repeats
        // this formula when it writes the copy back, so the two must stay equal.
        size_t stride = (size_t(w) * cpp + 3) / 4 * 4;
        bits.assign(stride / 4 * h, 0);
        tiling::read(s.origin, s.pitch, cpp, s.tiled, s.x, s.y, w, h, reinterpret_cast<uint8_t *>(bits.data()), stride);
        img = pixman_image_create_bits(pixmanFormat(cpp, fmt), int(w), int(h), bits.data(), int(stride));
    }
};

void runComposite(const Op &op)
{
    // The destination is written in place unless a source it overlaps must be read as it was.
    const bool dstInPlace = !(op.srcBuffer && overlapping(op.src, op.dst, op.w, op.h)) &&
                            !(op.hasMask && overlapping(op.mask, op.dst, op.w, op.h));
    PixmanImage dst, src, mask;
    dst.from(op.dst, op.dst.cpp, op.dst.fmt, op.w, op.h, dstInPlace);
    if (op.srcBuffer) {
        src.from(op.src, op.src.cpp, op.src.fmt, op.w, op.h, dstInPlace);
    } else {
        // A constant source is a 1x1 image repeated over the rectangle, with the word read in the
        // source's format.
        src.bits.assign(1, op.constant);
        src.img = pixman_image_create_bits(pixmanFormat(op.src.cpp, op.src.fmt), 1, 1, src.bits.data(), 4);
        pixman_image_set_repeat(src.img, PIXMAN_REPEAT_NORMAL);
    }
    if (op.hasMask) {
        mask.from(op.mask, op.mask.cpp, op.mask.fmt, op.w, op.h, dstInPlace);
        pixman_image_set_component_alpha(mask.img, op.maskKind == MaskKind::Component);
    }
    // Offsets are 0 because each image already starts at its rectangle. A null mask image means no
    // mask to pixman.
    pixman_image_composite32(static_cast<pixman_op_t>(op.pixop), src.img, mask.img, dst.img, 0, 0, 0, 0, 0, 0,
                             int(op.w), int(op.h));
    if (dst.direct)
        return;
    size_t stride = (size_t(op.w) * op.dst.cpp + 3) / 4 * 4;
    tiling::write(op.dst.origin, op.dst.pitch, op.dst.cpp, op.dst.tiled, op.dst.x, op.dst.y, op.w, op.h,
                  reinterpret_cast<const uint8_t *>(dst.bits.data()), stride);
}

std::string traceLine(const Op &op)
{
    char head[160];
    std::string size = std::to_string(op.w) + "x" + std::to_string(op.h);
    switch (op.kind) {
    case Kind::Blit:
        std::snprintf(head, sizeof head, "blit sel=%u rop=%02x pmask=%08x cpp=%u", op.selector, op.rop, op.planeMask,
                      op.dst.cpp);
        return std::string(head) + " src=" + surfaceText(op.src) + " dst=" + surfaceText(op.dst) + " size=" + size;
    case Kind::RopFill:
        std::snprintf(head, sizeof head, "ropfill sel=%u rop=%02x colour=%08x pmask=%08x cpp=%u", op.selector, op.rop,
                      op.constant, op.planeMask, op.dst.cpp);
        return std::string(head) + " dst=" + surfaceText(op.dst) + " size=" + size;
    case Kind::Fill:
        std::snprintf(head, sizeof head, "fill sel=%u colour=%08x pmask=%08x cpp=%u", op.selector, op.colour,
                      op.planeMask, op.dst.cpp);
        return std::string(head) + " dst=" + surfaceText(op.dst) + " size=" + size;
    case Kind::Composite: {
        std::snprintf(head, sizeof head, "composite sel=%u op=%s blend=%06x", op.selector, kOperators[op.pixop % 13],
                      op.blend);
        char constant[32];
        std::snprintf(constant, sizeof constant, "const:%08x", op.constant);
        std::string src =
            (op.srcBuffer ? surfaceText(op.src) : std::string(constant)) + ":" + formatName(op.src.cpp, op.src.fmt);
        std::string mask = op.hasMask ? surfaceText(op.mask) + (op.maskKind == MaskKind::Component ? ":ca" : "") : "-";
        return std::string(head) + " src=" + src + " mask=" + mask + " dst=" + surfaceText(op.dst) + ":" +
               formatName(op.dst.cpp, op.dst.fmt) + " size=" + size;
    }
    }
    return {};
}

} // namespace

// Returns 0, EINVAL for a malformed stream or EFAULT when a rectangle fails Checker::resolve. work
// is set only on success, so a failure late in the stream leaves no earlier operation to run. An
// empty stream succeeds with no operations.
int prepareStream(const OpenFile &f, const uint32_t *words, size_t count, const std::vector<ListedBo> &list,
                  std::shared_ptr<Work> &work)
{
    auto w = std::make_shared<Work>();
    Decoder dec;
    Checker check(f, list);
    bool open = false;
    for (size_t i = 0; i < count;) {
        uint32_t word = words[i];
        if ((word & 0xff000000u) == kRegWrite) {
            uint32_t reg = word & 0xffff;
            // Checks first that the value word exists. The limit 0x500 is the size of
            // Decoder::regs in bytes, so it must change together with the array.
            if (i + 1 >= count || reg % 4 || reg >= 0x500 || (word & 0x00ff0000u))
                return std::fprintf(stderr, "qzsim-drm: bad register write %s at word %zu\n", hex(word).c_str(), i),
                       EINVAL;
            dec.regs[reg / 4] = words[i + 1];
            open = true;
            i += 2;
        } else if ((word & 0xff000000u) == kOperation) {
            uint32_t opcode = word & 0xffffff;
            unsigned n = operandCount(opcode);
            if (!n || i + 1 + n > count)
                return std::fprintf(stderr, "qzsim-drm: bad operation %s at word %zu\n", hex(word).c_str(), i), EINVAL;
            Op op{};
            if (dec.decode(opcode, words + i + 1, op))
                return std::fprintf(stderr, "qzsim-drm: word %zu: %s\n", i, dec.error.c_str()), EINVAL;
            // Must come before resolve and the drawing code, whose h - 1 would wrap for an empty
            // rectangle.
            if (op.w == 0 || op.h == 0)
                return std::fprintf(stderr, "qzsim-drm: word %zu: empty rectangle\n", i), EINVAL;
            if (int err = check.resolve(op.dst, op.dstTs, op.w, op.h, true, "destination"))
                return err;
            if (op.srcBuffer && check.resolve(op.src, op.srcTs, op.w, op.h, false, "source"))
                return EFAULT;
            if (op.hasMask && check.resolve(op.mask, op.maskTs, op.w, op.h, false, "mask"))
                return EFAULT;
            w->ops.push_back(op);
            open = true;
            i += 1 + n;
        } else if (word == kEnd) {
            // Every block states all it needs: nothing carries over into the next one.
            dec.regs.fill(0);
            open = false;
            ++i;
        } else {
            return std::fprintf(stderr, "qzsim-drm: unknown word %s at %zu\n", hex(word).c_str(), i), EINVAL;
        }
    }
    if (open)
        return std::fprintf(stderr, "qzsim-drm: stream ends inside a block\n"), EINVAL;
    work = std::move(w);
    return 0;
}

// Runs the operations in stream order, so a later one sees the pixels an earlier one wrote. The
// time added to engineNs includes building the trace lines and the trace calls.
void runStream(Work &work)
{
    uint64_t start = nowNs();
    for (const auto &op : work.ops) {
        if (op.kind == Kind::Composite)
            runComposite(op);
        else
            runRaster(op);
        trace(traceLine(op));
    }
    sim().counters.engineNs += nowNs() - start;
}

} // namespace qzsim::drm
