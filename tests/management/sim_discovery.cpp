// Discovery and the device table, each scenario on its own simulated machine (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <pci/pci.h>
}

#include "isolated.h"
#include "logging_private.h"
#include "qzml.h"
#include "qzml_internal.h"
#include "simctl.h"

using qztest::runIsolated;
namespace ctl = qzsim::ctl;

namespace {

// libpci's own device order, which the table must follow.
std::vector<std::string> libpciOrder()
{
    std::vector<std::string> out;
    pci_access *pacc = pci_alloc();
    pci_init(pacc);
    pci_scan_bus(pacc);
    for (pci_dev *d = pacc->devices; d; d = d->next) {
        char bdf[32];
        // Gives the same form as the busId of a record, for example 0000:03:00.0, so the two can
        // be compared as text.
        snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", (unsigned)d->domain, d->bus, d->dev, d->func);
        out.push_back(bdf);
    }
    // Frees the device list too, which is why the ids were copied into strings first.
    pci_cleanup(pacc);
    return out;
}

// The set says which boards belong in the table and libpci says in what order. The cap at
// QZML_MAX_DEVICES drops those that come last in that order.
std::vector<std::string> expectedTable(const std::set<std::string> &boards)
{
    std::vector<std::string> out;
    for (const auto &bdf : libpciOrder())
        if (boards.count(bdf) && out.size() < QZML_MAX_DEVICES)
            out.push_back(bdf);
    return out;
}

std::vector<std::string> tableBusIds()
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < globals.deviceCount; ++i)
        out.push_back(globals.devices[i].busId);
    return out;
}

// Gives an empty string when the path cannot be resolved, which no stored sysfs path of a real
// board equals.
std::string resolved(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

// Returns a pointer into the global table, or null when no record has that bus id. Callers check
// it with ASSERT before they read a field.
const qzmlDeviceRecord_t *record(const std::string &bdf)
{
    for (uint32_t i = 0; i < globals.deviceCount; ++i)
        if (bdf == globals.devices[i].busId)
            return &globals.devices[i];
    return nullptr;
}

std::string logFile() { return "/tmp/qzml-discovery-" + std::to_string(getpid()) + ".log"; }

// Must run before qzmlInit and in the same process, because the log name contains the process id.
void debugLog()
{
    unlink(logFile().c_str());
    setenv("__QZML_DBG_LVL", "DEBUG", 1);
    setenv("__QZML_DBG_FILE", logFile().c_str(), 1);
}

} // namespace

TEST(Discovery, Mixed)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        const auto expected = expectedTable({"0000:03:00.0", "0000:04:00.0", "0000:07:00.0", "0000:08:00.0"});
        EXPECT_EQ(tableBusIds(), expected);
        for (uint32_t i = 0; i < globals.deviceCount; ++i) {
            const qzmlDeviceRecord_t &rec = globals.devices[i];
            const std::string dir = std::string("/sys/bus/pci/devices/") + rec.busId;
            EXPECT_EQ(rec.index, i);
            // The record stores the place the bus link leads to, not the link under
            // /sys/bus/pci/devices.
            EXPECT_EQ(std::string(rec.sysfsPath), resolved(dir));
            EXPECT_EQ(std::string(rec.sysfsPath).rfind("/sys/devices/pci0000:00/", 0), 0u) << rec.sysfsPath;
        }
        const qzmlDeviceRecord_t *qz = record("0000:03:00.0");
        ASSERT_TRUE(qz);
        // The vendor is in the upper 16 bits and the device in the lower: 0x1fe0 and 0x2200 give
        // 0x1FE02200. The subsystem id is packed the same way.
        EXPECT_EQ(qz->pciDeviceId, 0x1FE02200u);
        EXPECT_EQ(qz->pciSubSystemId, 0x1FE02202u);
        EXPECT_STREQ(qz->name, "Device 2200");
        EXPECT_STREQ(qz->driverPath, "/sys/bus/pci/drivers/krt410d");
        EXPECT_EQ(qz->domain, 0u);
        EXPECT_EQ(qz->bus, 3);
        EXPECT_EQ(qz->device, 0);
        const qzmlDeviceRecord_t *second = record("0000:04:00.0");
        ASSERT_TRUE(second);
        // The table also takes boards of a second vendor id, 0x10ee.
        EXPECT_EQ(second->pciDeviceId, 0x10EE5500u);
        const qzmlDeviceRecord_t *bare = record("0000:08:00.0");
        ASSERT_TRUE(bare);
        // A board without a driver still gets a record, with an empty driver path.
        EXPECT_STREQ(bare->driverPath, "");
        EXPECT_EQ(checkVirtKernelMod(), 0);

        // A handle of the board in vGPU host mode carries a vGPU context, created once.
        const qzmlDeviceRecord_t *host = record("0000:07:00.0");
        ASSERT_TRUE(host);
        qzmlDevice_t h1 = nullptr, h2 = nullptr, plain = nullptr;
        ASSERT_EQ(qzmlDeviceGetHandleByIndex(host->index, &h1), QZML_SUCCESS);
        ASSERT_NE(h1->vgpuContext, nullptr);
        auto *ctx = h1->vgpuContext;
        ASSERT_EQ(qzmlDeviceGetHandleByIndex(host->index, &h2), QZML_SUCCESS);
        // The second request must return the context made by the first. A new one per request
        // would leave the earlier pointer without an owner.
        EXPECT_EQ(h2->vgpuContext, ctx);
        ASSERT_EQ(qzmlDeviceGetHandleByIndex(qz->index, &plain), QZML_SUCCESS);
        EXPECT_EQ(plain->vgpuContext, nullptr);
        qzmlShutdown();
        // Shutdown empties the table, so handles and record pointers taken earlier must not be
        // used after it.
        EXPECT_EQ(globals.deviceCount, 0u);
    });
}

TEST(Discovery, VfioBoardIsSkippedForTheFirstDriverPath)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        const auto order = tableBusIds();
        ASSERT_EQ(order, expectedTable({"0000:01:00.0", "0000:02:00.0"}));
        // The scenario only proves something when the vfio board is met first.
        ASSERT_STREQ(globals.devices[0].driverPath, "/sys/bus/pci/drivers/vfio-pci");
        // The vfio-pci board is record 0 and stays in the table, but the first driver path is
        // taken from the next board.
        EXPECT_STREQ(globals.firstDriverPath, "/sys/bus/pci/drivers/krt410d");
        // The result is 1 with a vfio-pci board in the table. In the Mixed test, where the checked
        // boards have krt410d or no driver, it is 0.
        EXPECT_EQ(checkVirtKernelMod(), 1);
        qzmlShutdown();
    });
}

TEST(Discovery, TenBoardsKeepTheFirstNine)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        std::set<std::string> all;
        for (const char *b : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0a"})
            all.insert(std::string("0000:") + b + ":00.0");
        const auto expected = expectedTable(all);
        // Guards the scenario itself: ten ids go in and the cap leaves nine, so the table has one
        // board to refuse.
        ASSERT_EQ(expected.size(), 9u);
        EXPECT_EQ(tableBusIds(), expected);
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_SUCCESS);
        EXPECT_EQ(n, 9u);
        qzmlShutdown();
    });
}

TEST(Discovery, NoBoardFailsTheInitialisation)
{
    runIsolated([] {
        // Has to come before the init, whose failure message is looked for below.
        debugLog();
        EXPECT_EQ(qzmlInit(), QZML_ERROR_NOT_FOUND);
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
        // A failed init must not count as a life of the library, otherwise the next one would skip
        // the discovery and report success.
        EXPECT_EQ(globals.initCount, 0u);
        EXPECT_TRUE(qztest::hasMessage(qztest::readLog(logFile()), "ERROR", "result is N/A (6) after dmalInit()"));
        // a later init starts again from scratch and fails the same way
        EXPECT_EQ(qzmlInit(), QZML_ERROR_NOT_FOUND);
    });
}

TEST(Discovery, ScanFailureReturnsInsteadOfEndingTheProcess)
{
    runIsolated([] {
        debugLog();
        // A scan that breaks down gives UNKNOWN, while one that finds no board gives NOT_FOUND.
        EXPECT_EQ(qzmlInit(), QZML_ERROR_UNKNOWN);
        unsigned int n = 0;
        EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_ERROR_UNINITIALIZED);
        bool errorLine = false;
        // Searches by level and function name, so the wording of the scan error may vary.
        for (const auto &l : qztest::readLog(logFile()))
            errorLine = errorLine || (l.level == "ERROR" && l.func == "pciError");
        EXPECT_TRUE(errorLine);
        EXPECT_TRUE(qztest::hasMessage(qztest::readLog(logFile()), "ERROR",
                                       "result is Unknown Error (999) after dmalInit()"));
    },
                // leaving libpci's failed scan abandons what it had allocated for it
                qztest::Leaks::Ignore);
}

// A path the record's 256-byte fields cannot hold is never cut: the board (or its driver) counts
// as unresolved.
TEST(Discovery, OverlongPathsAreNotCut)
{
    runIsolated([] {
        // The prefix has 24 characters, so this directory has 249. With "/0000:0b:00.0" added, 13
        // more, the path reaches 262, while a 256-byte field holds 255 and its terminator.
        const std::string deep = "/sys/devices/pci0000:00/" + std::string(225, 'p');
        const std::string longDriver(240, 'd'); // resolved: 261 characters
        // Builds a board as sysfs shows it: a directory with the attribute files, and a link to it
        // from the bus directory.
        auto addBoard = [](const std::string &dir, const std::string &bdf) {
            ctl::addDir(dir);
            const std::vector<std::pair<const char *, const char *>> files = {
                {"vendor", "0x1fe0\n"},           {"device", "0x2200\n"},
                {"subsystem_vendor", "0x1fe0\n"}, {"subsystem_device", "0x2202\n"},
                {"class", "0x030000\n"},          {"revision", "0x01\n"},
                {"resource", "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"},
            };
            for (const auto &[name, text] : files)
                ctl::setAttr(dir + "/" + name, text);
            // substr(4) cuts off "/sys". From /sys/bus/pci/devices three steps up lead back to
            // /sys, so the link reads ../../../devices/ and so on.
            ctl::addLink("/sys/bus/pci/devices/" + bdf, "../../.." + dir.substr(4));
        };
        ctl::addDir(deep);
        addBoard(deep + "/0000:0b:00.0", "0000:0b:00.0"); // resolved path of 262 characters
        addBoard("/sys/devices/pci0000:00/0000:0c:00.0", "0000:0c:00.0");
        ctl::addDir("/sys/bus/pci/drivers/" + longDriver);
        // The device directory is three levels below /sys, so three steps up reach it from there
        // as well.
        ctl::addLink("/sys/devices/pci0000:00/0000:0c:00.0/driver", "../../../bus/pci/drivers/" + longDriver);

        // The tree has to be complete at this point, because the scan runs during the init.
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        // Without its own path the board is left out, whereas an overlong driver path below costs
        // the other board just that field.
        EXPECT_EQ(record("0000:0b:00.0"), nullptr);
        const qzmlDeviceRecord_t *c = record("0000:0c:00.0");
        ASSERT_TRUE(c);
        EXPECT_STREQ(c->driverPath, "");
        // the default boards are still all there, numbered without gaps
        for (uint32_t i = 0; i < globals.deviceCount; ++i)
            EXPECT_EQ(globals.devices[i].index, i);
        qzmlShutdown();
    });
}

TEST(DeviceTable, Entries)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        unsigned int n = 0;
        ASSERT_EQ(qzmlDeviceGetCount(&n), QZML_SUCCESS);
        // The lookup by bus id further down reads record 1, so two boards are the minimum.
        ASSERT_GE(n, 2u);
        for (unsigned int i = 0; i < n; ++i) {
            qzmlDevice_t dev = nullptr;
            ASSERT_EQ(qzmlDeviceGetHandleByIndex(i, &dev), QZML_SUCCESS);
            // A handle is the address of the record in the table, not a copy.
            EXPECT_EQ(dev, &globals.devices[i]);
            // Starts at a value other than the expected one, so a call that writes nothing is
            // noticed.
            unsigned int index = 99;
            EXPECT_EQ(qzmlDeviceGetIndex(dev, &index), QZML_SUCCESS);
            EXPECT_EQ(index, i);
            unsigned int d = 9, b = 9, s = 9;
            EXPECT_EQ(qzmlGetPciDeviceForIndex(i, &d, &b, &s), QZML_SUCCESS);
            EXPECT_EQ(b, globals.devices[i].bus);
        }
        qzmlDevice_t dev = nullptr;
        unsigned int x = 0;
        // Valid indexes run from 0 to n - 1, so n is the first one refused.
        EXPECT_EQ(qzmlDeviceGetHandleByIndex(n, &dev), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlDeviceGetHandleByIndex(0, nullptr), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlDeviceGetIndex(nullptr, &x), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlGetPciDeviceForIndex(n, &x, &x, &x), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlGetPciDeviceForIndex(0, &x, nullptr, &x), QZML_ERROR_INVALID_ARGUMENT);

        qzmlDevice_t found = nullptr;
        // Looks up by domain, bus and device. The function number is not part of the search.
        EXPECT_EQ(findHandleByBusId(globals.devices[1].domain, globals.devices[1].bus, globals.devices[1].device,
                                    &found),
                  QZML_SUCCESS);
        EXPECT_EQ(found, &globals.devices[1]);
        EXPECT_EQ(findHandleByBusId(0, 0xfe, 0, &found), QZML_ERROR_NOT_FOUND);
        qzmlShutdown();
    });
}

TEST(DeviceTable, PciInfo)
{
    runIsolated([] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        qzmlDevice_t dev = nullptr;
        for (unsigned int i = 0; i < globals.deviceCount; ++i)
            if (std::string(globals.devices[i].busId) == "0000:03:00.0")
                dev = &globals.devices[i];
        ASSERT_TRUE(dev);
        qzmlPciInfo_t pci;
        // The pattern marks the bytes the call leaves alone, which the check of busId[16] relies
        // on.
        memset(&pci, 0xAB, sizeof pci);
        ASSERT_EQ(qzmlDeviceGetPciInfo(dev, &pci), QZML_SUCCESS);
        EXPECT_STREQ(pci.busIdLegacy, "0000:03:00.0");
        // The id has 12 characters and the remaining 4 of the 16 must be zero. The explicit length
        // keeps those zeros in the comparison.
        EXPECT_EQ(std::string(pci.busId, 16), std::string("0000:03:00.0\0\0\0\0", 16));
        EXPECT_EQ((unsigned char)pci.busId[16], 0xAB); // only the legacy-sized head is written
        EXPECT_EQ(pci.domain, 0u);
        EXPECT_EQ(pci.bus, 3u);
        EXPECT_EQ(pci.device, 0u);
        EXPECT_EQ(pci.function, 0u);
        EXPECT_EQ(pci.pciDeviceId, dev->pciDeviceId);
        EXPECT_EQ(pci.pciSubSystemId, dev->pciSubSystemId);
        // The query marks the ids of this record as fetched.
        EXPECT_EQ(dev->pciIdCache.fetched, 1u);
        EXPECT_EQ(qzmlDeviceGetPciInfo(dev, nullptr), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlDeviceGetPciInfo(nullptr, &pci), QZML_ERROR_INVALID_ARGUMENT);
        qzmlShutdown();
    });
}

TEST(DeviceTable, ParseBusId)
{
    struct Case {
        const char *text;
        qzmlReturn_t rc;
        unsigned int domain, bus, device, function;
    };
    // A missing domain or function counts as 0, but "03:00" with neither is refused, as is text
    // after the function. Digits are hexadecimal: "1:a:1f.7" gives domain 1, bus 10, device 31 and
    // function 7.
    const Case cases[] = {
        {"0000:03:00.0", 0, 0, 3, 0, 0}, {"0000:03:00", 0, 0, 3, 0, 0}, {"03:00.0", 0, 0, 3, 0, 0},
        {"1:a:1f.7", 0, 1, 0xa, 0x1f, 7}, {"03:00", 2, 0, 0, 0, 0}, {"3", 2, 0, 0, 0, 0}, {"0000:03:00.0-1", 2, 0, 0, 0, 0}, {"", 2, 0, 0, 0, 0},
    };
    runIsolated([&] {
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        for (const Case &c : cases) {
            // 77 is not an expected result, so a field the parser forgot to set shows up.
            unsigned int d = 77, b = 77, s = 77, f = 77;
            EXPECT_EQ(qzmlUtilParseBusId(c.text, &d, &b, &s, &f), c.rc) << c.text;
            // After a refusal the four numbers are not checked, so nothing here fixes what they
            // hold then.
            if (c.rc == QZML_SUCCESS) {
                EXPECT_EQ(d, c.domain) << c.text;
                EXPECT_EQ(b, c.bus) << c.text;
                EXPECT_EQ(s, c.device) << c.text;
                EXPECT_EQ(f, c.function) << c.text;
            }
        }
        unsigned int v = 0;
        EXPECT_EQ(qzmlUtilParseBusId(nullptr, &v, &v, &v, &v), QZML_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(qzmlUtilParseBusId("0:1.0", &v, &v, &v, nullptr), QZML_ERROR_INVALID_ARGUMENT);
        qzmlShutdown();
    });
}

// The bus-id rows of the functions bound to qz drivers; nothing in the tool set asks for them yet.
TEST(GpuRows, CountsEveryFunctionFillsUpToCapacitySortedById)
{
    qzGpuRow_t rows[4];
    // The fill shows which rows were written. An untouched busId still begins with 0x7f.
    memset(rows, 0x7f, sizeof rows);
    ASSERT_EQ(findGpuDevices(4, rows), 3);
    // Two rows have the same empty id, so sorting by id does not settle their order. They are
    // compared as a set.
    std::set<std::string> unnamed{rows[0].busId, rows[1].busId};
    EXPECT_EQ(unnamed, (std::set<std::string>{"0000:05:00.0", "0000:07:00.0"}));
    EXPECT_STREQ(rows[0].id, "");
    // "qz" sorts after the empty ids, which puts this row last although its bus number lies
    // between the other two.
    EXPECT_STREQ(rows[2].busId, "0000:06:00.0");
    EXPECT_STREQ(rows[2].id, "qz");
    EXPECT_EQ(rows[3].busId[0], 0x7f) << "a row past the count was written";

    // Filled again because the first call wrote rows 0 to 2, and row 1 has to be seen untouched
    // this time.
    memset(rows, 0x7f, sizeof rows);
    EXPECT_EQ(findGpuDevices(1, rows), 3) << "the count goes on past the capacity";
    EXPECT_EQ(rows[1].busId[0], 0x7f) << "a row past the capacity was written";
    // With capacity 0 no row is written, so a null array is allowed. A caller can get the count
    // this way before it allocates.
    EXPECT_EQ(findGpuDevices(0, nullptr), 3);
}

TEST(GpuRows, OverlongEntryFailsTheList)
{
    qzGpuRow_t rows[4];
    // One entry that does not fit fails the whole call with -1. It is neither cut nor left out of
    // the count.
    EXPECT_EQ(findGpuDevices(4, rows), -1);
}
