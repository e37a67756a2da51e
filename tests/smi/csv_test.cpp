// The CSV query of --query-gpu=, run as a user would inside the simulated machine (default boards:
// QZ5600 at 0000:04:00.0 is GPU 0, QZ2200-II at 0000:03:00.0 is GPU 1).
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>

#include "simctl.h"
#include "smi_run.h"

using namespace smitest;
namespace ctl = qzsim::ctl;

namespace {

const std::string kHwmon = "/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon";
const std::string kInvalid = "Invalid combination of input arguments. Please run 'qz-smi -h' for help.\n\n";

} // namespace

TEST(Csv, FieldsAndModifiers)
{
    expectCases({
        {{"--query-gpu=name,index", "--format=csv"}, 0, "name, index\nQZ5600, 0\nQZ2200-II, 1\n"},
        {{"--query-gpu=memory.used", "--format=csv"}, 0, "memory.used [MiB]\n3072 MiB\n584 MiB\n"},
        // the header keeps its unit whatever "nounits" says
        {{"--query-gpu=memory.used", "--format=csv,nounits"}, 0, "memory.used [MiB]\n3072\n584\n"},
        {{"--query-gpu=memory.used", "--format=csv,noheader"}, 0, "3072 MiB\n584 MiB\n"},
        {{"--query-gpu=memory.total,memory.free", "--format=nounits,noheader,csv"}, 0, "8192, 5120\n4096, 3512\n"},
        // an alias selects its row, and the header names the row
        {{"--query-gpu=clocks.gr,clocks.mem,clocks.video", "--format=csv"}, 0,
         "clocks.current.graphics [MHz], clocks.current.memory [MHz], clocks.current.video [MHz]\n"
         "1250 MHz, 1000 MHz, 900 MHz\n800 MHz, 950 MHz, 500 MHz\n"},
        {{"--query-gpu=gpu_name,gpu_serial,gpu_uuid,gpu_bus_id", "--format=csv", "-i", "1"}, 0,
         "name, serial, uuid, pci.bus_id\n"
         "QZ2200-II, QZ2202A0317001, 1fe02200-3c5a-4d21-9e07-0000a0317001, 0000:03:00.0\n"},
        // one query fills every field it serves; the same field twice gives two columns
        {{"--query-gpu=pci.sub_device_id,pci.domain,pci.bus,pci.device,pci.device_id,pci.bus", "--format=csv"}, 0,
         "pci.sub_device_id, pci.domain, pci.bus, pci.device, pci.device_id, pci.bus\n"
         "0x1FE05601, 0x0000, 0x04, 0x00, 0x1FE05600, 0x04\n"
         "0x1FE02202, 0x0000, 0x03, 0x00, 0x1FE02200, 0x03\n"},
        {{"--query-gpu=,driver_version,,count,pcie.link.gen.current,vbios_version,", "--format=csv,"}, 0,
         "driver_version, count, pcie.link.gen.current, vbios_version\n2.1.0, 2, 3, 2.1.4\n2.1.0, 2, 3, 2.0.13\n"},
        // '%' units and values are data, never a format
        {{"--query-gpu=fan.speed,utilization.gpu,utilization.memory", "--format=csv"}, 0,
         "fan.speed [%], utilization.gpu [%], utilization.memory [%]\n51 %, 63 %, 37 %\n35 %, 17 %, 14 %\n"},
        {{"--query-gpu=encoder.stats.sessionCount,encoder.stats.averageFps,encoder.stats.averageLatency",
          "--format=csv,noheader"},
         0, "[N/A], [N/A], [N/A]\n[N/A], [N/A], [N/A]\n"},
        // anything after the query switch is ignored; selection comes in index order
        {{"--query-gpu=index", "-q", "--format=csv", "-x"}, 0, "index\n0\n1\n"},
        {{"-i", "1,0", "--query-gpu=pci.bus_id", "--format=csv,noheader"}, 0, "0000:04:00.0\n0000:03:00.0\n"},
        {{"--id=0000:03:00.0", "--query-gpu=name", "--format=csv,noheader"}, 0, "QZ2200-II\n"},
        {{"--query-gpu=name", "--format=csv", "-i", "5"}, 6, "No devices were found\n"},
    });
}

TEST(Csv, TimestampIsLocalTimeWithMilliseconds)
{
    const Result r = runSmi({"--query-gpu=timestamp,index", "--format=csv"});
    ASSERT_EQ(r.status, 0);
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[0], "timestamp, index");
    // "YYYY/MM/DD HH:MM:SS.mmm", 'd' standing for a digit
    auto shaped = [](const std::string &row, const std::string &index) {
        const std::string shape = "dddd/dd/dd dd:dd:dd.ddd, " + index;
        if (row.size() != shape.size())
            return false;
        for (size_t i = 0; i < row.size(); ++i)
            if (shape[i] == 'd' ? !isdigit((unsigned char)row[i]) : row[i] != shape[i])
                return false;
        return true;
    };
    EXPECT_TRUE(shaped(rows[1], "0")) << rows[1];
    EXPECT_TRUE(shaped(rows[2], "1")) << rows[2];
}

// A failed query shows its code's text in every field it serves; the line is still written.
TEST(Csv, FailedQueriesShowTheirCode)
{
    ctl::removeAttr(kHwmon + "/fan_speed");
    ctl::injectFailure(kHwmon + "/fb_memory_used", {.readErr = EIO});
    ctl::injectFailure(kHwmon + "/serial", {.readErr = EIO});
    const Result r = runSmi({"--query-gpu=index,fan.speed,memory.used,memory.free,serial,name", "--format=csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "index, fan.speed [%], memory.used [MiB], memory.free [MiB], serial, name\n"
                     "0, 51 %, 3072 MiB, 5120 MiB, QZ5601B1120042, QZ5600\n"
                     "1, [N/A], [Unknown Error], [Unknown Error], [Unknown Error], QZ2200-II\n");
}

TEST(Csv, EmptyTextIsAnEmptyCell)
{
    ctl::setAttr(kHwmon + "/serial", "\n");
    const Result r = runSmi({"--query-gpu=serial,index", "--format=csv,noheader", "-i", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ", 1\n");
}

TEST(Csv, CommandLineErrors)
{
    const std::string missingFormat = "\"--format=\" switch is missing. Please run 'qz-smi -h' for help.\n\n";
    const std::string notRecognized = "Format modifier is not recognized.\n";
    const std::string loopZero =
        "Provided [-l(ms) | --loop(-ms)=] value is incorrect. Loop frequency must be greater than 0.\n\n";
    const std::string longField(100, 'z');
    expectCases({
        {{"--query-gpu=name,NAME", "--format=csv"}, 2, "Field \"NAME\" is not a valid field to query.\n\n"},
        {{"--query-gpu=" + longField, "--format=csv"},
         2,
         "Field \"" + longField.substr(0, 63) + "\" is not a valid field to query.\n\n"},
        {{"--query-gpu=%s%n", "--format=csv"}, 2, "Field \"%s%n\" is not a valid field to query.\n\n"},
        // shown safe, and cut after whole characters
        {{"--query-gpu=a\x1b[2J" + std::string(57, 'z') + "\xc3\x84\xc3\x84", "--format=csv"},
         2,
         "Field \"a?[2J" + std::string(57, 'z') + "\xc3\x84\" is not a valid field to query.\n\n"},
        {{"--query-gpu=name"}, 2, missingFormat},
        {{"--query-gpu=name", "--format=CSV"}, 2, notRecognized},
        {{"--query-gpu=name", "--format=csv,nounit"}, 2, notRecognized},
        {{"--query-gpu=name", "--format=noheader"}, 2, "Format modifier --format=csv is mandatory.\n"},
        {{"--query-gpu=name", "--format=,"}, 2, "Format modifier --format=csv is mandatory.\n"},
        {{"--query-gpu=name", "--query-gpu=index", "--format=csv"},
         2,
         "Only one --query-* switch can be used at a time.\n"},
        {{"--query-gpu="}, 2, "Missing value for --query-gpu= argument. Please run 'qz-smi -h' for help.\n\n"},
        {{"-q", "--query-gpu=name", "--format=csv"}, 2, kInvalid},
        // checked in this order: unknown argument, format switch, fields, modifiers, interval, output
        {{"-x", "--query-gpu=bogus"}, 2, kInvalid},
        {{"--query-gpu=bogus", "-l", "0"}, 2, missingFormat},
        {{"--query-gpu=bogus", "--format=bogus"}, 2, "Field \"bogus\" is not a valid field to query.\n\n"},
        {{"--query-gpu=name", "--format=bogus", "-l", "0"}, 2, notRecognized},
        {{"--query-gpu=name", "--format=csv", "-lms", "0", "-f", "/nonexistent/dir/out"}, 2, loopZero},
        {{"--query-gpu=name", "--format=csv", "-f", "/nonexistent/dir/out", "-i", "5"}, 6, "No devices were found\n"},
        {{"--query-gpu=name", "--format=csv", "-f", "/nonexistent/dir/out", "-i", "1"},
         255,
         "Failed to create log file /nonexistent/dir/out\n\n"},
        // seconds whose milliseconds do not fit 32 bits are refused, not wrapped
        {{"--query-gpu=name", "--format=csv", "-l", "2147484"},
         2,
         "Provided [-l | --loop=] value is not a valid or is out of range: 2147484. Please run 'qz-smi -h' for "
         "help.\n\n"},
    });
}

// A section row only groups the help: asking for it stops after the header.
TEST(Csv, SectionRowsAreRefused)
{
    for (const std::string section : {"memory", "utilization", "encoder.stats", "clocks.max"}) {
        const Result r = runSmi({"--query-gpu=index," + section, "--format=csv"});
        EXPECT_EQ(r.status, 2) << section;
        EXPECT_EQ(r.out, "index, " + section + "\n" + section + " : not a valid field to query.\n\n") << section;
    }
}

TEST(Csv, OutputFile)
{
    const std::string dir = scratchDir();
    const Result r = runSmi({"--query-gpu=index,name", "--format=csv,noheader", "--filename=" + dir + "/q.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir + "/q.csv"), "0, QZ5600\n1, QZ2200-II\n");

    const Result full = runSmi({"--query-gpu=index", "--format=csv", "-f", "/dev/full"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.out, "Failed to properly clean up on exit\n\n");
}

TEST(Csv, HelpList)
{
    const std::string golden = readFile(QZSMI_GOLDEN "/help-query-gpu.txt");
    const std::string dir = scratchDir();
    const std::string log = dir + "/dbg.log";
    const Result r = runSmi({"--help-query-gpu", "--debug=" + log, "-f", dir + "/unused"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, golden); // stdout, whatever -f says
    std::vector<std::string> mirrored;
    for (const std::string &l : lines(readFile(log)))
        if (l.rfind("qz-smi stdout: ", 0) == 0)
            mirrored.push_back(l.substr(15));
    EXPECT_EQ(mirrored, lines(golden));

    // The help ends the scan where it stands: later errors are never seen, earlier repeats are.
    expectCases({
        {{"-x", "--help-query-gpu", "--query-gpu=bogus"}, 0, golden},
        {{"--query-gpu=a", "--query-gpu=b", "--help-query-gpu"}, 2,
         "Only one --query-* switch can be used at a time.\n"},
    });
}

// A negative interval is refused like 0 instead of repeating without a pause; the report loop
// takes it as one pass. A run still going after a few seconds is ended and fails.
TEST(CsvLoop, NegativeIntervals)
{
    const std::string loopZero =
        "Provided [-l(ms) | --loop(-ms)=] value is incorrect. Loop frequency must be greater than 0.\n\n";
    RunOptions opts;
    opts.signalAfterMs = 5000;
    opts.signalNo = SIGKILL;
    for (const std::string interval : {"--loop=-1", "--loop-ms=-1", "--loop-ms=-2147483648"}) {
        const Result csv = runSmi({"--query-gpu=index", "--format=csv", interval}, opts);
        EXPECT_EQ(csv.status, 2) << interval;
        EXPECT_EQ(csv.out, loopZero) << interval;
        const Result report = runSmi({interval}, opts);
        EXPECT_EQ(report.status, 0) << interval;
        EXPECT_EQ(occurrences(report.out, "| QZ-SMI: "), 1u) << interval;
    }
}

TEST(CsvLoop, EndsOnSigint)
{
    RunOptions opts;
    opts.signalOnOutput = "0\n1\n";
    opts.signalOnCount = 3;
    const Result r = runSmi({"--query-gpu=index", "--format=csv", "-lms", "300"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, "index\n"), 1u) << r.out; // one header for the whole run
    const size_t passes = occurrences(r.out, "0\n1\n");
    EXPECT_GE(passes, 3u) << r.out;
    EXPECT_LE(passes, 4u) << r.out; // the interval paces the passes

    // A long interval still ends before the interval is over, when the signal meets the sleep.
    opts.signalOnCount = 1;
    opts.signalDelayMs = 300;
    const Result slow = runSmi({"--query-gpu=index", "--format=csv,noheader", "-l", "2"}, opts);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.out, "0\n1\n");
    EXPECT_LT(slow.msAfterSignal, 2000);
}
