// Detection, configuration space, the information file, the closed libraries, the driver probe,
// the card fallback and memory totals: one table of cases per area, one host run per case.
#include "host_run.h"

#include <functional>
#include <string>
#include <vector>

namespace kgctest {
namespace {

// One row of a table: setup shapes the board, and lines is what the host run must answer. The two
// last fields default to nullptr, meaning not checked, so most rows leave them out. A row that
// needs only err has to pass nullptr for closedLibLog first, as DriversDirectoryUnreadable does.
struct Case {
    const char *name;
    std::function<void(Board &)> setup;
    std::vector<std::string> lines;
    const char *closedLibLog = nullptr; // exact record of the stand-ins, when checked
    const char *err = nullptr;          // text the host's stderr must hold
};

// GoogleTest builds the test name from this, so a row's name must be unique within its table and
// hold no spaces or punctuation.
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// One suite shared by all the tables below; the table's prefix keeps equal row names apart, as in
// Detection/Cases.Answer/ForeignVendor.
class Cases : public ::testing::TestWithParam<Case> {};

TEST_P(Cases, Answer)
{
    const Case &c = GetParam();
    Board b;
    c.setup(b);
    const HostRun r = runHost(b);
    expectLines(r, c.lines);
    // Tests the pointer, not the text: an empty string is still compared and demands that no
    // library call was recorded, while nullptr skips the check.
    if (c.closedLibLog) {
        EXPECT_EQ(r.closedLibLog, c.closedLibLog);
    }
    // A substring is enough here, so other output on stderr does not fail the row; the whole text
    // is printed when the search fails.
    if (c.err) {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Removes one line of the information file.
std::string without(const std::string &gpuinfo, const std::string &key)
{
    // The colon keeps a key from matching a longer one that merely starts the same way. Only the
    // first match goes, up to and including its newline. An absent key returns the text unchanged,
    // and a row built on it would then test the ordinary file.
    const size_t at = gpuinfo.find(key + ":");
    return at == std::string::npos ? gpuinfo : gpuinfo.substr(0, at) + gpuinfo.substr(gpuinfo.find('\n', at) + 1);
}

// Builds a setup step that picks the device id and the bound driver. The lambda keeps copies of
// the pointers, not of the characters, so the arguments must outlive the test table; string
// literals do.
auto on(const char *device, const char *driver)
{
    return [=](Board &b) {
        b.device = device;
        b.driver = driver;
    };
}

// Runs the plain setup first and then more, so more can add to the board or override what was set.
// The copy of more is const inside the lambda, which rules out a mutable lambda as argument.
template <typename F>
std::function<void(Board &)> on(const char *device, const char *driver, F more)
{
    return [=](Board &b) {
        on(device, driver)(b);
        more(b);
    };
}

// What the rows that fail at init share. A refusal is more than init=-1: the lines on the record,
// the canaries and the release calls must hold as well.
const std::vector<std::string> kRefused = {"init=-1", "record=set release=set callbacks=none", "canaries=intact",
                                           "release=0 0 record_after=cleared release_null=-1"};

// The numbers tell which driver answered: 777 and 45.5 belong to krt410, 902 and 51.25 to qzgpu. A
// change in the probing order or in the directory check therefore shows up as another reading,
// even though init still gives 0.
INSTANTIATE_TEST_SUITE_P(
    Detection, Cases,
    ::testing::Values(
        // In the product table but not accepted.
        Case{"InTableButNotAccepted", on("0x3301", "qzgpu"), kRefused},
        Case{"ForeignVendor", on("0x2200", "krt410d", [](Board &b) { b.deviceKeys = "vendor = 0x1234\n"; }), kRefused},
        Case{"DriversDirectoryUnreadable",
             on("0x2200", "krt410d", [](Board &b) { b.systemKeys = "fail file.bus/pci/drivers = open:EACCES\n"; }),
             kRefused, nullptr, "Failed to open /sys/bus/pci/drivers: Permission denied\n"},
        // Directory order decides: krt410 sorts before krt410d.
        Case{"FirstDriverInDirectoryOrder",
             on("0x5600", "krt410d", [](Board &b) { b.systemKeys = "dir.bus/pci/drivers/krt410 =\n"; }),
             {"init=0", "core_clock=0 777", "temperature=0 45.5"}},
        Case{"OnlyDirectoriesAreDrivers",
             on("0x5600", "qzgpu", [](Board &b) { b.systemKeys = "file.bus/pci/drivers/krt410 = x\n"; }),
             {"init=0", "core_clock=0 902", "temperature=0 51.25"}},
        // The core clock keeps the driver found at init; the other sources probe on every call.
        Case{"DriverAppearsAfterInit",
             on("0x5600", "qzgpu",
                [](Board &b) {
                    // The directory appears only after init, so one run mixes two sources: the
                    // core clock stays at qzgpu's 902, while the temperature is krt410's 45.5 and
                    // not qzgpu's 51.25.
                    b.hostArgs = {"--after-init-mkdir", "bus/pci/drivers/krt410"};
                }),
             {"init=0", "core_clock=0 902", "temperature=0 45.5", "mem_size=0 2048", "mem_type/64=0 \"GDDR6\" 128",
              "3d_usage=0 37", "mem_usage=0 25", "mem_used=0 500", "firmware_version/64=0 \"qz5500firmware-1.2.3\""}}),
    caseName);

// Init succeeds in every row, and a link that cannot be found answers 0 with status 0, not an
// error. PointerLowBitsCleared sets the capability pointer to 0x43; without its two low bits that
// is 0x40, and the normal 8 and 16 come back. EndMarkerBeforePcie puts 0xff at that same 0x40,
// which ends the walk. In UnknownSpeedCode the byte 0x87 holds speed 7 in its low four bits and
// width 8 above them, so only the speed turns to 0.
INSTANTIATE_TEST_SUITE_P(
    ConfigSpace, Cases,
    ::testing::Values(
        Case{"NoCapabilityList",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.caps = none\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_cur_width=0 0", "pcie_max_speed=0 0", "pcie_max_width=0 0"}},
        Case{"LoopingList",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.caps = loop\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_max_width=0 0"}},
        Case{"NoPcieCapability",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.caps = nopcie\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_max_width=0 0"}},
        Case{"EndMarkerBeforePcie",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.poke.0x40 = 0xff\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_max_width=0 0"}},
        Case{"RootComplexEndpointHasNoLink",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.port_type = 9\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_cur_width=0 0", "pcie_max_speed=0 0", "pcie_max_width=0 0"}},
        Case{"EventCollectorHasNoLink",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.port_type = 10\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_max_width=0 0"}},
        Case{"LegacyEndpointHasALink",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.port_type = 1\n"; }),
             {"init=0", "pcie_cur_speed=0 8", "pcie_cur_width=0 8", "pcie_max_speed=0 16", "pcie_max_width=0 16"}},
        Case{"PointerLowBitsCleared",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.poke.0x34 = 0x43\n"; }),
             {"init=0", "pcie_cur_speed=0 8", "pcie_max_width=0 16"}},
        Case{"FastestRates",
             on("0xf011", "krt410d",
                [](Board &b) {
                    // Current and maximum differ for both speed and width, so a mix-up of the two
                    // would show. The answers carry the bare number, 32 for 32.0 GT/s.
                    b.deviceKeys = "attr.current_link_speed = 32.0 GT/s PCIe\nattr.max_link_speed = 64.0 GT/s PCIe\n"
                                   "attr.current_link_width = 4\nattr.max_link_width = 32\n";
                }),
             {"init=0", "pcie_cur_speed=0 32", "pcie_cur_width=0 4", "pcie_max_speed=0 64", "pcie_max_width=0 32"}},
        // Link Status with speed code 7 and width 8.
        Case{"UnknownSpeedCode",
             on("0xf011", "krt410d", [](Board &b) { b.deviceKeys = "config.poke.0x82 = 0x87 0x00\n"; }),
             {"init=0", "pcie_cur_speed=0 0", "pcie_cur_width=0 8", "pcie_max_speed=0 16"}}),
    caseName);

// 47 characters, so that a 15-character start of a line ends the first 62-character chunk.
const std::string kPad(47, 'z');

// A missing source does not always show in the status. The memory clocks answer -1 when their key
// is gone, but the core clock answers 0 with value 0. The 3d usage depends on the chip: -1 on
// 0x3300, 0 on 0x5600. The maker has a fallback text, so it is expected even without a file.
INSTANTIATE_TEST_SUITE_P(
    InformationFile, Cases,
    ::testing::Values(
        Case{"NoFile",
             on("0x5600", "qzgpu", [](Board &b) { b.gpuinfo.clear(); }),
             {"init=0", "core_clock=0 0", "mem_clock=-1 0", "max_mem_clock=-1 0", "temperature=0 0", "mem_size=0 0",
              "mem_type/64=0 \"\" 0", "3d_usage=0 0", "mem_usage=0 0", "mem_used=0 0", "firmware_version/64=0 \"\"",
              "odm_maker/64=0 \"Tavrel\""}},
        Case{"NoTransferRate",
             on("0x5600", "krt410", [](Board &b) { b.gpuinfo = without(kGpuinfo, "Memory Transfer Rate"); }),
             {"init=0", "mem_clock=-1 0", "max_mem_clock=-1 0"}},
        Case{"Krt310MissingKeys",
             on("0x3300", "qzgpu",
                [](Board &b) {
                    // The 0x3300 board reads its core clock from Main Frequence, where 0x5600 uses
                    // Core Frequence, so this is the key that has to go. The calls may nest in any
                    // order, as each removes a different line.
                    b.gpuinfo =
                        without(without(without(kGpuinfo, "Memory Frequence"), "GPU Use Rate(3d)"), "Main Frequence");
                }),
             {"init=0", "core_clock=0 0", "mem_clock=-1 0", "max_mem_clock=-1 0", "3d_usage=-1 0"}},
        // A key without a value still counts as found.
        Case{"UnparsableValues",
             on("0x5600", "qzgpu",
                [](Board &b) {
                    // The status separates this from a missing key: mem_clock is 0 0 for the value
                    // "fast" here, but -1 0 in NoTransferRate, where the line is gone.
                    b.gpuinfo = "Memory Transfer Rate: fast\nCore Frequence: n/a\nRealtime Temperature: hot\n"
                                "Memory Type:\nMemory Bit Wide: wide\nFirmware Version: \nODM Manufacture:\n";
                }),
             {"init=0", "mem_clock=0 0", "core_clock=0 0", "temperature=0 0", "mem_type/64=0 \"\" 0",
              "firmware_version/64=0 \"\"", "odm_maker/64=0 \"Tavrel\""}},
        // Read 62 characters at a time: a key cut by the chunk end is not found, a key in the rest of
        // a long line is, and a value cut by the chunk end is read up to the cut.
        Case{"ChunkBoundaries",
             on("0x5600", "qzgpu",
                [](Board &b) {
                    // Chunks restart after each newline. Line one: 50 x and 12 more characters end
                    // the chunk inside "Memory Tran", so the key is lost. Line two: 62 y fill a
                    // chunk exactly, the next begins with Core Frequence, and its 903 wins over
                    // the later 902. Line three: 47 z plus the 15 characters of "Memory Size: 12"
                    // make 62, so 12345 reads as 12. Changing any of these lengths moves the cut.
                    b.gpuinfo = std::string(50, 'x') + " Memory Transfer Rate: 4266\n" + std::string(62, 'y') +
                                "Core Frequence: 903\n" + kPad + "Memory Size: 12345\nCore Frequence: 902\n";
                }),
             {"init=0", "mem_clock=-1 0", "core_clock=0 903", "mem_size=0 12"}},
        Case{"FirstOccurrenceCounts",
             on("0x3300", "qzgpu", [](Board &b) { b.gpuinfo = "Main Frequence: 700\n" + std::string(kGpuinfo); }),
             {"init=0", "core_clock=0 700"}}),
    caseName);

// Used memory and usage are separate answers and can disagree: RemainMissing expects 8000 used but
// 0 percent, and Krt310SecondRemainMissing 62.5 percent but 0 used. The two missing-remain rows of
// 0x3300 are not mirror images, since losing ddr0 makes both answers 0. The zero-total rows hold
// the percentage at 0 where used divided by total has no value.
INSTANTIATE_TEST_SUITE_P(
    Memory, Cases,
    ::testing::Values(
        Case{"RemainMissing",
             on("0x5600", "qzgpu", [](Board &b) { b.gpuinfo = without(kGpuinfo, "Memory Remain Size"); }),
             {"init=0", "mem_usage=0 0", "mem_used=0 8000"}},
        Case{"QzgpuZeroTotal",
             on("0x5600", "qzgpu", [](Board &b) { b.gpuinfo = "Memory Size: 0\nMemory Remain Size: 0\n"; }),
             {"init=0", "mem_usage=0 0", "mem_used=0 0"}},
        Case{"Krt310ZeroTotal",
             on("0x3300", "qzgpu",
                [](Board &b) {
                    // This chip has two remain lines, ddr0 and ddr1, in place of the single Memory
                    // Remain Size of 0x5600, so both are given to make the total the only odd
                    // value.
                    b.gpuinfo = "Memory Size: 0\nMemory ddr0 Remain Size: 0\nMemory ddr1 Remain Size: 0\n";
                }),
             {"init=0", "mem_usage=0 0", "mem_used=0 0"}},
        Case{"Krt310SecondRemainMissing",
             on("0x3300", "qzgpu", [](Board &b) { b.gpuinfo = without(kGpuinfo, "Memory ddr1 Remain Size"); }),
             {"init=0", "mem_usage=0 62.5", "mem_used=0 0"}},
        Case{"Krt310FirstRemainMissing",
             on("0x3300", "qzgpu", [](Board &b) { b.gpuinfo = without(kGpuinfo, "Memory ddr0 Remain Size"); }),
             {"init=0", "mem_usage=0 0", "mem_used=0 0"}},
        Case{"Krt410ZeroTotal",
             on("0x5600", "krt410",
                [](Board &b) {
                    b.krt410Hwmon = "attr.krt410_hwmon/fb_memory_total = 0\nattr.krt410_hwmon/fb_memory_used = 0\n";
                }),
             {"init=0", "mem_usage=0 0", "mem_used=0 0"}},
        // Unreadable values read as 0, never as what the stack held.
        Case{"Krt410UnreadableValues",
             on("0x5600", "krt410",
                [](Board &b) {
                    // Only the used memory is a readable number, and with no total to divide by
                    // the usage stays 0. The 100 comes back as 100, so krt410 figures are taken as
                    // they are; krt410d figures are scaled down to MiB, which turns 1000 and 10
                    // into 0 in the next row.
                    b.krt410Hwmon = "attr.krt410_hwmon/temperature = hot\nattr.krt410_hwmon/usage_3d = x\n"
                                    "attr.krt410_hwmon/fb_memory_used = 100\n";
                    // The core clock of this driver comes from here and not from the attributes
                    // above, so it needs its own unreadable text.
                    b.devfreq = "fast";
                }),
             {"init=0", "core_clock=0 0", "temperature=0 0", "3d_usage=0 0", "mem_size=0 0", "mem_usage=0 0",
              "mem_used=0 100", "mem_type/64=0 \"\" 0", "firmware_version/64=0 \"\""}},
        // Totals below 1 MiB are 0 MiB.
        Case{"Krt410dTotalBelowOneMiB",
             on("0x2200", "krt410d",
                [](Board &b) { b.krt410dHwmon = "hwmon.fb_memory_total = 1000\nhwmon.fb_memory_used = 10\n"; }),
             {"init=0", "mem_usage=0 0", "mem_size=0 0", "mem_used=0 0"}}),
    caseName);

// Without a card the attribute readings become 0 or empty with status 0, while the maximum core
// clock and the memory type keep their values because they do not depend on one. The firmware text
// in Card1 ends in a written-out backslash and n: the attribute's newline is kept and the host
// prints it escaped.
INSTANTIATE_TEST_SUITE_P(
    Cards, Cases,
    ::testing::Values(Case{"Card1",
                           on("0x2200", "krt410d", [](Board &b) { b.drmCard = "card1"; }),
                           {"init=0", "core_clock=0 851", "temperature=0 46.5", "mem_usage=0 14",
                            "firmware_version/64=0 \"krt410dfirmware-2.0.13\\n\""}},
                      Case{"NoCard",
                           on("0x2200", "krt410d", [](Board &b) { b.drmCard.clear(); }),
                           {"init=0", "core_clock=0 0", "mem_clock=0 0", "temperature=0 0", "fan_speed=0 0",
                            "mem_size=0 0", "3d_usage=0 0", "decoder_usage=0 0", "mem_usage=0 0", "mem_used=0 0",
                            "firmware_version/64=0 \"\"", "max_core_clock=0 1200", "mem_type/64=0 \"LPDDR4\" 256"}},
                      // Each attribute falls back on its own: card 0 lacks the fan speed, card 1 has it.
                      Case{"FallbackPerAttribute",
                           on("0x2200", "krt410d",
                              [](Board &b) {
                                  // Temperature is in hundredths, so 4000 reads as 40. Setting it
                                  // on card 0 leaves the fan speed as the attribute that has to be
                                  // looked up elsewhere.
                                  b.krt410dHwmon = "hwmon.temperature = 4000\n";
                                  // The section header opens a second device, so the keys after it
                                  // belong to that board and its card1. Its 9900 is a decoy: a
                                  // fallback for the whole card would answer 99 instead of 40.
                                  b.deviceKeys =
                                      "[device 0000:04:00.0]\ndevice = 0x5600\ndriver = krt410d\ndrm_card = card1\n"
                                      "hwmon.temperature = 9900\nhwmon.fan_speed = 77\n";
                              }),
                           {"init=0", "device=0000:03:00.0", "temperature=0 40", "fan_speed=0 77"}},
                      // Numbers in prefix notation; no leading number reads as 0.
                      Case{"PrefixNotation",
                           on("0x2200", "krt410d",
                              [](Board &b) {
                                  // The prefix picks the base: 0x20 is 32 in hexadecimal and 010
                                  // is 8 in octal, where decimal reading would give 10. The word
                                  // has no digits and gives 0 with status 0.
                                  b.krt410dHwmon =
                                      "hwmon.fan_speed = 0x20\nhwmon.usage_3d0 = 010\nhwmon.kfreq_3d = fast\n";
                              }),
                           {"init=0", "fan_speed=0 32", "3d_usage=0 8", "core_clock=0 0"}}),
    caseName);

// Every row here checks the call record, so both a missing call and an extra one fail. An item is
// put back only after a successful get: HalFails expects no put, but HalItemWithoutValue does,
// though it yields no clock. When the HAL gives nothing, a clock fixed by the device id is used,
// 800, 1000 or 1200 in these rows; the 0x3300 board has no such fallback and answers 0.
INSTANTIATE_TEST_SUITE_P(
    ClosedLibraries, Cases,
    ::testing::Values(Case{"HalAnswers",
                           on("0x5600", "krt410",
                              [](Board &b) {
                                  b.halLib = true;
                                  // 1111 differs from the 1200 that the same device answers in
                                  // HalAbsent, so the result proves the value came from the
                                  // library.
                                  b.env = {"QZSIM_HAL_CLOCK=1111"};
                              }),
                           {"init=0", "max_core_clock=0 1111", "left_loaded=", "left_open="},
                           "qzo_HAL_GetConfigItem item=160\nqzo_HAL_PutConfigItem ours\n"},
                      Case{"HalFails",
                           on("0x5610", "krt410",
                              [](Board &b) {
                                  b.halLib = true;
                                  // The failing status must lead to the fallback of 800 for this
                                  // device, with the get as the only recorded call.
                                  b.env = {"QZSIM_HAL_STATUS=5"};
                              }),
                           {"init=0", "max_core_clock=0 800", "left_loaded="},
                           "qzo_HAL_GetConfigItem item=160\n"},
                      Case{"HalItemWithoutValue",
                           on("0x5500", "qzgpu",
                              [](Board &b) {
                                  b.halLib = true;
                                  // The get succeeds but carries no value, so the clock falls back
                                  // to 1000 and the item still has to be returned.
                                  b.env = {"QZSIM_HAL_CLOCK=none"};
                              }),
                           {"init=0", "max_core_clock=0 1000", "left_loaded="},
                           "qzo_HAL_GetConfigItem item=160\nqzo_HAL_PutConfigItem ours\n"},
                      Case{"HalAbsent", on("0x5600", "krt410"), {"init=0", "max_core_clock=0 1200"}, ""},
                      Case{"Krt310Answers",
                           on("0x3300", "qzgpu",
                              [](Board &b) {
                                  b.krt310Lib = true;
                                  b.env = {"QZSIM_KRT310_RESULT=950"};
                              }),
                           {"init=0", "max_core_clock=0 950", "left_loaded=", "left_open="},
                           "krt310DevGetDevParam param=24 node=/dev/krt310_0 access=rdwr\n"},
                      Case{"Krt310Fails",
                           on("0x3300", "qzgpu",
                              [](Board &b) {
                                  b.krt310Lib = true;
                                  // A negative result is an error code, and the clock must read 0
                                  // rather than pass -5 on.
                                  b.env = {"QZSIM_KRT310_RESULT=-5"};
                              }),
                           {"init=0", "max_core_clock=0 0", "left_loaded=", "left_open="},
                           "krt310DevGetDevParam param=24 node=/dev/krt310_0 access=rdwr\n"},
                      Case{"Krt310WithoutNode",
                           on("0x3300", "qzgpu",
                              [](Board &b) {
                                  b.krt310Lib = true;
                                  b.krt310Node = false;
                                  // The library would answer 950 if it were called. The expected 0
                                  // and the empty record show that the missing device node stops
                                  // the query before that.
                                  b.env = {"QZSIM_KRT310_RESULT=950"};
                              }),
                           {"init=0", "max_core_clock=0 0", "left_loaded="},
                           ""},
                      // Each library answers only its own chip.
                      Case{"NotAskedForOtherChips",
                           on("0x2200", "krt410d",
                              [](Board &b) {
                                  // Both libraries are present with distinct answers, 950 and
                                  // 1111, so a wrong query would show in the clock as well as in
                                  // the record; 1200 means neither was used.
                                  b.krt310Lib = b.halLib = true;
                                  b.env = {"QZSIM_KRT310_RESULT=950", "QZSIM_HAL_CLOCK=1111"};
                              }),
                           {"init=0", "max_core_clock=0 1200"},
                           ""}),
    caseName);

} // namespace
} // namespace kgctest
