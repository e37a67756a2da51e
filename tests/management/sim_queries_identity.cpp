// Identity and driver queries on the simulated boards.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>

#include "query_fixture.h"

using namespace qztest;

namespace {

using TextQuery = qzmlReturn_t (*)(qzmlDevice_t, char *, unsigned int);

// Adds nothing to QueryTest; it only gives these tests a suite name of their own.
class Identity : public QueryTest {};

// Copies with the length the caller gives; returns the text or "<rc>" on failure.
std::string query(TextQuery q, qzmlDevice_t d, unsigned int length, qzmlReturn_t *rc = nullptr)
{
    // The '#' filling exposes a missing terminator as trailing marks in the returned text, and the
    // zero in the last byte keeps the string constructor inside the buffer. A length above 128
    // would let the query write past the end.
    char buf[128];
    memset(buf, '#', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    const qzmlReturn_t r = q(d, buf, length);
    if (rc)
        *rc = r;
    // Failures become text such as "<999>", so one string comparison covers both the code and the
    // content. Pass rc where the code is needed by itself.
    return r == QZML_SUCCESS ? std::string(buf) : "<" + std::to_string(r) + ">";
}

} // namespace

// Checks both sides of the length limit. "QZ5600" has six characters, so length 6 is refused for
// want of a terminator and 7 returns the whole text.
TEST_F(Identity, KeptTextsWithTheirLengthBoundary)
{
    struct Case {
        const char *what;
        TextQuery q;
        const char *bdf;
        std::string want;
        // Kept per row because the VBIOS query answers a short buffer with "not supported", where
        // the others report insufficient size.
        qzmlReturn_t tooShort;
    };
    const Case cases[] = {
        {"name", qzmlDeviceGetName, kA, "QZ2200-II", QZML_ERROR_INSUFFICIENT_SIZE},
        {"name", qzmlDeviceGetName, kB, "QZ5600", QZML_ERROR_INSUFFICIENT_SIZE},
        {"serial", qzmlDeviceGetSerial, kA, "QZ2202A0317001", QZML_ERROR_INSUFFICIENT_SIZE},
        {"uuid", qzmlDeviceGetUUID, kB, "1fe05600-8b14-47e0-a2c9-0000b1120042", QZML_ERROR_INSUFFICIENT_SIZE},
        {"vbios", qzmlDeviceGetVbiosVersion, kA, "2.0.13", QZML_ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " of " + c.bdf);
        qzmlDevice_t d = deviceAt(c.bdf);
        qzmlReturn_t rc = 0;
        // A recognisable text proves that a refused call leaves the buffer alone and does not
        // write a truncated value.
        char buf[128] = "untouched";
        EXPECT_EQ(c.q(d, buf, (unsigned int)c.want.size()), c.tooShort);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_EQ(query(c.q, d, (unsigned int)c.want.size() + 1, &rc), c.want);
    }
}

TEST_F(Identity, VbiosPrefixIsDroppedWithoutRegardToCase)
{
    const struct {
        const char *raw;
        const char *kept;
    } cases[] = {
        {"KRT410DFIRMWARE-2.0\n", "2.0"},
        {"krt410dfirmware-2.0.13\n", "2.0.13"},
        {"qz5500firmware-1.2.3\n", "qz5500firmware-1.2.3"}, // another board's prefix is kept
        {"3.1\n", "3.1"},
    };
    for (const auto &c : cases) {
        setOrDrop(hwmon(kA, "vbios_version"), c.raw);
        // The VBIOS text is kept after its first read, so without a restart the second row would
        // still see "2.0". The handle is looked up again afterwards.
        restart();
        EXPECT_EQ(query(qzmlDeviceGetVbiosVersion, deviceAt(kA), 64), c.kept) << c.raw;
    }
    // Puts the board's own text back for the tests that follow.
    setOrDrop(hwmon(kA, "vbios_version"), "krt410dfirmware-2.0.13\n");
}

// The first query settles the answer until the next restart, whether it was a text or a failure.
// Board A covers a changed text and board B a read error.
TEST_F(Identity, TextsAndTheirFailuresAreReadOnce)
{
    struct Case {
        TextQuery q;
        const char *attr;
    };
    const Case cases[] = {
        {qzmlDeviceGetSerial, "serial"}, {qzmlDeviceGetUUID, "uuid"}, {qzmlDeviceGetVbiosVersion, "vbios_version"}};
    qzmlDevice_t a = deviceAt(kA), b = deviceAt(kB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr);
        // This query fills the cache and must come before the attribute is changed.
        const std::string good = query(c.q, a, 80);
        setOrDrop(hwmon(kA, c.attr), "changed\n");
        EXPECT_EQ(query(c.q, a, 80), good);
        // Still one read after two queries, so the second answer came from memory and not from a
        // fresh read that happened to match.
        EXPECT_EQ(readsOf(hwmon(kA, c.attr)), 1u);

        // a failure is kept as well: the attribute is not tried again once it is readable
        const std::string path = hwmon(kB, c.attr);
        // Saved while the attribute is still readable, so the loop can restore it without knowing
        // each text.
        const std::string saved = ctl::attr(path);
        failReads(path);
        EXPECT_EQ(query(c.q, b, 80), "<999>");
        ctl::clearFailure(path);
        EXPECT_EQ(query(c.q, b, 80), "<999>");
        EXPECT_EQ(readsOf(path), 1u);
        ctl::setAttr(path, saved);
    }
    // Drops the kept serial so that "(null)" is actually read. The attribute can be changed after
    // the restart because the text is fetched by the first query and not during init.
    restart();
    setOrDrop(hwmon(kA, "serial"), "(null)\n");
    EXPECT_EQ(query(qzmlDeviceGetSerial, deviceAt(kA), 32), "<6>");
    // Board A's three attributes still hold "changed" or "(null)" at this point and have to be
    // restored.
    setOrDrop(hwmon(kA, "serial"), "QZ2202A0317001\n");
    setOrDrop(hwmon(kA, "uuid"), "1fe02200-3c5a-4d21-9e07-0000a0317001\n");
    setOrDrop(hwmon(kA, "vbios_version"), "krt410dfirmware-2.0.13\n");
}

// All eight threads may find the text not yet kept. One of them must read it while the rest wait
// for that result, giving equal texts and a single read.
TEST_F(Identity, RacingFirstQueriesReadTheDriverOnce)
{
    qzmlDevice_t d = deviceAt(kB);
    std::vector<std::thread> threads;
    // Sized in advance so each thread writes only its own element and needs no lock; growing the
    // vector while they run would move the elements. The index is captured by value because the
    // loop changes it.
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = query(qzmlDeviceGetUUID, d, 80); });
    for (auto &t : threads)
        t.join();
    for (const auto &s : seen)
        EXPECT_EQ(s, "1fe05600-8b14-47e0-a2c9-0000b1120042");
    EXPECT_EQ(readsOf(hwmon(kB, "uuid")), 1u);
}

// Board B is named QZ5600 yet reports the QZ2200 brand, with the chip selector at 0. The back
// end's log line must show the same brand, as number 2.
TEST_F(Identity, BrandOfBoardsWithoutTheQz5500Identity)
{
    qzmlBrandType_t brand = 0;
    qzmlDevice_t d = deviceAt(kB);
    ASSERT_EQ(qzmlDeviceGetBrand(d, &brand), QZML_SUCCESS);
    EXPECT_EQ(brand, (qzmlBrandType_t)QZML_BRAND_QZ2200);
    EXPECT_EQ(globals.chipSelector, 0u);
    EXPECT_EQ(messagesOf(log(), "DEBUG", "tsapiDeviceGetBrand"),
              std::vector<std::string>{"qzmlIndex " + std::to_string(d->index) + " -> brand 2. qzmlResult 0"});
}

// "2.1.0" takes five characters and a terminator, hence 5 is refused and 6 is enough. The short
// call and the good one together cost a single read of the version file.
TEST_F(Identity, DriverVersionIsReadOnceFromTheFirstDriver)
{
    char buf[32];
    EXPECT_EQ(qzmlSystemGetDriverVersion(buf, 5), QZML_ERROR_INSUFFICIENT_SIZE);
    ASSERT_EQ(qzmlSystemGetDriverVersion(buf, 6), QZML_SUCCESS);
    EXPECT_STREQ(buf, "2.1.0");
    EXPECT_EQ(qzmlSystemGetDriverVersion(nullptr, 6), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(readsOf(std::string(globals.firstDriverPath) + "/module/version"), 1u);
}

TEST_F(Identity, DriverModelNeedsFiveBytes)
{
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(qzmlDeviceGetDriverModel(deviceAt(kA), buf, 4), QZML_ERROR_INSUFFICIENT_SIZE);
    // Compared with an explicit size because the untouched buffer has no terminator; it also shows
    // that not one byte was written.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, '#'));
    ASSERT_EQ(qzmlDeviceGetDriverModel(deviceAt(kA), buf, 5), QZML_SUCCESS);
    EXPECT_STREQ(buf, "MESA");
}

TEST_F(Identity, EntryAndReturnLinesShareTheirPosition)
{
    qzmlDevice_t d = deviceAt(kA);
    char buf[8];
    qzmlDeviceGetDriverModel(d, buf, 8);
    qzmlDeviceGetName(d, buf, 3);
    char ptr[32], ptrBuf[32];
    // Addresses differ from run to run, so the expected text is built with the same %p format as
    // the log.
    snprintf(ptr, sizeof ptr, "%p", (void *)d);
    snprintf(ptrBuf, sizeof ptrBuf, "%p", (void *)buf);
    const auto lines = messagesOf(log(), "DEBUG", "qzmlDeviceGetDriverModel");
    const std::vector<std::string> want = {
        std::string("Entering qzmlDeviceGetDriverModel(qzmlDevice_t device, char *name, unsigned int length) (") +
            ptr + ", " + ptrBuf + ", 0x8)",
        "Returning 0 (Success)"};
    EXPECT_EQ(lines, want);
    const auto name = messagesOf(log(), "DEBUG", "qzmlDeviceGetName");
    ASSERT_EQ(name.size(), 2u);
    // This entry prints its length as plain 3, while the driver model entry above prints 0x8. The
    // formats belong to the individual functions and are checked as they are.
    EXPECT_EQ(name[0], std::string("Entering qzmlDeviceGetName(qzmlDevice_t device, char *name, unsigned int length) (") +
                           ptr + ", " + ptrBuf + ", 3)");
    EXPECT_EQ(name[1], "Returning 7 (Insufficient Size)");
    // Minus one means that no line has been seen yet. The first match sets the position and each
    // later one must equal it.
    int line = -1;
    for (const auto &l : log())
        if (l.func == "qzmlDeviceGetName") {
            if (line < 0)
                line = l.line;
            EXPECT_EQ(l.line, line);
        }
}

TEST_F(Identity, DisplayFollowsTheCardsConnectors)
{
    // Seven is neither state, so it shows whether the query wrote a result.
    qzmlEnableState_t on = 7;
    ASSERT_EQ(qzmlDeviceGetDisplayActive(deviceAt(kA), &on), QZML_SUCCESS);
    EXPECT_EQ(on, 1u);
    ASSERT_EQ(qzmlDeviceGetDisplayActive(deviceAt(kB), &on), QZML_SUCCESS);
    EXPECT_EQ(on, 0u);

    // read on every call: a connector that goes away is seen at once
    const std::string hdmi = "/sys/class/drm/card0-HDMI-A-1/status";
    ctl::setAttr(hdmi, "disconnected\n");
    ASSERT_EQ(qzmlDeviceGetDisplayActive(deviceAt(kA), &on), QZML_SUCCESS);
    EXPECT_EQ(on, 0u);
    ctl::setAttr(hdmi, "connected\n");

    // This link ties the board's PCI address to its card node. With it gone the card cannot be
    // found, and the output is still set to 0 along with the error.
    const std::string link = "/dev/dri/by-path/pci-0000:04:00.0-card";
    ASSERT_EQ(unlink(link.c_str()), 0);
    on = 7;
    EXPECT_EQ(qzmlDeviceGetDisplayActive(deviceAt(kB), &on), QZML_ERROR_NOT_FOUND);
    EXPECT_EQ(on, 0u);
    // The relative target resolves from by-path to /dev/dri/card1. The link must come back, since
    // later display queries on this board depend on it.
    ASSERT_EQ(symlink("../card1", link.c_str()), 0);
}

TEST_F(Identity, ProcessNameBoardIdAndUnits)
{
    char name[256];
    ASSERT_EQ(qzmlSystemGetProcessName((unsigned int)getpid(), name, sizeof name), QZML_SUCCESS);
    EXPECT_NE(std::string(name).find("ml_query_tests"), std::string::npos) << name;
    // A zero length counts as a bad argument here, not as a short buffer.
    EXPECT_EQ(qzmlSystemGetProcessName((unsigned int)getpid(), name, 0), QZML_ERROR_INVALID_ARGUMENT);

    unsigned int id = 5, units = 5;
    // The unsupported query must leave its output at 5, whereas the unit count is supported and
    // overwrites it with 0.
    EXPECT_EQ(qzmlDeviceGetBoardId(deviceAt(kA), &id), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(qzmlUnitGetCount(&units), QZML_SUCCESS);
    EXPECT_EQ(units, 0u);
}

TEST_F(Identity, NullArgumentsGiveInvalidArgument)
{
    qzmlDevice_t d = deviceAt(kA);
    char buf[64];
    unsigned int u = 0;
    // Each lambda passes exactly one null pointer and otherwise ordinary values. Wrapping the
    // calls lets functions with different signatures share one loop, and the index printed on
    // failure counts from zero.
    const std::vector<std::function<qzmlReturn_t()>> calls = {
        [&] { return qzmlDeviceGetName(nullptr, buf, 64); },
        [&] { return qzmlDeviceGetName(d, nullptr, 64); },
        [&] { return qzmlDeviceGetBrand(d, nullptr); },
        [&] { return qzmlDeviceGetSerial(nullptr, buf, 64); },
        [&] { return qzmlDeviceGetUUID(d, nullptr, 64); },
        [&] { return qzmlDeviceGetVbiosVersion(nullptr, buf, 64); },
        [&] { return qzmlDeviceGetBoardId(d, nullptr); },
        [&] { return qzmlDeviceGetDriverModel(d, nullptr, 8); },
        [&] { return qzmlSystemGetProcessName(1, nullptr, 8); },
        [&] { return qzmlDeviceGetDisplayActive(nullptr, &u); },
        [&] { return qzmlUnitGetCount(nullptr); },
    };
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), QZML_ERROR_INVALID_ARGUMENT) << "call " << i;
}

// A board of each naming rule (boards/queries-naming.board).
TEST(Naming, ProductNames)
{
    // No fixture here: this test needs another board set and so does its own init and shutdown.
    // The loop uses EXPECT, so a wrong name does not skip the shutdown.
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    const struct {
        const char *bdf;
        const char *name;
    } cases[] = {
        {"0000:03:00.0", "QZ2200-II"},   {"0000:04:00.0", "Device 2200"}, {"0000:05:00.0", "QZ2209"},
        {"0000:06:00.0", "Device 2200"}, {"0000:07:00.0", "QZ5600"},      {"0000:08:00.0", "QZ5501"},
        {"0000:09:00.0", "QZ2200-EM"},   {"0000:0a:00.0", "QZ5500"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(query(qzmlDeviceGetName, deviceAt(c.bdf), 64), c.name) << c.bdf;
    qzmlShutdown();
}

// A board bound to the vGPU host driver (boards/vgpu-host.board).
TEST(DriverModel, VgpuHostIsVirt)
{
    ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
    char buf[8];
    // The answer has four characters like "MESA", so a caller's five-byte buffer suffices for
    // either driver.
    ASSERT_EQ(qzmlDeviceGetDriverModel(deviceAt("0000:06:00.0"), buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "VIRT");
    qzmlShutdown();
}
