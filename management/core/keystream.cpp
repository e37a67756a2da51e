// Keystream generator of the debug log (xorwow with a Weyl sequence). The log advances it by
// the size of the file it appends to, so the advance has a closed form: the xorshift part is
// linear over GF(2), and n steps are the n-th power of one step's 160 x 160 bit matrix, taken by
// repeated squaring; the Weyl counter adds n times its constant. A 4 GB log costs some fifty
// matrix products instead of four billion steps.
#include <array>
#include <cstdint>

#include "logging_private.h"

namespace {

constexpr uint32_t kWeyl = 362437u;
// Below this many steps, stepping is cheaper than one matrix product.
constexpr uint64_t kStepDirectly = 4096;

// x, y, z, w, v: the linear part of the state.
using Words = std::array<uint32_t, 5>;
constexpr unsigned kBits = 32 * 5;

Words words = {};
uint32_t counter = 0; // d

Words linearStep(const Words &s)
{
    const uint32_t t = s[0] ^ (s[0] >> 2);
    const uint32_t v = (s[4] ^ (s[4] << 4)) ^ (t ^ (t << 1));
    return {s[1], s[2], s[3], s[4], v};
}

uint8_t step()
{
    words = linearStep(words);
    counter += kWeyl;
    return static_cast<uint8_t>(words[4] + counter);
}

// A linear map of the state, by the images of the unit vectors.
struct Map {
    std::array<Words, kBits> column;
};

Words apply(const Map &m, const Words &s)
{
    Words out = {};
    for (unsigned bit = 0; bit < kBits; ++bit) {
        if ((s[bit / 32] >> (bit % 32)) & 1u) {
            for (unsigned i = 0; i < out.size(); ++i)
                out[i] ^= m.column[bit][i];
        }
    }
    return out;
}

void compose(Map &m) // m = m after m
{
    const Map copy = m;
    for (Words &c : m.column)
        c = apply(copy, c);
}

void advance(uint64_t n)
{
    counter += kWeyl * static_cast<uint32_t>(n); // modulo 2^32, as n additions are
    if (n < kStepDirectly) {
        for (uint64_t i = 0; i < n; ++i)
            words = linearStep(words);
        return;
    }
    Map power; // one step's map, squared in turn
    for (unsigned bit = 0; bit < kBits; ++bit) {
        Words unit = {};
        unit[bit / 32] = 1u << (bit % 32);
        power.column[bit] = linearStep(unit);
    }
    for (; n != 0; n >>= 1) {
        if (n & 1)
            words = apply(power, words);
        if (n > 1)
            compose(power);
    }
}

} // namespace

extern "C" {

void simpleEncryptionInit(void)
{
    words = {123456789u, 362436069u, 521288629u, 88675123u, 5783321u};
    counter = 6615241u;
}

void simpleEncryptionProgressSeed(uint64_t n)
{
    advance(n);
}

// Nothing calls this yet.
void simpleEncryptionEncode(unsigned char *bytes, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(bytes[i] + step());
}

// Nothing calls this yet.
void simpleEncryptionDecode(unsigned char *bytes, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(bytes[i] - step());
}

} // extern "C"
