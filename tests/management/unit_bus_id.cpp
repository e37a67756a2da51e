// The one bus-id parser: the forms "%x" reads, without its wrap.
#include <gtest/gtest.h>

#include "bus_id.h"

namespace {

using qz::BusIdRead;

TEST(BusId, FormsAndParts)
{
    // Expected parts count for Parsed rows alone; the zeros of the other rows only fill the
    // columns. A missing domain or function reads as 0, so 0C:1f.7 is domain 0, bus 0x0c. Unfit
    // covers numbers with a sign or beyond 32 bits: 100000003 would otherwise wrap to 3.
    const struct {
        const char *text;
        BusIdRead read;
        unsigned int domain, bus, device, function;
    } cases[] = {
        {"0000:0a:00.1", BusIdRead::Parsed, 0, 0x0a, 0, 1},
        {"1:2:3", BusIdRead::Parsed, 1, 2, 3, 0},
        {"0C:1f.7", BusIdRead::Parsed, 0, 0x0c, 0x1f, 7},
        {" 0x10: 0x2:3.4", BusIdRead::Parsed, 0x10, 2, 3, 4},
        {"ffffffff:0:0.0", BusIdRead::Parsed, 0xffffffff, 0, 0, 0},
        {"0000:0a:00.1 ", BusIdRead::Malformed, 0, 0, 0, 0},
        {"0000:0a", BusIdRead::Malformed, 0, 0, 0, 0},
        {"0000:0g:00.1", BusIdRead::Malformed, 0, 0, 0, 0},
        {"", BusIdRead::Malformed, 0, 0, 0, 0},
        {"100000003:00.0", BusIdRead::Unfit, 0, 0, 0, 0},
        {"0:0x100000003:0", BusIdRead::Unfit, 0, 0, 0, 0},
        {"-1:00.0", BusIdRead::Unfit, 0, 0, 0, 0},
        {"0:+3:0.0", BusIdRead::Unfit, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        qz::BusId id;
        EXPECT_EQ(qz::parseBusId(c.text, &id), c.read) << c.text;
        if (c.read == BusIdRead::Parsed) {
            EXPECT_EQ(id.domain, c.domain) << c.text;
            EXPECT_EQ(id.bus, c.bus) << c.text;
            EXPECT_EQ(id.device, c.device) << c.text;
            EXPECT_EQ(id.function, c.function) << c.text;
        }
    }
    unsigned int domain = 0, bus = 0;
    EXPECT_EQ(qz::parseDomainBus("0000:0A:00", &domain, &bus), BusIdRead::Parsed);
    EXPECT_EQ(domain, 0u);
    EXPECT_EQ(bus, 0x0au);
    // Cut to 32 bits, 10000000a would become 0x0a, the same bus as in the good call above, so the
    // returned Unfit is what tells the two apart. A lone domain without a bus is Malformed
    // instead.
    EXPECT_EQ(qz::parseDomainBus("0:10000000a:00.1", &domain, &bus), BusIdRead::Unfit);
    EXPECT_EQ(qz::parseDomainBus("0000", &domain, &bus), BusIdRead::Malformed);
}

} // namespace
