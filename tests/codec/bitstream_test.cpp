// The bit writer: Exp-Golomb codes, word boundaries, growth, alignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/bitstream/bitstream.h"
#include "codec/bitstream/h264_headers.h"

namespace {

// The written bits as a string of 0 and 1.
std::string bits(bitstream &bs)
{
    const int n = bs.bit_offset;
    bitstream_end(&bs);
    const auto *b = reinterpret_cast<const uint8_t *>(bs.buffer);
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (b[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    bitstream_free(&bs);
    return s;
}

template <class F>
std::string write(F f)
{
    bitstream bs;
    bitstream_start(&bs);
    f(&bs);
    return bits(bs);
}

TEST(BitWriter, ExpGolombCodes)
{
    struct Case {
        const char *name;
        std::string (*run)();
        const char *want;
    } cases[] = {
        {"ue 0", [] { return write([](bitstream *b) { bitstream_put_ue(b, 0); }); }, "1"},
        {"ue 1", [] { return write([](bitstream *b) { bitstream_put_ue(b, 1); }); }, "010"},
        {"ue 6", [] { return write([](bitstream *b) { bitstream_put_ue(b, 6); }); }, "00111"},
        {"se -1", [] { return write([](bitstream *b) { bitstream_put_se(b, -1); }); }, "011"},
        {"se 1", [] { return write([](bitstream *b) { bitstream_put_se(b, 1); }); }, "010"},
        {"se -26", [] { return write([](bitstream *b) { bitstream_put_se(b, -26); }); }, "00000110101"},
        {"ue max", [] { return write([](bitstream *b) { bitstream_put_ue(b, 0xffffffffu); }); },
         "000000000000000000000000000000001"
         "00000000000000000000000000000000"},
        {"ui 0 bits", [] { return write([](bitstream *b) { bitstream_put_ui(b, 5, 0); }); }, ""},
        {"trailing",
         [] {
             return write([](bitstream *b) {
                 bitstream_put_ui(b, 1, 3);
                 rbsp_trailing_bits(b);
             });
         },
         "00110000"},
        {"align ones",
         [] {
             return write([](bitstream *b) {
                 bitstream_put_ui(b, 0, 2);
                 bitstream_byte_aligning(b, 1);
             });
         },
         "00111111"},
        {"aligned stays",
         [] {
             return write([](bitstream *b) {
                 bitstream_put_ui(b, 0xa5, 8);
                 bitstream_byte_aligning(b, 1);
             });
         },
         "10100101"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(BitWriter, WordsAreBigEndianAcrossBoundaries)
{
    bitstream bs;
    bitstream_start(&bs);
    bitstream_put_ui(&bs, 0x12345678, 32); // a whole word at a boundary
    bitstream_put_ui(&bs, 0x5, 4);
    bitstream_put_ui(&bs, 0xabcdef01, 32); // straddles two words
    bitstream_put_ui(&bs, 0xf, 4);
    bitstream_end(&bs);
    EXPECT_EQ(bitstream_bytes(&bs), 9u);
    const auto *b = reinterpret_cast<const uint8_t *>(bs.buffer);
    const uint8_t want[] = {0x12, 0x34, 0x56, 0x78, 0x5a, 0xbc, 0xde, 0xf0, 0x1f};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(b[i], want[i]) << i;
    bitstream_free(&bs);
}

TEST(BitWriter, GrowsPastItsFirstWords)
{
    bitstream bs;
    bitstream_start(&bs);
    const int words = 3 * 4096 + 7;
    for (int i = 0; i < words; ++i)
        bitstream_put_ui(&bs, uint32_t(i) * 2654435761u, 32);
    bitstream_put_ui(&bs, 1, 1);
    bitstream_end(&bs);
    EXPECT_GT(bs.max_size_in_dword, words);
    const auto *b = reinterpret_cast<const uint8_t *>(bs.buffer);
    for (int i = 0; i < words; i += 997) {
        const uint32_t v = uint32_t(i) * 2654435761u;
        EXPECT_EQ(b[4 * i], v >> 24) << i;
        EXPECT_EQ(b[4 * i + 3], v & 0xff) << i;
    }
    EXPECT_EQ(b[4 * words], 0x80);
    bitstream_free(&bs);
}

// The SEI of buffering period and picture timing (no encoder sends it; its bytes are fixed).
TEST(H264Headers, BufferingPeriodAndPictureTimingSei)
{
    bitstream bs;
    build_packed_sei_buffer_timing(0, 3, &bs);
    const auto *b = reinterpret_cast<const uint8_t *>(bs.buffer);
    const std::vector<uint8_t> got(b, b + bitstream_bytes(&bs));
    bitstream_free(&bs);
    const std::vector<uint8_t> want = {
        0x00, 0x00, 0x00, 0x01, 0x06,                         // start code, nal_unit_type 6
        0x00, 0x07, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, // buffering period, padded with 1 then 0s
        0x01, 0x06, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,       // picture timing: cpb_removal_delay 2 x 3
        0x80,                                                 // rbsp trailing bits
    };
    EXPECT_EQ(got, want);
}

} // namespace
