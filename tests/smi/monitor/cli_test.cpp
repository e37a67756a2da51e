// qz-smi dmon as a user runs it, on the simulated boards: option checks, help and the selection.
#include <gtest/gtest.h>

#include "isolated.h"
#include "smi_run.h"

namespace {

using smitest::runSmi;

// Reads the golden afresh on each call. QZSMI_GOLDEN has to be a string literal, because it is
// joined to the file name at compile time.
std::string usage()
{
    return qztest::readFile(QZSMI_GOLDEN "/dmon-help.txt");
}

// The usage part of the golden: from its "\n    Usage:" line on.
std::string usageText()
{
    const std::string help = qztest::readFile(QZSMI_GOLDEN "/dmon-help.txt");
    // If the golden has no such line, find returns npos and substr throws std::out_of_range, so
    // the test fails instead of comparing with an empty text.
    return help.substr(help.find("\n    Usage:"));
}

TEST(Dmon, HelpIsTheGolden)
{
    const auto r = runSmi({"dmon", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(runSmi({"dmon", "-c", "3", "--help"}).out, usage());
}

// The case "-d -c 3" shows that a following option is not taken as the value of -d, while "-5" is
// taken and then fails the range check.
TEST(Dmon, OptionErrorsPrintTheUsageWithStatus2)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--foo"}, "Option \"--foo\" is not recognized.\n"},
        {{"-d"}, "Option \"-d\" is missing its value.\n"},
        {{"-d", "-c", "3"}, "Option \"-d\" is missing its value.\n"},
        {{"-i"}, "Option \"-i\" is missing its value.\n"},
        {{"-d", "0"}, "Collection delay/interval should be between 1 second and 600 seconds\n"},
        {{"-d", "601"}, "Collection delay/interval should be between 1 second and 600 seconds\n"},
        {{"-d", "-5"}, "Collection delay/interval should be between 1 second and 600 seconds\n"},
        {{"-c", "0"}, "Invalid value for number of samples to be displayed\n"},
    };
    for (const Case &c : cases) {
        const auto r = runSmi([&] {
            std::vector<std::string> a{"dmon"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        EXPECT_EQ(r.status, 2) << c.message;
        // The usage starts with its own newline, so a blank line stands between message and usage.
        // Whatever the golden has before that point must not be printed.
        EXPECT_EQ(r.out, c.message + usageText()) << c.message;
    }
}

// In the second case 0x10 has to pass the delay check: read as decimal it would stop at 0 and give
// the range error instead. In the third, "-x" is taken as the device list.
TEST(Dmon, SelectionAcceptsNoDevice)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"dmon"}, 255, "Not supported on the device(s)\nFailed to process command line \n\n"},
        {{"dmon", "-d", "0x10", "-s", "e", "-o", "X"},
         255,
         "Not supported on the device(s)\nFailed to process command line \n\n"},
        {{"dmon", "-i", "-x"},
         255,
         "Failed to parse device(s) specified at the command-line\nFailed to process command line \n\n"},
        {{"dmon", "-i", "7"}, 6, "No devices were found\n"},
    };
    for (const Case &c : cases) {
        const auto r = runSmi(c.args);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Dmon, FileOutputGetsTheSelectionMessage)
{
    const std::string file = "/tmp/dmon-out." + std::to_string(getpid());
    const auto r = runSmi({"dmon", "-f", file});
    EXPECT_EQ(r.status, 255);
    // Only the selection's message moves to the file; the command line's own failure text stays on
    // stdout.
    EXPECT_EQ(r.out, "Failed to process command line \n\n");
    EXPECT_EQ(qztest::readFile(file), "Not supported on the device(s)\n");
    unlink(file.c_str());
}

} // namespace
