// MSB-first bit writer with Exp-Golomb codes, and NAL unit framing with emulation prevention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qzsim::va {

class BitWriter {
public:
    void u(unsigned bits, uint32_t value); // bits <= 32
    void u1(bool b) { u(1, b); }
    void ue(uint32_t v);
    void se(int32_t v);
    void alignZero();
    void alignOne();
    void trailingBits() // rbsp_trailing_bits
    {
        u1(true);
        alignZero();
    }
    void bytes(const uint8_t *p, size_t n); // byte-aligned only
    // The first `bits` bits of p.
    void bitsFrom(const uint8_t *p, size_t bits);
    bool aligned() const { return used_ == 0; }
    void reserve(size_t bytes) { out_.reserve(bytes); }
    size_t bitCount() const { return out_.size() * 8 + used_; }
    const std::vector<uint8_t> &data() const { return out_; } // whole bytes (call when aligned)

private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    unsigned used_ = 0;
};

// Appends start code + NAL bytes, inserting emulation-prevention bytes.
void appendNal(std::vector<uint8_t> &out, const std::vector<uint8_t> &nal);
// Removes emulation-prevention bytes.
std::vector<uint8_t> unescape(const uint8_t *p, size_t n);
// Length of a start code (3 or 4 bytes) at p, or 0.
size_t startCodeLength(const uint8_t *p, size_t n);
// The payloads [begin, end) of the NAL units of an Annex B buffer that starts with a start code
// (3 or 4 bytes). Later units must begin with 00 00 00 01: a payload without emulation-prevention
// bytes may hold 00 00 01 itself. Empty when the buffer does not start with a start code.
std::vector<std::pair<size_t, size_t>> nalUnits(const uint8_t *p, size_t n);
// Emits a packed header other than a slice header: as it is when it already carries
// emulation-prevention bytes, else each NAL unit it holds escaped.
void appendPackedHeader(std::vector<uint8_t> &out, const std::vector<uint8_t> &data, size_t bitLength,
                        bool hasEmulationBytes);
// Starts a slice from its packed header: the NAL header and slice header bits, unescaped.
bool loadPackedSliceHeader(BitWriter &w, const std::vector<uint8_t> &data, size_t bitLength, bool hasEmulationBytes);

} // namespace qzsim::va
