#include "bitwriter.h"

#include <algorithm>
#include <cstring>

namespace qzsim::va {

void BitWriter::u(unsigned bits, uint32_t value)
{
    for (unsigned i = bits; i-- > 0;) {
        cur_ = uint8_t(cur_ << 1 | ((value >> i) & 1));
        if (++used_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            used_ = 0;
        }
    }
}

void BitWriter::ue(uint32_t v)
{
    // The code is len zeros followed by x in len + 1 bits: v = 4 gives x = 5, written 00 101. For
    // v = 0xFFFFFFFF x needs 33 bits, hence the 64-bit type and the separate leading one below, as
    // u takes at most 32.
    uint64_t x = uint64_t(v) + 1;
    unsigned len = 0;
    while ((x >> len) > 1)
        ++len;
    u(len, 0);
    if (len >= 32) {
        u(1, 1);
        u(len, uint32_t(x));
    } else {
        u(len + 1, uint32_t(x));
    }
}

void BitWriter::se(int32_t v)
{
    // Positive values take the odd codes: 2 becomes 3, and -2 becomes 4.
    ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v)));
}

void BitWriter::alignZero()
{
    while (used_)
        u1(false);
}

void BitWriter::alignOne()
{
    while (used_)
        u1(true);
}

void BitWriter::bytes(const uint8_t *p, size_t n)
{
    if (used_ == 0) {
        out_.insert(out_.end(), p, p + n);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        u(8, p[i]);
}

void BitWriter::bitsFrom(const uint8_t *p, size_t bits)
{
    bytes(p, bits / 8);
    // With 11 bits, the last 3 are the top bits of the second byte, hence a shift by 5.
    if (bits % 8)
        u(unsigned(bits % 8), uint32_t(p[bits / 8] >> (8 - bits % 8)));
}

void appendNal(std::vector<uint8_t> &out, const std::vector<uint8_t> &nal)
{
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    // An escape goes before a byte up to 3 that follows two zeros written since the last escape:
    // find zero pairs, copy the spans between them.
    const uint8_t *p = nal.data();
    const size_t n = nal.size();
    size_t from = 0, i = 0;
    while (i + 2 < n) {
        const void *hit = std::memchr(p + i, 0, n - 2 - i);
        if (!hit)
            break;
        const size_t z = size_t(static_cast<const uint8_t *>(hit) - p);
        if (p[z + 1] != 0) {
            i = z + 2;
        } else if (p[z + 2] > 3) {
            i = z + 3;
        } else {
            out.insert(out.end(), p + from, p + z + 2);
            out.push_back(3);
            from = i = z + 2;
        }
    }
    out.insert(out.end(), p + from, p + n);
}

std::vector<uint8_t> unescape(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros == 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

size_t startCodeLength(const uint8_t *p, size_t n)
{
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    return 0;
}

void appendPackedHeader(std::vector<uint8_t> &out, const std::vector<uint8_t> &data, size_t bitLength,
                        bool hasEmulationBytes)
{
    size_t n = std::min(data.size(), (bitLength + 7) / 8);
    const uint8_t *p = data.data();
    if (hasEmulationBytes || startCodeLength(p, n) == 0) {
        out.insert(out.end(), p, p + n);
        return;
    }
    for (auto [begin, end] : nalUnits(p, n))
        appendNal(out, std::vector<uint8_t>(p + begin, p + end));
}

std::vector<std::pair<size_t, size_t>> nalUnits(const uint8_t *p, size_t n)
{
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<std::pair<size_t, size_t>> units;
    size_t begin = startCodeLength(p, n);
    if (begin == 0)
        return units;
    // 00 00 00 01 A B 00 00 00 01 C gives [4, 6) and [10, 11).
    for (;;) {
        const uint8_t *next = std::search(p + begin, p + n, kStart, kStart + 4);
        size_t end = size_t(next - p);
        units.emplace_back(begin, end);
        if (end == n)
            return units;
        begin = end + 4;
    }
}

bool loadPackedSliceHeader(BitWriter &w, const std::vector<uint8_t> &data, size_t bitLength, bool hasEmulationBytes)
{
    size_t n = std::min(data.size(), (bitLength + 7) / 8);
    size_t sc = startCodeLength(data.data(), n);
    // At least one whole byte must follow the start code: 40 bits in all with a 4-byte one.
    if (bitLength < sc * 8 + 8)
        return false;
    size_t bits = bitLength - sc * 8;
    const uint8_t *p = data.data() + sc;
    if (!hasEmulationBytes) {
        w.bitsFrom(p, bits);
        return true;
    }
    // Escapes can only sit in whole bytes; the partial last byte stays as it is.
    size_t whole = bits / 8;
    std::vector<uint8_t> raw = unescape(p, whole);
    w.bytes(raw.data(), raw.size());
    if (bits % 8)
        w.u(unsigned(bits % 8), uint32_t(p[whole] >> (8 - bits % 8)));
    return true;
}

} // namespace qzsim::va
