// Clocks, temperature, fan, power and the PCI Express link on the simulated boards.
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "device_queries.h"
#include "query_fixture.h"

using namespace qztest;

namespace {

// Lets a test rewrite board A's attributes freely: set remembers what was there and TearDown puts
// it back, so tests need no restore code of their own. A change made around set, directly through
// setOrDrop, is not remembered.
class Physical : public QueryTest {
protected:
    std::string at(const std::string &attr) const { return hwmon(kA, attr); }
    std::string link(const std::string &attr) const { return pciDir(kA) + "/" + attr; }

    // Sets each attribute (nullptr: absent) and restores the board's own values afterwards.
    void set(const std::string &path, const char *content)
    {
        // Only the first change of a path is recorded. Recording later ones would replace the
        // board's own value with a test value and restore the wrong text.
        if (!saved_.count(path)) {
            // Existence is checked separately so that an absent attribute is not confused with an
            // empty one; the restore has to remove the first and rewrite the second.
            const bool exists = access(ctl::treePath(path).c_str(), F_OK) == 0;
            saved_[path] = exists ? std::optional<std::string>(ctl::attr(path)) : std::nullopt;
        }
        setOrDrop(path, content);
    }
    void TearDown() override
    {
        // A null pointer makes setOrDrop remove the attribute again. This runs before the base
        // class's own teardown.
        for (const auto &[path, content] : saved_)
            setOrDrop(path, content ? content->c_str() : nullptr);
        QueryTest::TearDown();
    }

    std::map<std::string, std::optional<std::string>> saved_; // nullopt: was absent
};

const char *const kNodes[] = {"3d", "2d", "hd", "fus", "ddr0"};

} // namespace

// Readings are rounded up to the next multiple of 50000: 1250001 gives 1300000, 933000 gives
// 950000 and 1 gives 50000, while 1250000 and 0 are already multiples and stay.
TEST_F(Physical, ClockTypesReadTheirNodesRoundedUp)
{
    // each node a distinct value, so a wrong node shows
    const std::map<std::string, const char *> current = {
        {"3d", "1250001"}, {"2d", "1250000"}, {"hd", "1"}, {"fus", "0"}, {"ddr0", "933000"}};
    for (const auto &[node, value] : current)
        set(at("kfreq_" + node), value);
    // The results show the mapping: types 0, 1 and 4 read 3d, type 5 reads 2d, types 3, 6 and 7
    // read hd, type 8 reads fus, and types 2 and 9 read ddr0. Types from 10 on are refused and
    // leave the 7 in place.
    const struct {
        qzmlClockType_t type;
        qzmlReturn_t rc;
        unsigned int khz;
    } cases[] = {
        {0, 0, 1300000}, {1, 0, 1300000}, {2, 0, 950000}, {3, 0, 50000}, {4, 0, 1300000}, {5, 0, 1250000},
        {6, 0, 50000},   {7, 0, 50000},   {8, 0, 0},      {9, 0, 950000}, {10, 2, 7},     {11, 2, 7},
        {12, 2, 7},
    };
    for (const auto &c : cases) {
        unsigned int khz = 7;
        EXPECT_EQ(qzmlDeviceGetClockInfo(deviceAt(kA), c.type, &khz), c.rc) << c.type;
        EXPECT_EQ(khz, c.khz) << c.type;
    }
    set(at("kfreq_3d"), "abc");
    unsigned int khz = 7;
    EXPECT_EQ(qzmlDeviceGetClockInfo(deviceAt(kA), 0, &khz), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetClockInfo(deviceAt(kA), 0, nullptr), QZML_ERROR_INVALID_ARGUMENT);
}

TEST_F(Physical, MaximumFallsBackToTheDefaultOnlyWhenAbsent)
{
    // Removes every maximum, so the table below shows the built-in defaults alone.
    for (const char *node : kNodes)
        set(at(std::string("max_freq_") + node), nullptr);
    const struct {
        qzmlClockType_t type;
        qzmlReturn_t rc;
        unsigned int khz;
    } defaults[] = {
        {0, 0, 1300000}, {1, 0, 1300000}, {2, 0, 1000000}, {3, 0, 1000000}, {4, 0, 1300000}, {5, 0, 1500000},
        {6, 0, 1000000}, {7, 0, 1000000}, {8, 0, 1500000}, {9, 0, 1000000}, {10, 2, 7},      {11, 2, 7},
    };
    for (const auto &c : defaults) {
        unsigned int khz = 7;
        EXPECT_EQ(qzmlDeviceGetMaxClockInfo(deviceAt(kA), c.type, &khz), c.rc) << c.type;
        EXPECT_EQ(khz, c.khz) << c.type;
    }

    unsigned int khz = 7;
    set(at("max_freq_2d"), "1000001\n");
    EXPECT_EQ(qzmlDeviceGetMaxClockInfo(deviceAt(kA), 5, &khz), QZML_SUCCESS);
    // The maximum is rounded up in steps of 50000 like the current clock, so 1000001 becomes
    // 1050000.
    EXPECT_EQ(khz, 1050000u);
    // A file that exists but cannot be read is an error. Falling back to the default here would
    // hide a driver fault behind a plausible number.
    failReads(at("max_freq_2d"));
    EXPECT_EQ(qzmlDeviceGetMaxClockInfo(deviceAt(kA), 5, &khz), QZML_ERROR_UNKNOWN);
    set(at("max_freq_2d"), "(null)\n");
    // "(null)" is treated like an absent attribute and brings back the default.
    EXPECT_EQ(qzmlDeviceGetMaxClockInfo(deviceAt(kA), 5, &khz), QZML_SUCCESS);
    EXPECT_EQ(khz, 1500000u);

    // back ends outside the entries: the defaults of types 10 and 11, and the clock-id selector
    khz = 7;
    // The public query refuses type 11, but the back end does hold a default for it. Type 12 has
    // none and must leave the earlier 1350000 untouched.
    EXPECT_EQ(deviceGetDefaultClockInfo(deviceAt(kA), 11, &khz), QZML_SUCCESS);
    EXPECT_EQ(khz, 1350000u);
    EXPECT_EQ(deviceGetDefaultClockInfo(deviceAt(kA), 12, &khz), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(khz, 1350000u);
    // Remembers the log position, so that only messages written after it are compared.
    const size_t from = mark();
    EXPECT_EQ(deviceGetClock(deviceAt(kA), 0, 1, &khz), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(since(from, "ERROR", "deviceGetClock"),
              std::vector<std::string>{"clockId 1 does not match any of the qzmlClockId_t types"});
    // The maximum still reads "(null)" at this point, so type 5 ends at its default of 1500000.
    EXPECT_EQ(deviceGetClock(deviceAt(kA), 5, 3, &khz), QZML_SUCCESS);
    EXPECT_EQ(khz, 1500000u);
}

// The output is written before the range check, so a refused 15001 still reaches the caller along
// with the error. Accepted values run from -4999 to 15000. The oversized rows are chosen to look
// plausible if cut to 32 bits: 4294962297 is 2^32 - 4999 and would turn into -4999.
TEST_F(Physical, TemperatureIsStoredBeforeItIsJudged)
{
    const struct {
        const char *text;
        qzmlReturn_t rc;
        int value;
    } cases[] = {
        {"4550\n", 0, 4550},
        {"15000\n", 0, 15000},
        {"15001\n", 6, 15001},
        {"-250\n", 0, -250},
        {"-4999\n", 0, -4999},
        {"-5000\n", 6, -5000},
        {"-5\n", 0, -5},
        {"-\n", 2, 0},
        {nullptr, 6, 0},
        // beyond the signed 32-bit field: refused, never wrapped into a plausible reading
        {"4294962297\n", 999, 0},
        {"0xffffffff\n", 999, 0},
        {"-2147483649\n", 999, 0},
    };
    for (const auto &c : cases) {
        set(at("temperature"), c.text);
        int t = 12345;
        EXPECT_EQ(qzmlDeviceGetTemperature(deviceAt(kA), 0, &t), c.rc) << (c.text ? c.text : "absent");
        EXPECT_EQ(t, c.value) << (c.text ? c.text : "absent");
    }
    int t = 12345;
    // A sensor type other than 0 is refused before anything is stored, so the marker survives.
    EXPECT_EQ(qzmlDeviceGetTemperature(deviceAt(kA), 1, &t), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(t, 12345);
}

// Readings up to 100 pass as percent in the first rows; larger ones are divided by the full scale
// and capped. 2150 of 4200 gives 51 with the fraction dropped, and 9000 of 6000 is held at 100. An
// absent maximum turns 3500 into 50, which means a full scale of 7000. A zero maximum yields 0 and
// no division.
TEST_F(Physical, FanSpeedInPercentOrRevolutions)
{
    const struct {
        const char *speed, *max;
        qzmlReturn_t rc;
        unsigned int pct;
    } cases[] = {
        {"45\n", "6000\n", 0, 45},
        {"100\n", "6000\n", 0, 100},
        {"3500\n", nullptr, 0, 50},
        {"9000\n", "6000\n", 0, 100},
        {"2150\n", "4200\n", 0, 51},
        {"150\n", "0\n", 0, 0},
        {"EIO", "6000\n", 999, 0},
        {nullptr, "6000\n", 6, 0},
        // readings beyond their 32-bit fields: the speed is refused, the full scale unreadable
        {"0x100000032\n", "6000\n", 999, 0},
        {"3500\n", "0x100001770\n", 0, 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed ? c.speed : "absent");
        set(at("fan_max_speed"), c.max);
        // "EIO" is a marker for this loop and is never written to the attribute. A readable 40 is
        // put there first, so a result of 40 would reveal that the read error was ignored.
        if (c.speed && strcmp(c.speed, "EIO") == 0) {
            set(at("fan_speed"), "40\n");
            failReads(at("fan_speed"));
        } else {
            set(at("fan_speed"), c.speed);
        }
        // Failed rows expect 0 and not 77, because the query clears its output even when it
        // returns an error.
        unsigned int pct = 77;
        EXPECT_EQ(qzmlDeviceGetFanSpeed(deviceAt(kA), &pct), c.rc);
        EXPECT_EQ(pct, c.pct);
    }
}

// Out-of-range readings are replaced and still reported as success. Usage above 500 becomes 0, and
// a limit outside 10 to 500 becomes 150. Absent or unparsable text is an error instead, with the
// output at 0.
TEST_F(Physical, PowerAndItsLimitAreReplacedWhenImplausible)
{
    const struct {
        const char *attr, *text;
        qzmlReturn_t rc;
        unsigned int watts;
    } cases[] = {
        {"power", "500\n", 0, 500},      {"power", "501\n", 0, 0},          {"power", nullptr, 6, 0},
        {"power_limit", "9\n", 0, 150},  {"power_limit", "10\n", 0, 10},    {"power_limit", "500\n", 0, 500},
        {"power_limit", "501\n", 0, 150}, {"power_limit", "x\n", 2, 0},
    };
    for (const auto &c : cases) {
        set(at(c.attr), c.text);
        unsigned int w = 77;
        const qzmlReturn_t rc = strcmp(c.attr, "power") == 0 ? qzmlDeviceGetPowerUsage(deviceAt(kA), &w)
                                                              : qzmlDeviceGetEnforcedPowerLimit(deviceAt(kA), &w);
        EXPECT_EQ(rc, c.rc) << c.attr << " " << (c.text ? c.text : "absent");
        EXPECT_EQ(w, c.watts) << c.attr << " " << (c.text ? c.text : "absent");
    }
}

// Maps link speeds to generations 1 to 5; an unlisted 64.0 GT/s gives error 3 and leaves the
// output at 77. A width of 0 is an error for the current link, though the 0 is stored, but a
// success for the maximum. 4294967312 is 2^32 + 16 and must not pass as 16.
TEST_F(Physical, PcieLinkGenerationAndWidth)
{
    using Query = qzmlReturn_t (*)(qzmlDevice_t, unsigned int *);
    const struct {
        Query q;
        const char *attr, *text;
        qzmlReturn_t rc;
        unsigned int value;
    } cases[] = {
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "2.5 GT/s PCIe\n", 0, 1},
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "5.0 GT/s PCIe\n", 0, 2},
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "8.0 GT/s PCIe\n", 0, 3},
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "16.0 GT/s PCIe\n", 0, 4},
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "32.0 GT/s PCIe\n", 0, 5},
        {qzmlDeviceGetCurrPcieLinkGeneration, "current_link_speed", "64.0 GT/s PCIe\n", 3, 77},
        {qzmlDeviceGetMaxPcieLinkGeneration, "max_link_speed", "16.0 GT/s PCIe\n", 0, 4},
        {qzmlDeviceGetMaxPcieLinkGeneration, "max_link_speed", nullptr, 6, 77},
        {qzmlDeviceGetCurrPcieLinkWidth, "current_link_width", "8\n", 0, 8},
        {qzmlDeviceGetCurrPcieLinkWidth, "current_link_width", "0\n", 3, 0},
        {qzmlDeviceGetCurrPcieLinkWidth, "current_link_width", "x16\n", 3, 77},
        {qzmlDeviceGetMaxPcieLinkWidth, "max_link_width", "16\n", 0, 16},
        {qzmlDeviceGetMaxPcieLinkWidth, "max_link_width", "0\n", 0, 0},
        {qzmlDeviceGetMaxPcieLinkWidth, "max_link_width", "x16\n", 3, 77},
        {qzmlDeviceGetMaxPcieLinkWidth, "max_link_width", "4294967312\n", 999, 77}, // not cut to 16
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + (c.text ? c.text : "absent"));
        set(link(c.attr), c.text);
        unsigned int v = 77;
        EXPECT_EQ(c.q(deviceAt(kA), &v), c.rc);
        EXPECT_EQ(v, c.value);
    }
    set(link("current_link_width"), "4\n");
    // The text is a valid 4, so the unknown error can only come from the failed read and not from
    // parsing.
    failReads(link("current_link_width"));
    unsigned int v = 77;
    EXPECT_EQ(qzmlDeviceGetCurrPcieLinkWidth(deviceAt(kA), &v), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(qzmlDeviceGetCurrPcieLinkWidth(deviceAt(kA), nullptr), QZML_ERROR_INVALID_ARGUMENT);
}

TEST_F(Physical, QueriesWithoutABackEnd)
{
    qzmlDevice_t d = deviceAt(kA);
    unsigned int count = 0, clocks[4];
    // A memory clock of 0 is refused as an argument, while 1000 gets as far as the lookup and is
    // not found. With room announced for four entries, a null array is refused before that lookup.
    EXPECT_EQ(qzmlDeviceGetSupportedGraphicsClocks(d, 0, &count, clocks), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetSupportedGraphicsClocks(d, 1000, &count, clocks), QZML_ERROR_NOT_FOUND);
    count = 4;
    EXPECT_EQ(qzmlDeviceGetSupportedGraphicsClocks(d, 1000, &count, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetSupportedGraphicsClocks(d, 1000, &count, clocks), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(count, 4u);
    // These two report "not supported" even for null pointers, so that answer takes precedence
    // over the argument check.
    EXPECT_EQ(qzmlDeviceGetPcieThroughput(nullptr, 0, nullptr), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlDeviceGetPcieReplayCounter(nullptr, nullptr), QZML_ERROR_NOT_SUPPORTED);

    qzmlViolationTime_t v{1, 2};
    EXPECT_EQ(qzmlDeviceGetThermalViolationStatus(d, &v), QZML_SUCCESS);
    EXPECT_EQ(v.violationTime, 2u);
    EXPECT_EQ(qzmlDeviceGetThermalViolationStatus(d, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    char ptr[32];
    snprintf(ptr, sizeof ptr, "%p", (void *)d);
    const auto lines = messagesOf(log(), "DEBUG", "qzmlDeviceGetThermalViolationStatus");
    ASSERT_FALSE(lines.empty());
    // This entry line has no space between the signature and the argument list, so ")(" marks the
    // border; adding one keeps the closing bracket with the signature.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(")(") + 1),
              "Entering qzmlDeviceGetThermalViolationStatus(qzmlDevice_t device, qzmlViolationTime_t *violTime)");
    // Three more characters than the pointer text cover the opening bracket, the comma and the
    // space. The second address is left unchecked.
    EXPECT_EQ(lines[0].substr(lines[0].find(")(") + 1, strlen(ptr) + 3), std::string("(") + ptr + ", ");
}
