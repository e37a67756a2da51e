// The unique-serial pass on boards that share serials (boards/queries-serial.board). The pass runs
// once per loaded library, so every scenario runs in a forked child of a parent that never ran it.
#include <cstring>
#include <map>

#include "query_fixture.h"

using namespace qztest;

namespace {

// Gives the serial on success and the return code in angle brackets otherwise, such as "<999>", so
// one string comparison covers both outcomes.
std::string serialOf(const char *bdf)
{
    // The long serials have 31 characters, so with the terminator they fill these 32 bytes
    // exactly.
    char buf[32];
    const qzmlReturn_t rc = qzmlDeviceGetSerial(deviceAt(bdf), buf, sizeof buf);
    return rc == QZML_SUCCESS ? buf : "<" + std::to_string(rc) + ">";
}

// What the boards report when no suffix is added: two pairs that share a serial and one board
// alone with S2. The failure test below also uses its keys as the list of boards.
const std::map<std::string, std::string> kPlain = {
    {"0000:03:00.0", "S1"},
    {"0000:04:00.0", "S1"},
    {"0000:05:00.0", "S2"},
    {"0000:06:00.0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
    {"0000:07:00.0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
};

void expectSerials(const std::map<std::string, std::string> &want)
{
    for (const auto &[bdf, serial] : want)
        EXPECT_EQ(serialOf(bdf.c_str()), serial) << bdf;
}

} // namespace

// The number in a suffix follows the UUIDs and not the bus addresses: 03 gets -1 and 04 gets -0.
// In the 31-character pair the suffix replaces the final "34", so the length stays 31.
TEST(UniqueSerial, RunsOfEqualSerialsGetSuffixesInUuidOrder)
{
    runIsolated([] {
        const std::string log = debugLogTo(logPathFor("unique"));
        setenv("__QZML_UNIQUE_SERIAL", "1", 1);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        expectSerials({
            {"0000:03:00.0", "S1-1"},
            {"0000:04:00.0", "S1-0"},
            {"0000:05:00.0", "S2"},
            // the suffix takes the serial's last characters rather than running past the field
            {"0000:06:00.0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012-1"},
            {"0000:07:00.0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012-0"},
        });
        // "S1-1" needs five bytes with its terminator, so a size of 4 is one short. Plain "S1"
        // would have fitted, which shows that the suffixed serial is the one measured.
        char small[5];
        EXPECT_EQ(qzmlDeviceGetSerial(deviceAt("0000:03:00.0"), small, 4), QZML_ERROR_INSUFFICIENT_SIZE);
        // Exactly one line is expected although several serials have been queried by now.
        EXPECT_EQ(messagesOf(readLog(log), "DEBUG", "tsapiInitializeUniqueSerial"),
                  std::vector<std::string>{"Running with __QZML_UNIQUE_SERIAL on"});

        // once per loaded library: a new life reads the serials again and leaves them alone
        qzmlShutdown();
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        expectSerials(kPlain);
        qzmlShutdown();
    });
}

// "11" guards against a comparison that looks at the first character only. Each value gets a child
// of its own, so neither the environment nor the state of the pass carries over to the next.
TEST(UniqueSerial, OnlyTheSingleCharacterOneSwitchesItOn)
{
    for (const char *value : {"11", "0", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(value ? value : "unset");
        runIsolated([value] {
            if (value)
                setenv("__QZML_UNIQUE_SERIAL", value, 1);
            else
                unsetenv("__QZML_UNIQUE_SERIAL");
            ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
            expectSerials(kPlain);
            qzmlShutdown();
        });
    }
}

// The board that loses its UUID is the only one with serial S2, so it needs no suffix itself, yet
// the queries of all five boards must fail. The attribute is changed in the parent before the fork
// and put back after the child has ended.
TEST(UniqueSerial, ASerialWithoutUuidFailsEverySerialQuery)
{
    const std::string uuid = hwmon("0000:05:00.0", "uuid");
    const std::string saved = ctl::attr(uuid);
    setOrDrop(uuid, nullptr);
    runIsolated([] {
        const std::string log = debugLogTo(logPathFor("nouuid"));
        setenv("__QZML_UNIQUE_SERIAL", "1", 1);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        for (const auto &[bdf, serial] : kPlain)
            EXPECT_EQ(serialOf(bdf.c_str()), "<999>") << bdf;
        EXPECT_EQ(messagesOf(readLog(log), "ERROR", "tsapiInitializeUniqueSerial"),
                  std::vector<std::string>{"GPU returned serial but no UUID"});
        // the verdict outlives the library's life
        qzmlShutdown();
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        EXPECT_EQ(serialOf("0000:03:00.0"), "<999>");
        qzmlShutdown();
    });
    ctl::setAttr(uuid, saved);
}

// With 04 unreadable, only one S1 is left to the pass, so 03 keeps its serial without a suffix.
// The unreadable board fails its own query and spoils no other.
TEST(UniqueSerial, BoardsWithoutSerialAreLeftOut)
{
    const std::string serial = hwmon("0000:04:00.0", "serial");
    const std::string saved = ctl::attr(serial);
    failReads(serial);
    runIsolated([] {
        setenv("__QZML_UNIQUE_SERIAL", "1", 1);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        EXPECT_EQ(serialOf("0000:04:00.0"), "<999>");
        EXPECT_EQ(serialOf("0000:03:00.0"), "S1"); // alone with its serial now
        EXPECT_EQ(serialOf("0000:05:00.0"), "S2");
        qzmlShutdown();
    });
    ctl::clearFailure(serial);
    ctl::setAttr(serial, saved);
}
