// What detection never hands a host: a record without a product row (chip type 0), and the board
// number, which no slot holds. Called directly on a record, inside a simulated machine.
#include "kgc_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Calls the callbacks directly on a hand-made record, with no host and no detection in between.
// Fixture zeroes a board and a host context, sets the chip type and device id, and links the two.
// One test checks the defaults for an unknown chip, the other the board number by chip type and
// device id. Outputs start with a value that is not expected, so a callback that returns 0 without
// writing is noticed.
struct Fixture {
    KgcBoardInfo board{};
    KgcHostContext host{};
    Fixture(uint32_t chipType, uint32_t deviceId)
    {
        board.chipType = chipType;
        board.deviceId = deviceId;
        // Points into this same object, so a copied Fixture would still refer to the board of the
        // original.
        host.board = &board;
    }
};

TEST(UnknownChip, AnswersDefaults)
{
    Fixture f(kKgcChipUnknown, 0x1234);
    // The braced list compiles only while all these callbacks share one signature; the float ones
    // need a loop of their own.
    for (auto fn : {kgc_get_core_clock, kgc_get_mem_clock, kgc_get_max_core_clock, kgc_get_max_mem_clock,
                    kgc_get_fan_speed, kgc_get_mem_size, kgc_get_mem_used}) {
        uint32_t v = 7;
        EXPECT_EQ(fn(&f.host, &v), 0);
        EXPECT_EQ(v, 0u);
    }
    for (auto fn :
         {kgc_get_temperature, kgc_get_3d_usage, kgc_get_decoder_usage, kgc_get_mem_usage, kgc_get_board_rating}) {
        float v = 7;
        EXPECT_EQ(fn(&f.host, &v), 0);
        EXPECT_EQ(v, 0.0f);
    }
    struct Text {
        int32_t (*fn)(KgcHostContext *, uint32_t, char *);
        const char *want;
    };
    // The maker is the one text that does not come back empty for an unknown chip.
    for (const Text &t : {Text{kgc_get_chip_name, ""}, Text{kgc_get_firmware_version, ""},
                          Text{kgc_get_odm_maker, "Tavrel"}, Text{kgc_get_model, ""}}) {
        char text[16] = "untouched";
        EXPECT_EQ(t.fn(&f.host, sizeof text, text), 0);
        EXPECT_STREQ(text, t.want);
    }
    // Memory type is the exception: it reports success yet must leave both the text and the width
    // as they were.
    char type[16] = "untouched";
    uint32_t width = 7;
    EXPECT_EQ(kgc_get_mem_type(&f.host, sizeof type, type, &width), 0);
    EXPECT_STREQ(type, "untouched");
    EXPECT_EQ(width, 7u);
}

TEST(BoardNumber, ByChipAndDevice)
{
    struct Row {
        uint32_t chipType, deviceId, number;
    };
    // Chip type 2 splits by device: 0x5600 and 0x5650 give 900, the others 800. The last row shows
    // that the chip type decides first, as 0x5610 gives 0 when the type is 0.
    const Row rows[] = {{1, 0x5500, 900},  {1, 0x550a, 900}, {2, 0x5610, 800}, {2, 0x5630, 800},
                        {2, 0x560a, 800},  {2, 0x570a, 800}, {2, 0x5600, 900}, {2, 0x5650, 900},
                        {3, 0x3300, 1000}, {4, 0x2200, 0},   {0, 0x5610, 0}};
    for (const Row &r : rows) {
        Fixture f(r.chipType, r.deviceId);
        uint32_t v = 7;
        EXPECT_EQ(kgc_get_board_number(&f.host, &v), 0);
        EXPECT_EQ(v, r.number) << std::hex << r.deviceId;
    }
    uint32_t v = 7;
    EXPECT_EQ(kgc_get_board_number(nullptr, &v), -1);
    Fixture f(1, 0x5500);
    EXPECT_EQ(kgc_get_board_number(&f.host, nullptr), -1);
}

} // namespace
