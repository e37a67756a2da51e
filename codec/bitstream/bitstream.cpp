// Bit writer of the packed headers.
#include "codec/bitstream/bitstream.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kGrowWords = 4096;

uint32_t toBigEndian(uint32_t v)
{
    return __builtin_bswap32(v);
}

} // namespace

void bitstream_start(bitstream *bs)
{
    bs->max_size_in_dword = kGrowWords;
    bs->buffer = static_cast<uint32_t *>(calloc(kGrowWords, sizeof(uint32_t)));
    assert(bs->buffer);
    if (!bs->buffer)
        abort();
    bs->bit_offset = 0;
}

void bitstream_end(bitstream *bs)
{
    const int pos = bs->bit_offset >> 5;
    const int used = bs->bit_offset & 31;
    if (used != 0)
        bs->buffer[pos] = toBigEndian(bs->buffer[pos] << (32 - used));
}

void bitstream_put_ui(bitstream *bs, uint32_t value, int n)
{
    if (n <= 0)
        return;
    if (n < 32)
        value &= (1u << n) - 1;
    const int pos = bs->bit_offset >> 5;
    const int used = bs->bit_offset & 31;
    const int left = 32 - used;
    bs->bit_offset += n;
    if (n < left) {
        bs->buffer[pos] = (bs->buffer[pos] << n) | value;
        return;
    }
    // The word fills up: its last bits, stored big-endian, and the rest starts the next word.
    const int rest = n - left;
    const uint32_t head = rest == 0 ? value : value >> rest;
    const uint32_t word = left == 32 ? head : (bs->buffer[pos] << left) | head;
    bs->buffer[pos] = toBigEndian(word);
    if (pos + 1 >= bs->max_size_in_dword - 1) {
        const int grown = bs->max_size_in_dword + kGrowWords;
        auto *p = static_cast<uint32_t *>(realloc(bs->buffer, sizeof(uint32_t) * grown));
        assert(p);
        if (!p)
            abort();
        memset(p + bs->max_size_in_dword, 0, sizeof(uint32_t) * kGrowWords);
        bs->buffer = p;
        bs->max_size_in_dword = grown;
    }
    bs->buffer[pos + 1] = rest == 0 ? 0 : value & ((1u << rest) - 1);
}

void bitstream_put_ue(bitstream *bs, uint32_t value)
{
    const uint64_t v = uint64_t(value) + 1;
    const int m = 64 - __builtin_clzll(v);
    bitstream_put_ui(bs, 0, m - 1);
    if (m > 32) { // value 0xffffffff: 33 bits
        bitstream_put_ui(bs, uint32_t(v >> 32), m - 32);
        bitstream_put_ui(bs, uint32_t(v), 32);
    } else {
        bitstream_put_ui(bs, uint32_t(v), m);
    }
}

void bitstream_put_se(bitstream *bs, int32_t value)
{
    const int64_t v = value;
    bitstream_put_ue(bs, uint32_t(v <= 0 ? -2 * v : 2 * v - 1));
}

void bitstream_byte_aligning(bitstream *bs, int bit)
{
    assert(bit == 0 || bit == 1);
    if (bit != 0 && bit != 1)
        abort();
    const int partial = bs->bit_offset & 7;
    if (partial == 0)
        return;
    const int n = 8 - partial;
    bitstream_put_ui(bs, bit ? (1u << n) - 1 : 0, n);
}

void rbsp_trailing_bits(bitstream *bs)
{
    bitstream_put_ui(bs, 1, 1);
    bitstream_byte_aligning(bs, 0);
}

void nal_start_code_prefix(bitstream *bs)
{
    bitstream_put_ui(bs, 0x00000001, 32);
}

void bitstream_free(bitstream *bs)
{
    free(bs->buffer);
    bs->buffer = nullptr;
    bs->bit_offset = 0;
    bs->max_size_in_dword = 0;
}
