// Every accepted board with each of the three drivers and none: its identity from the product
// table, and each callback answered from the source its chip type and driver choose.
#include "host_run.h"

#include <string>
#include <vector>

namespace kgctest {
namespace {

// Checks the lines the host prints for each pairing of a product row with a driver name.
// combinations builds the pairs and the parameterised test runs the host once for each.
// expectedLines gathers what must be printed: the lines common to all pairs and then, when a
// driver is bound, the identity from the row and the readings from sourceLines. Expected values
// are kept as text because whole lines are compared, so the number format counts too.
struct Product {
    const char *device;
    const char *model;
    const char *chip;
    // Selects the branch in sourceLines: 4 and 3 have their own, 1 and 2 share the last one.
    int chipType;
    const char *rating;
    // sourceLines reads this only for chip types 1 and 2. The branches for 3 and 4 spell out their
    // clock, so a change in one of those rows does not change what is expected.
    const char *tableClock; // maximum core clock without the closed libraries
};
// Thirteen rows with four drivers make 52 cases. The device text must stay unique, since it forms
// the test name, and must start with "0x", since two characters are cut off to get the id.
constexpr Product kProducts[] = {
    {"0x3300", "QZ3300", "KRT310", 3, "10", "0"},     {"0x5500", "QZ5500", "KRT410", 1, "15", "1000"},
    {"0x550a", "QN510", "KRT410", 1, "15", "1000"},   {"0x5600", "QZ5600", "KRT410", 2, "15", "1200"},
    {"0x560a", "QN520", "KRT410", 2, "30", "1200"},   {"0x5610", "QZ5610", "KRT410", 2, "15", "800"},
    {"0x5630", "QZ5630", "KRT410", 2, "30", "1200"},  {"0x5650", "QZ5650", "KRT410", 2, "15", "1200"},
    {"0x570a", "QN530-I", "KRT410", 2, "30", "1200"}, {"0x2200", "QZ2200", "KRT410D", 4, "25", "1200"},
    {"0xf011", "QZ2200", "KRT410D", 4, "25", "1200"}, {"0xf111", "QZ2200", "KRT410D", 4, "25", "1200"},
    {"0xff11", "QZ2200", "KRT410D", 4, "25", "1200"},
};
// The empty entry leaves the driver line out of the board description, and initialisation is then
// expected to fail.
constexpr const char *kDrivers[] = {"krt410d", "krt410", "qzgpu", ""};

// Answers of the sources by chip type (3, 4; 1 and 2 share all but the memory clocks) and driver.
std::vector<std::string> sourceLines(const Product &p, const std::string &driver)
{
    // Everything but the two named drivers counts as 3. In practice that is qzgpu, because
    // expectedLines returns before this call when the driver is empty.
    const int d = driver == "krt410d" ? 1 : driver == "krt410" ? 2 : 3;
    // Takes the answers in the order krt410d, krt410, qzgpu.
    auto pick = [d](const char *d1, const char *d2, const char *d3) { return d == 1 ? d1 : d == 2 ? d2 : d3; };
    // No pick here: this chip type is expected to give the same readings under each driver, with
    // values that match the krt410d hwmon block. The current and maximum memory clocks, 3732 and
    // 3733, differ by one, so a mix-up of the two would show.
    if (p.chipType == 4)
        return {"core_clock=0 851",
                "mem_clock=0 3732",
                "max_core_clock=0 1200",
                "max_mem_clock=0 3733",
                "temperature=0 46.5",
                "fan_speed=0 35",
                "mem_type/64=0 \"LPDDR4\" 256",
                "mem_size=0 4096",
                "3d_usage=0 17",
                "decoder_usage=0 9",
                "mem_usage=0 14",
                "mem_used=0 584",
                "firmware_version/64=0 \"krt410dfirmware-2.0.13\\n\"",
                "odm_maker/64=0 \"Tavrel\""};
    // Of these lines only mem_usage depends on the driver. The 3D usage of 41.5 is the "GPU Use
    // Rate" line of the gpuinfo text; the other chip types that read that text expect 42.5, from
    // "GPU Utilize Rate".
    if (p.chipType == 3)
        return {"core_clock=0 901", "mem_clock=0 1600", "max_core_clock=0 0", "max_mem_clock=0 1600", "temperature=0 0",
                "fan_speed=0 0", "mem_type/64=0 unterminated untouched", "mem_size=0 0", "3d_usage=0 41.5",
                "decoder_usage=0 0",
                // No total without the qzgpu driver: 0 rather than a division by zero.
                std::string("mem_usage=0 ") + pick("0", "-100", "50"), "mem_used=0 4000", "firmware_version/64=0 \"\"",
                "odm_maker/64=0 \"Tavrel\""};
    // The memory clock follows the chip type alone, whereas most other readings follow the driver.
    // With krt410 they match the krt410 hwmon block. With qzgpu they match gpuinfo: 8000 - 2000
    // leaves 6000 used, which is 75 percent, and texts end at the first space, so "LPDDR5 x2"
    // gives "LPDDR5".
    const char *memClock = p.chipType == 2 ? "66656" : "0";
    return {std::string("core_clock=0 ") + pick("0", "777", "902"),
            std::string("mem_clock=0 ") + memClock,
            std::string("max_core_clock=0 ") + p.tableClock,
            std::string("max_mem_clock=0 ") + memClock,
            std::string("temperature=0 ") + pick("0", "45.5", "51.25"),
            "fan_speed=0 0",
            pick("mem_type/64=0 unterminated untouched", "mem_type/64=0 \"GDDR6\" 128", "mem_type/64=0 \"LPDDR5\" 64"),
            std::string("mem_size=0 ") + pick("0", "2048", "8000"),
            std::string("3d_usage=0 ") + pick("0", "37", "42.5"),
            "decoder_usage=0 0",
            std::string("mem_usage=0 ") + pick("0", "25", "75"),
            std::string("mem_used=0 ") + pick("0", "500", "6000"),
            pick("firmware_version/64=0 \"\"", "firmware_version/64=0 \"qz5500firmware-1.2.3\"",
                 "firmware_version/64=0 \"fw-9.8.7\""),
            "odm_maker/64=0 \"Zentro\""};
}

std::vector<std::string> expectedLines(const Product &p, const std::string &driver)
{
    // These hold with and without a driver: nothing may be left open or loaded, and the release
    // must work even after a failed initialisation.
    std::vector<std::string> lines = {"descriptor=tavrel 0 1 0 init",
                                      "init_null=-1",
                                      "canaries=intact",
                                      "left_open=",
                                      "left_loaded=",
                                      "release=0 0 record_after=cleared release_null=-1"};
    if (driver.empty()) {
        // Without a driver the record and the release function are still set, but no callback is,
        // so there are no readings to expect.
        lines.insert(lines.end(), {"init=-1", "record=set release=set callbacks=none"});
        return lines;
    }
    // "0x550a" becomes "550a", the form in which the host prints the id.
    const std::string id = std::string(p.device).substr(2);
    lines.insert(lines.end(), {"init=0",
                               "record=set release=set callbacks=all",
                               "vendor/64=0 \"Tavrel\"",
                               std::string("model/64=0 \"") + p.model + "\"",
                               std::string("chip_name/64=0 \"") + p.chip + "\"",
                               std::string("board_rating=0 ") + p.rating,
                               "pci_ids=0 1fe0 " + id + " 1fe0 0102 07",
                               "bus_id/64=0 \"0000:03:00.0\"",
                               "pcie_cur_speed=0 8",
                               "pcie_cur_width=0 8",
                               "pcie_max_speed=0 16",
                               "pcie_max_width=0 16",
                               "auto_text/64=0 \"auto\"",
                               "auto_text@304/64=0 \"auto\"",
                               "auto_text@312/64=0 \"auto\"",
                               "stub@192=0 untouched",
                               "stub@320=0 untouched",
                               "null_context_accepted=stub@192 auto_text@304 auto_text@312 stub@320",
                               "null_output_accepted=",
                               "after_release_accepted=stub@192 auto_text@304 auto_text@312 stub@320"});
    auto src = sourceLines(p, driver);
    lines.insert(lines.end(), src.begin(), src.end());
    return lines;
}

// Holds a pointer into kProducts, which lives as long as the program, so GoogleTest may copy the
// parameter freely.
struct Combination {
    const Product *product;
    std::string driver;
};

std::vector<Combination> combinations()
{
    std::vector<Combination> out;
    // p has to be a reference: with a copy, the address stored below would dangle after each
    // round.
    for (const auto &p : kProducts)
        for (const char *d : kDrivers)
            out.push_back({&p, d});
    return out;
}

class Products : public ::testing::TestWithParam<Combination> {};

// All other Board fields keep their defaults, so the cases differ only in device id and driver.
TEST_P(Products, AnswerFromTheirSources)
{
    const auto &c = GetParam();
    Board b;
    b.device = c.product->device;
    b.driver = c.driver;
    expectLines(runHost(b), expectedLines(*c.product, c.driver));
}

INSTANTIATE_TEST_SUITE_P(All, Products, ::testing::ValuesIn(combinations()),
                         [](const ::testing::TestParamInfo<Combination> &info) {
                             // Gives names such as 550a_krt410 or 2200_none. GoogleTest needs them
                             // unique and not empty, and a bare empty driver would leave a
                             // trailing underscore.
                             return std::string(info.param.product->device).substr(2) + "_" +
                                    (info.param.driver.empty() ? "none" : info.param.driver);
                         });

} // namespace
} // namespace kgctest
