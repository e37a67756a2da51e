// qz-smi's command line, run as a user would inside the simulated machine (default boards:
// QZ5600 at 0000:04:00.0 is GPU 0, QZ2200-II at 0000:03:00.0 is GPU 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "smi_run.h"

using namespace smitest;

namespace {

// Runs qz-smi with many argument lists and checks its exit status, its stdout and stderr, and the
// files it leaves or must not touch. Most tests pass their arguments to runSmi and examine the
// Result, while plain tables of arguments, status and output go through expectCases. RunOptions
// changes the surroundings of a run: environment, user, where stdout goes, and when a signal
// arrives. The constants and builders here hold wording that several rows share, down to the
// trailing newlines.
const std::string kInvalid = "Invalid combination of input arguments. Please run 'qz-smi -h' for help.\n\n";

// The name is the switch as it was typed, with its equals sign if it has one: missing("--loop=")
// gives "Missing value for --loop= argument."
std::string missing(const std::string &name)
{
    return "Missing value for " + name + " argument. Please run 'qz-smi -h' for help.\n\n";
}

// Both spellings appear in the message whichever one was used, and the value is echoed as typed,
// so --loop=-2147484 gives "[-l | --loop=] ... out of range: -2147484".
std::string outOfRange(const std::string &s, const std::string &l, const std::string &v)
{
    return "Provided [" + s + " | " + l + "] value is not a valid or is out of range: " + v +
           ". Please run 'qz-smi -h' for help.\n\n";
}

// One wording serves both units: -l 0 and --loop-ms=0 both end with it.
const std::string kLoopZero =
    "Provided [-l(ms) | --loop(-ms)=] value is incorrect. Loop frequency must be greater than 0.\n\n";
// Ends in a single newline, where the messages above end in a blank line.
const std::string kDisplayXml = "Invalid combination of input arguments: --display/-d flags can not be combined with "
                                "-x/--xml-format flags.\n";

} // namespace

TEST(CommandLine, HelpAloneAndCombined)
{
    const Result help = runSmi({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, readFile(QZSMI_GOLDEN "/usage.txt"));
    EXPECT_EQ(runSmi({"--help"}).out, help.out);

    // Help with anything else ends before the library starts: no debug log appears.
    const std::string dir = scratchDir();
    // The log switch stands before -h, so this also shows that merely scanning --debug= does not
    // create the file.
    const Result combined = runSmi({"-q", "--debug=" + dir + "/dbg.log", "-h"});
    EXPECT_EQ(combined.status, 2);
    EXPECT_EQ(combined.out, kInvalid);
    EXPECT_FALSE(exists(dir + "/dbg.log"));
}

TEST(CommandLine, ArgumentErrors)
{
    // The loop limits come from seconds turned into 32-bit milliseconds: 2147484 * 1000 =
    // 2147484000 is above 2147483647, and -2147484 falls below the lower end in the same way. Zero
    // fits the range, so it passes that check and gets the separate frequency message.
    expectCases({
        {{"bogus"}, 2, kInvalid},
        {{"-eow"}, 2, kInvalid}, // listed in the usage, refused by the parser
        {{"-q", "--queryx"}, 2, kInvalid},
        {{"-i"}, 2, missing("-i")},
        {{"-q", "-f"}, 2, missing("-f")},
        {{"--loop="}, 2, missing("--loop=")},
        {{"--debug="}, 2, missing("--debug=")},
        {{"-vm", "FOO"}, 2, outOfRange("-vm", "--virt-mode=", "FOO")},
        {{"-l", "2147484"}, 2, outOfRange("-l", "--loop=", "2147484")},
        {{"--loop=-2147484"}, 2, outOfRange("-l", "--loop=", "-2147484")},
        {{"-l", "0"}, 2, kLoopZero},
        {{"--loop-ms=0"}, 2, kLoopZero},
        {{"-L", "-i", "0"}, 2, kInvalid},
        {{"-r", "-vm", "1"}, 2, kInvalid},
        {{"-r", "-i", "0"}, 2, kInvalid},
        {{"daemon"}, 0, ""},
        {{"--debug=/tmp/x.log", "daemon"}, 2, kInvalid},
        {{"-q", ""}, 255, kInvalid},         // an empty argument counts as --pci-info
        {{"--pci-info", "-q"}, 255, kInvalid},
        {{"--pci-info"}, 2, kInvalid},
    });
}

// The general checks run in a fixed order; each line breaks the check before its own.
TEST(CommandLine, CheckOrder)
{
    // This message and the next two have two spaces before "Please", unlike kInvalid.
    const std::string unitMsg = "Invalid combination of input arguments. Specify -q/--query and -u/--unit to run a "
                                "unit query.  Please run 'qz-smi -h' for help.\n\n";
    const std::string xmlMsg = "Invalid combination of input arguments. Specify -q/--query and -x/--xml-format to "
                               "run an XML query.  Please run 'qz-smi -h' for help.\n\n";
    const std::string displayMsg = "Invalid combination of input arguments. Specify -q/--query and -d/--display to "
                                   "run a filtered query.  Please run 'qz-smi -h' for help.\n\n";
    // Rows carry more than one fault, and the expected message names the check that must win. In
    // the second row -u, -x and -d all lack -q, yet only the unit message appears; dropping -u
    // brings out the XML one, and dropping -x as well the display one. When adding a check to the
    // tool, add a row that breaks it together with its neighbour.
    expectCases({
        {{"-u", "-x", "bogus"}, 2, kInvalid},
        {{"-u", "-x", "-d", "memory"}, 2, unitMsg},
        {{"-x", "-d", "memory"}, 2, xmlMsg},
        {{"-d", "memory", "-l", "0"}, 2, displayMsg},
        {{"-q", "-l", "0", "-f", "/nonexistent/dir/out"}, 2, kLoopZero},
        {{"-q", "-f", "/nonexistent/dir/out", "-d", "memory", "-x"}, 2, kDisplayXml},
        {{"-q", "-d", "memory", "-u", "--dtd"},
         2,
         "Invalid combination of input arguments: --display/-d flags can not be combined with -u/--unit flags.\n"},
        {{"-q", "--dtd", "-d", "bogus"},
         2,
         "Invalid combination of input arguments: Specify -x/--xml-format with the -q/--query and --dtd flags to "
         "embed DTD.\n"},
        {{"-q", "-d", "memory,bogus"}, 2, "Failed to parse --display/-d flags\n"},
        {{"-q", "-d", std::string(255, 'm')}, 2, "Failed to parse --display/-d flags\n"},
        // the output is opened last, once the devices are selected too
        {{"-q", "-f", "/nonexistent/dir/out", "-i", "5"}, 6, "No devices were found\n"},
        {{"-q", "-d", "memory", "-f", "/nonexistent/dir/out"},
         255,
         "Failed to create the log file /nonexistent/dir/out\n\n"},
    });
}

// A refused command leaves the -f file as it was, or absent when it was.
TEST(CommandLine, RefusedCommandsLeaveTheOutputFile)
{
    const std::string dir = scratchDir(), kept = dir + "/kept", absent = dir + "/absent";
    // Each command is refused at a different point. The last one matters most: a section row such
    // as memory is refused only once the CSV header has been produced, and even then the file must
    // be untouched.
    const std::vector<std::vector<std::string>> refused = {
        {"-q", "-d", "memory", "-x"},
        {"-q", "-d", "memory", "-u"},
        {"-q", "--dtd"},
        {"-q", "-d", "bogus"},
        {"-q", "-i", "5"},
        {"--pci-info"},
        {"--query-gpu=name", "--format=csv", "-i", "5"},
        {"--query-gpu=index,memory", "--format=csv"},
    };
    for (const std::vector<std::string> &args : refused) {
        // Written again for each command, so that damage done by one is not blamed on the next.
        writeFile(kept, "kept\n");
        for (const std::string &file : {kept, absent}) {
            std::vector<std::string> full = args;
            full.insert(full.end(), {"-f", file});
            const Result r = runSmi(full);
            EXPECT_NE(r.status, 0) << shown(full);
            // The refusal has to reach stdout even though -f names a file for the output.
            EXPECT_NE(r.out, "") << shown(full);
        }
        EXPECT_EQ(readFile(kept), "kept\n") << shown(args);
        EXPECT_FALSE(exists(absent)) << shown(args);
    }
}

TEST(CommandLine, OutputFileThatCannotBeClosed)
{
    // On Linux /dev/full opens normally but fails writes with ENOSPC, so the error comes after the
    // open check has passed. Stdout still works here and carries the message.
    const Result r = runSmi({"-q", "-f", "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Failed to properly clean up on exit\n\n");
}

// Output that cannot be written is a failure, with the message where it can still be read.
TEST(CommandLine, StdoutThatCannotBeWritten)
{
    RunOptions opts;
    // Now stdout itself is the stream that fails, so the message is expected on stderr instead.
    opts.stdoutPath = "/dev/full";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {"-q"}, {"-q", "-x", "--dtd"}, {"-L"}, {"-h"}, {"--query-gpu=index", "--format=csv"}}) {
        const Result r = runSmi(args, opts);
        EXPECT_EQ(r.status, 255) << shown(args);
        EXPECT_EQ(r.err, "Failed to properly clean up on exit\n\n") << shown(args);
    }
    // A repeating report ends by itself; one still going after a few seconds is ended and fails.
    opts.signalAfterMs = 5000;
    // SIGKILL cannot be caught, so a loop that ignores the write error has no way to turn the
    // forced end into the expected status 255.
    opts.signalNo = SIGKILL;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-lms", "50"}, {"--query-gpu=index", "--format=csv", "-lms", "50"}}) {
        const Result r = runSmi(args, opts);
        EXPECT_EQ(r.status, 255) << shown(args);
        EXPECT_EQ(r.err, "Failed to properly clean up on exit\n\n") << shown(args);
    }
}

TEST(CommandLine, ReportToFile)
{
    const std::string dir = scratchDir();
    const Result r = runSmi({"-q", "-i", "1", "--filename=" + dir + "/r.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string report = readFile(dir + "/r.txt");
    EXPECT_NE(report.find("GPU 0000:03:00.0\n"), std::string::npos);
    EXPECT_EQ(report.find("GPU 0000:04:00.0"), std::string::npos);
}

TEST(Selection, IdLists)
{
    // An empty gpus list marks a case that selects nothing; only then is out compared.
    struct IdCase {
        std::string ids;
        int status;
        std::vector<std::string> gpus; // report headings in order, when selected
        std::string out;               // whole stdout otherwise
    };
    // In the first row a repeated index yields one report, and the order is that of the indexes,
    // not of the list. The long numbers near the end are chosen to hit a real board if they
    // wrapped: 0x100000003 cut to 32 bits is bus 3, and both 18446744073709551617 and
    // -18446744073709551615 equal 1 modulo 2^64, which would be GPU 1.
    const std::vector<IdCase> cases = {
        {"1,0,1", 0, {"GPU 0000:04:00.0", "GPU 0000:03:00.0"}, ""},
        {"1", 0, {"GPU 0000:03:00.0"}, ""},
        {"0000:03:00.0", 0, {"GPU 0000:03:00.0"}, ""},
        {"0000:03:00", 0, {"GPU 0000:03:00.0"}, ""},
        {"03:00.0", 0, {"GPU 0000:03:00.0"}, ""},
        {"QZ2202A0317001", 0, {"GPU 0000:03:00.0"}, ""},
        {"0000:03:00.1", 6, {}, "No devices were found\n"},
        {"5", 6, {}, "No devices were found\n"},
        {",,,", 255, {}, "Failed to parse device string on command line\n"},
        {"0000:03:00.0-1",
         255,
         {},
         "Problem with GPU 0: Invalid PCI bus id format. Try format [domain:]bus:device.function E.g. 0:2:0.0\n"},
        // a part or an index that its field cannot hold names no board, never a wrapped one
        {"100000003:00.0", 6, {}, "No devices were found\n"},
        {"0:0x100000003:0", 6, {}, "No devices were found\n"},
        {"0:3:100000000.0", 6, {}, "No devices were found\n"},
        {"-100000000:03:00.0", 6, {}, "No devices were found\n"},
        {"-18446744073709551615", 6, {}, "No devices were found\n"},
        {"18446744073709551617", 6, {}, "No devices were found\n"},
    };
    for (const IdCase &c : cases) {
        const Result r = runSmi({"-q", "--id=" + c.ids});
        EXPECT_EQ(r.status, c.status) << c.ids;
        if (c.gpus.empty()) {
            EXPECT_EQ(r.out, c.out) << c.ids;
            continue;
        }
        // Comparing the headings as a list checks the number of boards, their order and the
        // absence of duplicates in one step, without fixing the rest of the report.
        std::vector<std::string> headings;
        for (const std::string &l : lines(r.out))
            if (l.rfind("GPU 0000:", 0) == 0)
                headings.push_back(l);
        EXPECT_EQ(headings, c.gpus) << c.ids;
    }
}

TEST(Selection, ListGpus)
{
    const Result r = runSmi({"-L"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GPU 0: QZ5600 (UUID: 1fe05600-8b14-47e0-a2c9-0000b1120042)\n"
                     "GPU 1: QZ2200-II (UUID: 1fe02200-3c5a-4d21-9e07-0000a0317001)\n");
}

// Every line the tool shows reaches the debug log as a "stdout" trace line, in order.
TEST(DebugLog, StdoutMirrored)
{
    const std::string dir = scratchDir();
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q"}, {}, {"-L"}, {"-q", "-x", "--dtd"}}) {
        // All runs share this path, so the comparison below also requires each run to start with a
        // fresh log rather than append to the last one.
        const std::string log = dir + "/dbg.log";
        std::vector<std::string> full = args;
        // With arguments present the switch goes in second place, as in "-q --debug=... -x --dtd";
        // the empty list of the summary run has only position 0.
        full.insert(full.begin() + (full.empty() ? 0 : 1), "--debug=" + log); // anywhere on the line
        const Result r = runSmi(full);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> mirrored;
        // The prefix "qz-smi stdout: " is 15 characters long, so substr(15) leaves the line as it
        // was shown.
        for (const std::string &l : lines(readFile(log)))
            if (l.rfind("qz-smi stdout: ", 0) == 0)
                mirrored.push_back(l.substr(15));
        EXPECT_EQ(mirrored, lines(r.out)) << (args.empty() ? "summary" : args[0]);
        EXPECT_NE(readFile(log).find("DEBUG:"), std::string::npos); // the library logs at DEBUG
    }
}

TEST(Loop, EndsOnSigint)
{
    RunOptions opts;
    opts.signalOnOutput = "| QZ-SMI:";
    // Waiting for the second banner proves that the loop repeated before it was stopped.
    opts.signalOnCount = 2;
    const Result r = runSmi({"-lms", "100"}, opts);
    EXPECT_EQ(r.status, 0);
    // A lower bound, because another pass may be printed before the signal takes effect.
    EXPECT_GE(occurrences(r.out, "| QZ-SMI:"), 2u);

    // The 5 s default sleep is cut short by a signal that meets it.
    opts.signalOnOutput = "Processes";
    opts.signalOnCount = 2; // the last section of the second board: the report is out
    // Gives the tool time to go from its last output into the sleep, which is the state under
    // test.
    opts.signalDelayMs = 300;
    const Result slow = runSmi({"-q", "-l"}, opts);
    EXPECT_EQ(slow.status, 0);
    EXPECT_LT(slow.msAfterSignal, 5000);
    // Exactly one heading shows that the signal ended the wait and did not just start the next
    // pass early.
    EXPECT_EQ(occurrences(slow.out, "QZSMI LOG"), 1u);
}

namespace {

// A stand-in fwloader on PATH: records its arguments, one per line, and ends as FW_END says.
std::string fakeFwloader(const std::string &dir)
{
    const std::string path = dir + "/fwloader";
    // Each argument gets its own line, so "b c" stays distinguishable from two arguments, and with
    // none the redirection still creates an empty record. The record is written before the script
    // ends, even when it kills itself to produce a death by signal.
    writeFile(path, "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FW_RECORD\"\n"
                    "case \"$FW_END\" in\n"
                    "  signal) kill -KILL $$ ;;\n"
                    "  *) exit \"$FW_END\" ;;\n"
                    "esac\n");
    // The script is started by name through execvp, which needs the execute permission.
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

TEST(Firmware, RunsFwloaderWithItsArguments)
{
    const std::string dir = scratchDir();
    fakeFwloader(dir);
    const std::string record = dir + "/args";
    const std::string path = "PATH=" + dir + ":/usr/bin:/bin";
    struct FwCase {
        std::vector<std::string> args;
        std::string end;
        std::string out;
        std::string recorded;
    };
    // Everything after "firmware" belongs to the child, so -h there does not print the help of
    // qz-smi. The exception is --debug=, which qz-smi keeps for itself on either side of the word.
    const std::vector<FwCase> cases = {
        {{"firmware", "a", "b c"}, "0", "fwloader exited with status 0\n", "a\nb c\n"},
        {{"firmware", "-h"}, "7", "fwloader exited with status 7\n", "-h\n"},
        {{"firmware"}, "signal", "fwloader terminated abnormally\n", ""},
        // the moved --debug= argument never reaches the child
        {{"--debug=" + dir + "/dbg.log", "firmware", "x"}, "3", "fwloader exited with status 3\n", "x\n"},
        {{"firmware", "--debug=" + dir + "/dbg.log", "y"}, "0", "fwloader exited with status 0\n", "y\n"},
    };
    for (const FwCase &c : cases) {
        // Without this, arguments recorded by the previous case could pass for those of a child
        // that never started.
        unlink(record.c_str());
        RunOptions opts;
        opts.env = {path, "FW_RECORD=" + record, "FW_END=" + c.end};
        const Result r = runSmi(c.args, opts);
        // The tool reports the child's end in text only; its own status stays 0 even when fwloader
        // exits with 7 or is killed.
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(readFile(record), c.recorded) << c.args.back();
    }
}

TEST(Firmware, MissingFwloader)
{
    const std::string dir = scratchDir();
    RunOptions opts;
    // PATH names only a directory where no fwloader was put, so execvp fails. Its error goes to
    // stderr, and the parent reports the failed start like an ordinary exit with status 1.
    opts.env = {"PATH=" + dir};
    const Result r = runSmi({"firmware", "a"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fwloader exited with status 1\n");
    EXPECT_EQ(r.err, "execvp: No such file or directory\n");
}

TEST(Changes, NonRootIsRefused)
{
    RunOptions opts;
    opts.asNobody = true;
    // Covers both spellings of reset and a mode that root can set successfully, so the refusal
    // must come from the user check and not from the value.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-r"}, {"-vm", "1"}, {"--gpu-reset"}}) {
        const Result r = runSmi(args, opts);
        EXPECT_EQ(r.status, 4) << args[0];
        EXPECT_EQ(r.out, "Only root user can config gpu.\n") << args[0];
    }
    // Reports need no privilege.
    EXPECT_EQ(runSmi({"-L"}, opts).status, 0);
}

TEST(Changes, ResetAndModeAsRoot)
{
    const Result reset = runSmi({"-r"});
    EXPECT_EQ(reset.status, 3);
    // A failure on the first board does not stop the second from being tried, and the closing line
    // counts both.
    EXPECT_EQ(reset.out, "Error encountered during reset of GPU 0000:04:00.0.\n"
                         "Error encountered during reset of GPU 0000:03:00.0.\n"
                         "\n2 devices did not complete reset successfully, and may be in an unstable state. "
                         "Please reboot your system.\n");

    // Mode 2 is reported as unsupported with status 3, while mode 4 below is an unknown error with
    // status 255. Both are tried on every board.
    const Result two = runSmi({"-vm", "2"});
    EXPECT_EQ(two.status, 3);
    EXPECT_EQ(two.out, "Setting virtualization mode is not supported for GPU 0000:04:00.0.\n"
                       "Setting virtualization mode is not supported for GPU 0000:03:00.0.\n");
    const Result four = runSmi({"--virt-mode=4"});
    EXPECT_EQ(four.status, 255);
    EXPECT_EQ(four.out, "Unable to set virtualization mode for GPU 0000:04:00.0: Unknown Error\n"
                        "Unable to set virtualization mode for GPU 0000:03:00.0: Unknown Error\n");
    // Has to stay ahead of the -vm 1 run, which creates this file; it shows that neither failed
    // mode wrote any settings.
    EXPECT_FALSE(exists("/etc/krt410d_virt.conf"));

    const Result one = runSmi({"-vm", "1"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "");
    // Setting the mode writes a complete file, with the two scheduling keys beside virt_mode.
    EXPECT_EQ(readFile("/etc/krt410d_virt.conf"), "virt_mode = 1\ncodec_sched_policy = 0\nsched_sched_time = 16\n");
}

TEST(Changes, ModeNotSavedIsAFailure)
{
    // A settings file that cannot be read (nor replaced) makes -vm 1 fail instead of reporting success.
    mkdir("/etc/krt410d_virt.conf", 0755); // a directory where the file belongs
    const Result r = runSmi({"-vm", "1"});
    // Cleared before the checks, so the path is free again whatever they find.
    rmdir("/etc/krt410d_virt.conf");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Unable to set virtualization mode for GPU 0000:04:00.0: Unknown Error\n"),
              std::string::npos);
    // The reason goes to stderr, while stdout has only the general message for each board.
    EXPECT_NE(r.err.find("/etc/krt410d_virt.conf is not a readable settings file; left as it is\n"), std::string::npos);
}
