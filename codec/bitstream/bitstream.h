// Bit writer of the packed headers: 32-bit words filled from their most significant bit, each
// stored big-endian once full (the last, partial one at bitstream_end).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct bitstream {
    uint32_t *buffer;
    int32_t bit_offset;
    int32_t max_size_in_dword;
} bitstream;

void bitstream_start(bitstream *bs);
void bitstream_end(bitstream *bs);
// Appends the low n bits of value (n from 0 to 32).
void bitstream_put_ui(bitstream *bs, uint32_t value, int n);
void bitstream_put_ue(bitstream *bs, uint32_t value);
void bitstream_put_se(bitstream *bs, int32_t value);
// Fills to the byte boundary with bits equal to bit (0 or 1).
void bitstream_byte_aligning(bitstream *bs, int bit);
// A 1 bit, then 0 bits to the byte boundary.
void rbsp_trailing_bits(bitstream *bs);
// Start code 00 00 00 01 (a 4-byte one, as every unit is written here).
void nal_start_code_prefix(bitstream *bs);
// Bytes of the finished buffer.
static inline size_t bitstream_bytes(const bitstream *bs)
{
    return ((size_t)bs->bit_offset + 7) / 8;
}
// Frees the words (a finished writer hands its buffer over with this).
void bitstream_free(bitstream *bs);
