// The option engine over the dmon table, the metric selection and the time texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_stats.h"
#include "option_parser.h"
#include "smi_options.h"

namespace {

// Owns the words and an argv that points into them. A copy would still point into the strings of
// its source, so build it in place and leave words alone afterwards.
struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and short ones keep their characters inside the object.
        words.insert(words.begin(), "dmon");
        for (auto &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

// args is declared first and so destroyed last: the parser is made from its argv and is gone
// before the strings are.
struct Parsed {
    Args args;
    SmiOptionParser *parser = nullptr;
    explicit Parsed(std::vector<std::string> w, const CmdLineOption *table = kDmonOptions) : args(std::move(w))
    {
        EXPECT_EQ(smiOptionParserCreate(args.argc(), args.argv.data(), table, 7, &parser), 0);
    }
    ~Parsed() { smiOptionParserDestroy(parser); }
};

// Lookups name an option by its row number, so id has to equal the position in the table. In the
// dmon table, for example, row 0 is -i, 1 is -d and 2 is -c.
TEST(OptionEngine, TablesNumberTheirRowsAndKinds)
{
    for (const CmdLineOption *table : {kDmonOptions, kPmonOptions, kDaemonOptions})
        for (uint64_t i = 0; i < 7; ++i) {
            EXPECT_EQ(table[i].id, i);
            EXPECT_STREQ(table[i].separator, "\n\t");
        }
    EXPECT_EQ(kDmonOptions[6].kind, 0u);
    EXPECT_EQ(kDaemonOptions[5].kind, 0u);
    EXPECT_STREQ(kDaemonOptions[3].shortName, "-p");
    EXPECT_STREQ(kPmonOptions[1].help, "      Collection delay/interval in seconds [default=1sec, max=10secs]");
}

// Result 1 names a word that is neither an option nor a value, 2 an option without its value. In
// "-d -c 3" the word -c is itself a row, so it cannot serve as the value of -d; in "-h 5" the 5 is
// stray because -h takes none. Repeating an option is allowed.
TEST(OptionEngine, CheckOrder)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        const char *named;
    } cases[] = {
        {{}, 0, nullptr},
        {{"-d", "5", "-c", "3"}, 0, nullptr},
        {{"--foo"}, 1, "--foo"},
        {{"-h", "5"}, 1, "5"},
        {{"5"}, 1, "5"},
        {{"-d"}, 2, "-d"},
        {{"-d", "-c", "3"}, 2, "-d"},
        {{"-d", "-5"}, 0, nullptr}, // no row, so a value here; the lookups refuse it later
        {{"-i", "-"}, 0, nullptr},
        {{"-h", "-h"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        Parsed p(c.args);
        const char *unknown = nullptr, *missing = nullptr;
        const int r = smiOptionCheckOrder(p.parser, &unknown, &missing);
        std::string all;
        for (auto &a : c.args)
            all += a + " ";
        EXPECT_EQ(r, c.result) << all;
        // Only the pointer that belongs to the result is checked.
        if (c.result == 1) {
            EXPECT_STREQ(unknown, c.named) << all;
        }
        if (c.result == 2) {
            EXPECT_STREQ(missing, c.named) << all;
        }
    }
}

// -d and --delay are the same row, so the first one wins and 0x10 is read as hexadecimal 16, not
// the later 3. A lone "-" counts as a value, while "-5" is refused here although the order check
// lets it pass.
TEST(OptionEngine, LookupsUseTheFirstOccurrenceAndRefuseOptionLikeValues)
{
    Parsed p({"-d", "0x10", "--delay", "3", "-c", "-5", "-i", "-", "-s"});
    unsigned long long n = 0;
    EXPECT_EQ(smiOptionFind(p.parser, 1), 1);
    ASSERT_EQ(smiOptionGetUll(p.parser, 1, &n), 1);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(smiOptionGetUll(p.parser, 2, &n), 0); // "-5"
    const char *v = nullptr;
    ASSERT_EQ(smiOptionGetString(p.parser, 0, &v), 1);
    EXPECT_STREQ(v, "-");
    EXPECT_EQ(smiOptionGetString(p.parser, 3, &v), 0); // last argument
    EXPECT_EQ(smiOptionIsPresent(p.parser, 5), 0);
    // The table has rows 0 to 6, so 7 is the first number outside it and is reported as absent.
    EXPECT_EQ(smiOptionFind(p.parser, 7), 0); // beyond the table
}

// Empty but needed: smiOptionsCreate returns null when the usage callback is null, which the
// metric selection case checks.
void noUsage(SmiOptionParser *, int) {}
void noHelp(SmiOptionParser *) {}

std::vector<std::string> metricNames(SmiOptions *o)
{
    std::vector<std::string> names;
    for (uint64_t i = 0; i < o->metrics->count; ++i)
        names.push_back(vectorAt<MetricPair>(o->metrics, i)->name);
    return names;
}

// Names follow the order of the letters, and a repeated letter adds nothing. The mode can narrow a
// letter: m gives fb and bar1 in modes 0 and 5 but only fb in mode 1. After a refused letter the
// metrics found before it stay, so "pe" returns -1 with pwr and gtemp still in the list.
TEST(MetricSelection, LettersInOrderOnceEach)
{
    struct Case {
        const char *letters;
        int mode;
        int result;
        std::vector<std::string> names;
    } cases[] = {
        {"uu", 0, 0, {"3d", "2d", "mem", "enc", "dec"}},
        {"mu", 0, 0, {"fb", "bar1", "3d", "2d", "mem", "enc", "dec"}},
        {"m", 1, 0, {"fb"}},
        {"m", 5, 0, {"fb", "bar1"}},
        {"puc", 0, 0, {"pwr", "gtemp", "3d", "2d", "mem", "enc", "dec", "mclk", "pclk"}},
        {"vt", 2, 0, {"pviol", "tviol", "rxpci", "txpci"}},
        {"pe", 0, -1, {"pwr", "gtemp"}},
        {"", 0, -1, {}},
    };
    Args a({});
    for (const Case &c : cases) {
        // New options for each case, as the selection collects into the list they hold.
        SmiOptions *o = smiOptionsCreate(a.argc(), a.argv.data(), kDmonOptions, 7, noUsage, noHelp);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(smiParseMetricSelection(o, c.letters, c.mode), c.result) << c.letters;
        EXPECT_EQ(metricNames(o), c.names) << c.letters;
        smiOptionsDestroy(o);
    }
    EXPECT_EQ(smiOptionsCreate(a.argc(), a.argv.data(), kDmonOptions, 7, nullptr, noHelp), nullptr);
}

// Row 1 with default 7 and maximum 600: the default applies only when the option is absent, and
// the maximum itself is allowed. Zero, text and negative values give -1 instead of falling back to
// 7.
TEST(BoundedNumbers, DefaultZeroAndMaximum)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        uint32_t value;
    } cases[] = {{{}, 0, 7},           {{"-d", "0x10"}, 0, 16}, {{"-d", "600"}, 0, 600}, {{"-d", "601"}, -1, 0},
                 {{"-d", "0"}, -1, 0}, {{"-d", "x"}, -1, 0},    {{"-d", "-5"}, -1, 0}};
    for (const Case &c : cases) {
        Args a(c.args);
        SmiOptions *o = smiOptionsCreate(a.argc(), a.argv.data(), kDmonOptions, 7, noUsage, noHelp);
        uint32_t v = 0;
        EXPECT_EQ(smiOptionGetBounded(o, 1, 7, 600, &v), c.result);
        if (c.result == 0) {
            EXPECT_EQ(v, c.value);
        }
        smiOptionsDestroy(o);
    }
}

// The day comes from the path and the text adds the time: 12:30:15 is 45015 seconds after
// 1709251200, giving 1709296215. 24:00:00 is accepted as the end of the day, 86400 seconds on, but
// nothing beyond it.
TEST(TimeRange, DateFromTheFileNameAndBoundedFields)
{
    // The expected seconds are in UTC; tzset makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    Args a({});
    SmiOptions *o = smiOptionsCreate(a.argc(), a.argv.data(), kDmonOptions, 7, noUsage, noHelp);
    o->path = strdup("/var/log/xwstats/xwstats-20240301-node7");
    struct Case {
        const char *text;
        int result;
        uint32_t seconds;
    } cases[] = {{"0:0:0", 0, 1709251200}, {"12:30:15", 0, 1709296215}, {"24:00:00", 0, 1709337600},
                 {"24:00:01", -1, 0},      {"24:01:00", -1, 0},         {"-1:00:00", -1, 0},
                 {"10:-5:00", -1, 0},      {"10:60:00", -1, 0},         {"10:00", -1, 0}};
    for (const Case &c : cases) {
        uint32_t t = 0;
        EXPECT_EQ(smiParseTimeRange(o, c.text, &t), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
    free(o->path);
    // A valid time is still refused when the name has no full eight-digit date.
    o->path = strdup("/tmp/stats-2024");
    uint32_t t = 0;
    EXPECT_EQ(smiParseTimeRange(o, "1:0:0", &t), -1);
    smiOptionsDestroy(o);
}

} // namespace
