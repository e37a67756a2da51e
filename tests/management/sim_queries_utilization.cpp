// Utilisation, memory and samples on the simulated boards.
#include <cstring>

#include "query_fixture.h"
#include "timelib_private.h"

using namespace qztest;

namespace {

class Utilization : public QueryTest {
protected:
    std::string at(const char *attr) const { return hwmon(kA, attr); }

    // Fills the record with 0xEE before the query, so a field the library did not write compares
    // equal to kUntouched. The record is returned on failure too, which lets a test see how far
    // the query got.
    qzmlUtilization_t rates(qzmlReturn_t expect = QZML_SUCCESS)
    {
        qzmlUtilization_t u;
        memset(&u, 0xEE, sizeof u);
        EXPECT_EQ(qzmlDeviceGetUtilizationRates(deviceAt(kA), &u), expect);
        return u;
    }

    void setMemory(const char *total, const char *used)
    {
        setOrDrop(at("fb_memory_total"), total);
        setOrDrop(at("fb_memory_used"), used);
    }
};

constexpr unsigned long long GiB = 1ULL << 30;
// Four 0xEE bytes, which is what the memset in rates() leaves in an unwritten unsigned int field.
constexpr unsigned int kUntouched = 0xEEEEEEEEu;

} // namespace

// An absent file or "(null)" in usage_3d0 sends the query on to usage_3d; a read error or
// unparsable text ends it with that error. A number above 100 still succeeds, but gives 0 and logs
// the full reading. 0x100000032 is 4294967296 + 50, so cutting it to 32 bits before the range
// check would pass it off as a valid 50.
TEST_F(Utilization, FirstAttributeThenTheSecondOnlyWhenAbsent)
{
    struct Case {
        const char *first;  // nullptr: absent; "EIO": unreadable
        const char *second;
        qzmlReturn_t rc;
        unsigned int gpu;
        size_t secondReads;
        const char *rangeReading; // the reading of the out-of-range line, if any
    };
    const Case cases[] = {
        {nullptr, "42\n", 0, 42, 1, nullptr},
        {"(null)\n", "42\n", 0, 42, 1, nullptr},
        {"EIO", "42\n", 999, kUntouched, 0, nullptr},
        {"abc\n", "42\n", 2, kUntouched, 0, nullptr},
        {"150\n", "42\n", 0, 0, 0, "150"},
        {"0x100000032\n", "42\n", 0, 0, 0, "4294967346"}, // not cut to 50 first
        {"0x64\n", nullptr, 0, 100, 0, nullptr},
        {"100\n", nullptr, 0, 100, 0, nullptr},
        {nullptr, nullptr, 6, kUntouched, 0, nullptr}, // an absent file leaves no journal entry
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "absent");
        if (c.first && strcmp(c.first, "EIO") == 0) {
            // The attribute holds a valid 1 beneath the failure, so a read that got through would
            // show up as gpu 1 instead of kUntouched.
            setOrDrop(at("usage_3d0"), "1\n");
            failReads(at("usage_3d0"));
        } else {
            setOrDrop(at("usage_3d0"), c.first);
        }
        setOrDrop(at("usage_3d"), c.second);
        // Journal and log position are both taken after the attributes are set, so the counts and
        // messages below belong to this case's query alone.
        ctl::clearJournal();
        const size_t from = mark();
        EXPECT_EQ(rates(c.rc).gpu, c.gpu);
        EXPECT_EQ(readsOf(at("usage_3d")), c.secondReads);
        EXPECT_EQ(since(from, "ERROR", "deviceGetUtilizationRateLinux"),
                  c.rangeReading ? std::vector<std::string>{std::string("query for utilization of usage_3d0 is out of "
                                                                        "range: ") +
                                                            c.rangeReading}
                                 : std::vector<std::string>{});
    }
    // Puts back the usual pair: a first attribute with 17 and no second one.
    setOrDrop(at("usage_3d0"), "17\n");
    setOrDrop(at("usage_3d"), nullptr);
}

// With the first attributes of these four engines gone, their figures can come only from the
// second ones. Every engine has a different value, so a query that read the wrong pair would show
// it.
TEST_F(Utilization, EveryEngineReadsItsOwnPair)
{
    const struct {
        const char *first, *second;
    } pairs[] = {{"usage_2d0", "usage_2d"},
                 {"usage_fus0", "usage_fus"},
                 {"usage_enc0", "usage_enc"},
                 {"usage_dec0", "usage_dec"}};
    for (const auto &p : pairs) {
        setOrDrop(at(p.first), nullptr);
        setOrDrop(at(p.second), nullptr);
    }
    // 250 of 1000 makes the 25 percent expected below, a value no engine attribute holds.
    setMemory("1000\n", "250\n");
    setOrDrop(at("usage_3d0"), "11\n");
    setOrDrop(at("usage_2d"), "22\n");
    setOrDrop(at("usage_fus"), "33\n");
    setOrDrop(at("usage_enc"), "44\n");
    setOrDrop(at("usage_dec"), "55\n");

    const qzmlUtilization_t u = rates();
    EXPECT_EQ(u.gpu, 11u);
    EXPECT_EQ(u.g2d, 22u);
    EXPECT_EQ(u.memory, 25u);
    EXPECT_EQ(u.fus, 33u);

    unsigned int pct = 0, period = 0;
    EXPECT_EQ(qzmlDeviceGetEncoderUtilization(deviceAt(kA), &pct, &period), QZML_SUCCESS);
    EXPECT_EQ(pct, 44u);
    EXPECT_EQ(period, 5u);
    // Cleared so that the 5 checked next must come from the decoder query and not from the encoder
    // query before it.
    period = 0;
    EXPECT_EQ(qzmlDeviceGetDecoderUtilization(deviceAt(kA), &pct, &period), QZML_SUCCESS);
    EXPECT_EQ(pct, 55u);
    EXPECT_EQ(period, 5u);

    // the record stops at its first failure; what came before stays filled
    failReads(at("usage_2d"));
    ctl::clearJournal();
    // The order of the fields shows here: gpu is already filled when the 2D reading fails, and the
    // memory figures come later, so fb_memory_total is not even read.
    const qzmlUtilization_t partial = rates(QZML_ERROR_UNKNOWN);
    EXPECT_EQ(partial.gpu, 11u);
    EXPECT_EQ(partial.memory, kUntouched);
    EXPECT_EQ(readsOf(at("fb_memory_total")), 0u);

    // Drops the second attributes, the failing usage_2d among them, before the first ones return.
    for (const auto &p : pairs)
        setOrDrop(at(p.second), nullptr);
    setOrDrop(at("usage_2d0"), "4\n");
    setOrDrop(at("usage_enc0"), "0\n");
    setOrDrop(at("usage_dec0"), "9\n");
    setOrDrop(at("usage_fus0"), "2\n");
    setMemory("4294967296\n", "612368384\n");
}

// The two ends of the range differ: a total that is too large fails the query, while one below 1
// MB is only logged and still succeeds. For 200 GiB the line says 204800 MB (200 * 1024) and free
// is filled in despite the error; 65536 bytes come out as 0 MB. Used above total fails without a
// log line and leaves free unwritten.
TEST_F(Utilization, MemoryFiguresAndTheirLimits)
{
    struct Case {
        unsigned long long total, used;
        qzmlReturn_t rc;
        unsigned long long free; // 0xEE... when not written
        const char *line;        // ERROR line, or nullptr
    };
    const unsigned long long untouched = 0xEEEEEEEEEEEEEEEEULL;
    const Case cases[] = {
        {8 * GiB, 1 * GiB, 0, 7 * GiB, nullptr},
        {1 * GiB, 2 * GiB, 999, untouched, nullptr},
        {200 * GiB, 0, 999, 200 * GiB, "RM returned out of range total memory (204800 MB)"},
        {128 * GiB, 0, 0, 128 * GiB, nullptr},
        {65536, 0, 0, 65536, "RM returned out of range total memory (0 MB)"},
        {0x100000, 0, 0, 0x100000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        // The temporary strings live until the end of the full expression, so the pointers stay
        // valid throughout the call.
        setMemory((std::to_string(c.total) + "\n").c_str(), (std::to_string(c.used) + "\n").c_str());
        qzmlMemory_t m;
        memset(&m, 0xEE, sizeof m);
        const size_t from = mark();
        EXPECT_EQ(qzmlDeviceGetMemoryInfo(deviceAt(kA), &m), c.rc);
        // Total and used are expected in the failing cases too, since they are stored before the
        // checks that reject them.
        EXPECT_EQ(m.total, c.total);
        EXPECT_EQ(m.used, c.used);
        EXPECT_EQ(m.free, c.free);
        const auto lines = since(from, "ERROR", "deviceGetMemoryInfo");
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }

    // the percentage is cut, not rounded, and 0 for an empty frame buffer
    const struct {
        const char *total, *used;
        unsigned int pct;
    } pcts[] = {{"8589934592\n", "1073741824\n", 12}, {"0\n", "0\n", 0}, {"3\n", "2\n", 66}};
    // rates() stops at its first failure and reads the 3D engine before the memory, so this
    // attribute has to be readable for the percentages to be reached.
    setOrDrop(at("usage_3d0"), "17\n");
    for (const auto &p : pcts) {
        setMemory(p.total, p.used);
        EXPECT_EQ(rates().memory, p.pct) << p.total;
    }

    qzmlMemory_t m;
    memset(&m, 0xEE, sizeof m);
    // The total of 3 is left from the last percentage case. It is stored before used is read, so
    // it survives the failure while used keeps its 0xEE bytes.
    failReads(at("fb_memory_used"));
    EXPECT_EQ(qzmlDeviceGetMemoryInfo(deviceAt(kA), &m), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(m.total, 3ULL);
    EXPECT_EQ(m.used, untouched);
    setMemory("4294967296\n", "612368384\n");
}

// The library keeps the outcome of its first read of the total, value or error, until it is
// restarted, whereas used is read afresh by each successful query. The limits are inclusive:
// exactly 64 GiB and used equal to total both pass, and one byte more of either fails.
TEST_F(Utilization, Bar1TotalIsFetchedOnceWithItsFailure)
{
    struct Case {
        unsigned long long total, used;
        qzmlReturn_t rc;
        const char *line;
    };
    const Case cases[] = {
        {64 * GiB, 64 * GiB, 0, nullptr},
        {64 * GiB + 1, 0, 999, "Returned greater than 64 GiB"},
        {GiB, GiB + 1, 999, "Returned Used Memory greater than Total Memory"},
        {256 << 20, 16 << 20, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        setOrDrop(at("bar_memory_total"), (std::to_string(c.total) + "\n").c_str());
        setOrDrop(at("bar_memory_used"), (std::to_string(c.used) + "\n").c_str());
        // Without a new life the library would go on using the total kept from the previous case
        // and ignore the one just written.
        restart();
        const size_t from = mark();
        qzmlBAR1Memory_t b{};
        EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(deviceAt(kA), &b), c.rc);
        EXPECT_EQ(b.bar1Total, c.total);
        EXPECT_EQ(b.bar1Used, c.used);
        // When used exceeds total, the unsigned difference would wrap to a huge number, so free is
        // compared on success only.
        if (c.rc == QZML_SUCCESS) {
            EXPECT_EQ(b.bar1Free, c.total - c.used);
        }
        const auto lines = since(from, "ERROR", "deviceGetBAR1MemoryInfo");
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }

    // the total stays what the first query read; used is read every time
    setOrDrop(at("bar_memory_total"), "1073741824\n");
    // No restart here, so the library still holds the 256 MiB of the last case although the
    // attribute now says 1 GiB.
    setOrDrop(at("bar_memory_used"), "1\n");
    ctl::clearJournal();
    qzmlBAR1Memory_t b{};
    EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(deviceAt(kA), &b), QZML_SUCCESS);
    EXPECT_EQ(b.bar1Total, 256ULL << 20);
    EXPECT_EQ(b.bar1Used, 1ULL);
    EXPECT_EQ(readsOf(at("bar_memory_total")), 0u);

    restart();
    failReads(at("bar_memory_total"));
    EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(deviceAt(kA), &b), QZML_ERROR_UNKNOWN);
    ctl::clearFailure(at("bar_memory_total"));
    // The attribute is readable again, but the kept error is returned without another read: the
    // total is read once over both queries, and used is not reached.
    EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(deviceAt(kA), &b), QZML_ERROR_UNKNOWN);
    EXPECT_EQ(readsOf(at("bar_memory_total")), 1u);
    EXPECT_EQ(readsOf(at("bar_memory_used")), 0u);
    EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(nullptr, &b), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetBAR1MemoryInfo(deviceAt(kA), nullptr), QZML_ERROR_INVALID_ARGUMENT);
    setOrDrop(at("bar_memory_total"), "268435456\n");
    setOrDrop(at("bar_memory_used"), "16777216\n");
}

// The sampling types are written as bare numbers, and the distinct values show which reading each
// one takes: 1 the 3D engine, 2 the memory percentage (500 of 1000 gives 50), 3 the encoder, 4 the
// decoder and 8 usage_fus0.
TEST_F(Utilization, SamplesAreOneReadingOfTheMoment)
{
    setOrDrop(at("usage_3d0"), "17\n");
    setOrDrop(at("usage_enc0"), "31\n");
    setOrDrop(at("usage_dec0"), "9\n");
    setOrDrop(at("usage_fus0"), "2\n");
    setMemory("1000\n", "500\n");
    const struct {
        qzmlSamplingType_t type;
        unsigned int value;
    } cases[] = {{1, 17}, {2, 50}, {3, 31}, {4, 9}, {8, 2}};
    qzmlDevice_t d = deviceAt(kA);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Zeroed, so that the untouched timestamp of s[1] proves that only one entry was written,
        // though there was room for 64.
        qzmlSample_t s[64] = {};
        qzmlValueType_t vt = 0;
        unsigned int n = 64;
        // The clock is read on both sides of the query, so the sample's timestamp must fall within
        // the call and cannot be an older, stored one.
        const unsigned long long before = timelib_usecSince1970();
        ASSERT_EQ(qzmlDeviceGetSamples(d, c.type, 0, &vt, &n, s), QZML_SUCCESS);
        EXPECT_EQ(vt, (qzmlValueType_t)QZML_VALUE_TYPE_UNSIGNED_INT);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(s[0].sampleValue.uiVal, c.value);
        EXPECT_GE(s[0].timeStamp, before);
        EXPECT_LE(s[0].timeStamp, timelib_usecSince1970());
        EXPECT_EQ(s[1].timeStamp, 0u);

        // nothing younger than the last one seen (plus 100 microseconds)
        unsigned int again = 64;
        // One second past the sample is far beyond the 100 microseconds of tolerance, so a reading
        // taken now still counts as already seen. The count must keep its 64 on this path.
        EXPECT_EQ(qzmlDeviceGetSamples(d, c.type, s[0].timeStamp + 1000000, &vt, &again, s), QZML_ERROR_NOT_FOUND);
        EXPECT_EQ(again, 64u);
    }
    setMemory("4294967296\n", "612368384\n");
}

TEST_F(Utilization, SampleArgumentsAndSizeQuery)
{
    qzmlDevice_t d = deviceAt(kA);
    qzmlSample_t s[2];
    // A marker that no valid answer here uses, which makes it visible whether a refused call has
    // written the value type.
    qzmlValueType_t vt = 9;
    unsigned int n = 0;
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, &vt, &n, s), QZML_ERROR_INVALID_ARGUMENT); // array, no room
    n = 2;
    // Types 5 and 7 are refused with the same code but at different stages: 5 before the value
    // type is written, so vt keeps its 9, and 7 after it, so vt becomes 1.
    EXPECT_EQ(qzmlDeviceGetSamples(d, 5, 0, &vt, &n, s), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(vt, 9u);
    EXPECT_EQ(qzmlDeviceGetSamples(d, 7, 0, &vt, &n, s), QZML_ERROR_INVALID_ARGUMENT); // no 2D reading
    EXPECT_EQ(vt, 1u);
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, nullptr, &n, s), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, &vt, nullptr, s), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetSamples(nullptr, 1, 0, &vt, &n, s), QZML_ERROR_INVALID_ARGUMENT);

    // no array: with room 0 nothing is asked; with room it is a size query
    n = 0;
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, &vt, &n, nullptr), QZML_ERROR_NOT_FOUND);
    n = 64;
    // The size query reports the needed count through n and answers with the insufficient-size
    // code, not with success, so callers have to treat that code as the expected result.
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, &vt, &n, nullptr), QZML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(n, 1u);

    // a failed reading gives its own code
    failReads(at("usage_3d0"));
    n = 2;
    EXPECT_EQ(qzmlDeviceGetSamples(d, 1, 0, &vt, &n, s), QZML_ERROR_UNKNOWN);
    ctl::clearFailure(at("usage_3d0"));

    char ptr[32];
    snprintf(ptr, sizeof ptr, "%p", (void *)d);
    const auto lines = messagesOf(log(), "DEBUG", "qzmlDeviceGetSamples");
    ASSERT_FALSE(lines.empty());
    // The first " (" separates the signature from the argument values, because the signature's own
    // parenthesis follows the name without a space.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" (")),
              "Entering qzmlDeviceGetSamples(qzmlDevice_t device, qzmlSamplingType_t type, unsigned long long "
              "lastSeenTimeStamp, qzmlValueType_t *sampleValType, unsigned int *sampleCount, qzmlSample_t *samples)");
    // The length is that of the pointer text plus 9: one for "(" and eight for ", 1, 0, ". The
    // arguments after that are left out of the comparison.
    EXPECT_EQ(lines[0].substr(lines[0].find(" (") + 1, strlen(ptr) + 9), std::string("(") + ptr + ", 1, 0, ");
}

// These queries have nothing to report, but they still check their arguments. Process samples
// accept null output pointers and refuse a null device.
TEST_F(Utilization, ProcessSamplesAndViolationsHaveNoData)
{
    qzmlDevice_t d = deviceAt(kA);
    unsigned int n = 4;
    qzmlValueType_t vt = 0;
    EXPECT_EQ(qzmlDeviceGetProcessSamples(d, 0, nullptr, nullptr, nullptr), QZML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qzmlDeviceGetProcessSamples(nullptr, 0, &vt, &n, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    char ptr[32];
    snprintf(ptr, sizeof ptr, "%p", (void *)d);
    const auto lines = messagesOf(log(), "DEBUG", "qzmlDeviceGetProcessSamples");
    ASSERT_FALSE(lines.empty());
    // Here the values follow the signature without a space, unlike in the qzmlDeviceGetSamples
    // line. The "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_EQ(lines[0], std::string("Entering qzmlDeviceGetProcessSamples(qzmlDevice_t device, unsigned long long "
                                    "lastSeenTimeStamp, qzmlValueType_t *sampleValType, unsigned int *sampleCount, "
                                    "qzmlProcessSample_t *samples)(") +
                            ptr + ", 0, (nil), (nil), (nil))");

    // The query succeeds without writing anything, so 7 and 8 must survive. A caller that did not
    // initialise the record would read whatever was in it.
    qzmlViolationTime_t v{7, 8};
    EXPECT_EQ(qzmlDeviceGetViolationStatus(d, QZML_PERF_POLICY_THERMAL, &v), QZML_SUCCESS);
    EXPECT_EQ(v.referenceTime, 7u);
    EXPECT_EQ(v.violationTime, 8u);
    EXPECT_EQ(qzmlDeviceGetViolationStatus(d, 1, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    unsigned int pct = 0;
    EXPECT_EQ(qzmlDeviceGetEncoderUtilization(d, &pct, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qzmlDeviceGetUtilizationRates(d, nullptr), QZML_ERROR_INVALID_ARGUMENT);
    // no encoder statistics on these boards
    unsigned int sessions = 0, fps = 0, latency = 0;
    EXPECT_EQ(qzmlDeviceGetEncoderStats(d, &sessions, &fps, &latency), QZML_ERROR_NOT_SUPPORTED);
    // A null output pointer is noticed before the lack of support is reported, so the same query
    // on the same board gives a different code.
    EXPECT_EQ(qzmlDeviceGetEncoderStats(d, &sessions, nullptr, &latency), QZML_ERROR_INVALID_ARGUMENT);
}
