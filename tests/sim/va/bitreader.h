// MSB-first reader of an unescaped RBSP, for the parameter sets the driver must read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzsim::va {

// Reads bit fields and Exp-Golomb codes from a buffer it does not own. Running past the end sets
// overrun_ for good while reads go on returning values, so a caller can check ok() once after many
// reads.
class BitReader {
public:
    BitReader(const uint8_t *p, size_t n) : p_(p), bits_(n * 8) {}
    uint32_t u(unsigned n)
    {
        uint32_t v = 0;
        while (n--) {
            if (pos_ >= bits_) {
                overrun_ = true;
                return v;
            }
            v = v << 1 | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    bool u1() { return u(1) != 0; }
    uint32_t ue()
    {
        unsigned zeros = 0;
        while (!u1()) {
            if (overrun_ || ++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        // Two zeros, a one and then 01 give 3 + 1 = 4.
        return zeros ? (uint32_t(1) << zeros) - 1 + u(zeros) : 0;
    }
    int32_t se()
    {
        uint32_t k = ue();
        // Odd codes are positive: 3 gives 2, 4 gives -2.
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    void skip(unsigned n)
    {
        pos_ += n;
        if (pos_ > bits_)
            overrun_ = true;
    }
    bool ok() const { return !overrun_; }

private:
    const uint8_t *p_;
    size_t bits_, pos_ = 0;
    bool overrun_ = false;
};

} // namespace qzsim::va
