// qzfbc_test's command line, library binding and exit statuses, run as a user would against the
// real libqzfbc (or a stand-in library without the entries) on the simulated machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "simctl.h"

namespace {

// The library a run is pointed at through QZFBC_PATH. libraryPath() turns the value into a path,
// except for Default, where runCase() unsets the variable so that the program falls back to its
// own library name. A new value needs a branch in libraryPath().
enum class Lib { Real, NoEntries, Refusing, Missing, NotElf, LongPath, Default };

// One run of the program and what it must print. The rows below fill the fields by position, so a
// field added in the middle shifts the values of the rows.
struct Case {
    const char *name;
    Lib lib;
    std::vector<std::string> args; // "{dir}" stands for the case's directory
    // Texts looked up in the standard output one by one, each from its start, so their order in
    // the list proves nothing about the order of printing. Where the order matters, the lines
    // stand in one text, as "idr: 150\nidr-list: more than 16 entries".
    std::vector<std::string> expect;
    std::vector<std::string> absent;
    int status;
};

// A file that cannot be opened gives an empty string, not an error, so a missing help.txt shows up
// as a failed comparison in the CliHelp test.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that flushes and closes at the end of the statement, so the bytes are
// in the file before the program is started.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string repeat(const std::string &piece, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Multiples of ten with a comma after each: numbers(3) is "0,10,20,". numbers(16) therefore ends
// in 150 and numbers(17) in 160, the values by which the list cases tell a kept entry from an
// ignored one.
std::string numbers(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += std::to_string(i * 10) + ",";
    return out;
}

// Each region is 14 characters long, as the number after the colon stays between 20 and 39. The
// RoiListAtCapacity case cuts the text to 127 characters, which leaves nine whole regions (126
// characters) and a lone "[".
std::string regions(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "[0,0,16,16:" + std::to_string(20 + i % 20) + "]";
    return out;
}

// googletest finds this overload through the argument's namespace and names the case in its
// messages; without it a failure would show the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Cli : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fbccli.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Three 64x64 NV12 frames, an empty file and half a frame.
        writeFile(dir_ + "/three.nv12", std::string(64 * 64 * 3 / 2 * 3, '\x40'));
        writeFile(dir_ + "/empty.nv12", "");
        // 64 * 64 * 3 / 4 is 3072 bytes against 6144 for a whole frame, the two numbers in the
        // message that PreloadShorterThanAFrameRefused expects.
        writeFile(dir_ + "/half.nv12", std::string(64 * 64 * 3 / 4, '\x40'));
        writeFile(dir_ + "/not-a-library.so", "plain text\n");
        // A directory can be opened for reading on Linux, so neither its name nor a successful
        // open tells it from an input; the program has to look at the type.
        ASSERT_EQ(mkdir((dir_ + "/dir.nv12").c_str(), 0755), 0);
        // An output that takes no byte, as a full disk.
        ASSERT_EQ(symlink("/dev/full", (dir_ + "/full_0.h264").c_str()), 0);
    }
    // Runs even when SetUp() stopped early. If mkdtemp() failed, dir_ is empty and the command has
    // nothing to remove. The link full_0.h264 is removed itself, not the device it points to.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string libraryPath(Lib lib) const
    {
        switch (lib) {
        case Lib::Real:
            return QZFBC_LIBRARY;
        case Lib::NoEntries:
            return QZFBC_NO_ENTRIES_LIBRARY;
        case Lib::Refusing:
            return QZFBC_REFUSING_LIBRARY;
        case Lib::Missing:
            return dir_ + "/absent.so";
        case Lib::NotElf:
            return dir_ + "/not-a-library.so";
        // The slash and 200 x's make 201 characters, more than the program keeps: the case expects
        // the first 127, a slash and 126 x's.
        case Lib::LongPath:
            return "/" + repeat("x", 200);
        case Lib::Default:
            return "";
        }
        return "";
    }

    fbctest::Result runCase(const Case &c) const
    {
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // The search starts over after each replacement and ends when no placeholder is left.
            // The 5 is the length of "{dir}"; the directory's own name holds no such text, so the
            // loop comes to an end.
            for (size_t at; (at = a.find("{dir}")) != std::string::npos;)
                a.replace(at, 5, dir_);
            args.push_back(a);
        }
        fbctest::RunOptions opts;
        // The variable may be set in the environment the tests run in, so Default removes it; an
        // empty value would be a different case.
        if (c.lib == Lib::Default)
            opts.unset = {"QZFBC_PATH"};
        else
            opts.env = {"QZFBC_PATH=" + libraryPath(c.lib)};
        return fbctest::run(QZFBC_TEST_BIN, args, opts);
    }

    std::string dir_;
};

// Variables of one source file are initialised in the order they stand in, so rawInput must stay
// above readOnly, and both above the table that is built from them.
const std::vector<std::string> rawInput = {"--input", "{dir}/three.nv12", "--width", "64", "--height",
                                           "64",      "--format",         "1"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Raw input without encoding needs nothing of the library but its loading.
const std::vector<std::string> readOnly = rawInput + std::vector<std::string>{"--skip-enc", "1", "--screen", "0"};

// The NoEntries library loads but lacks the entry points, so a readOnly run that ends with 0 has
// needed neither. In rows without raw input the same library makes the run end with 1 at the
// capture symbol, after the lines under test were printed; ScreenListSkipsEmptyAndNegative works
// this way. IdrListAtCapacity and IdrListPastCapacity stand on both sides of a limit: 16 entries
// pass quietly, the 17th brings the message. Cut values are 127 characters long: a profile of 300
// p's shows 127 p's and never 128 in a row.
const Case cases[] = {
    {"NoArguments",
     Lib::Real,
     {},
     {"\nno options, try 'qzfbc_test --help' for detailed params descriptions\n"},
     {"qzfbc path"},
     0},
    {"OnlyUnknownOptions", Lib::Real, {"--bogus", "1"}, {"no options, try 'qzfbc_test --help'"}, {"qzfbc path"}, 0},
    {"HelpFirst",
     Lib::Real,
     {"--help", "--screen", "0"},
     {"\noptions:\n--help                  print help messages\n"},
     {"qzfbc path", "all options"},
     0},
    {"HelpLast", Lib::Real, {"--screen", "0", "--frames", "3", "--help"}, {"options:\n--help "}, {"qzfbc path"}, 0},
    {"HelpBetween",
     Lib::Missing,
     {"--screen", "-1", "-help", "--frames", "3"},
     {"options:\n--help "},
     {"error parse", "unable to open"},
     0},
    {"ScreenListSkipsEmptyAndNegative",
     Lib::NoEntries,
     {"--screen", "1,,-2,0"},
     {"parse valid screen nums = [1 0 ]\n"},
     {},
     1},
    {"ScreenListSkipsWhatIsNoNumber",
     Lib::NoEntries,
     {"--screen", " 3x,b,,+2"},
     {"parse valid screen nums = [3 2 ]\n"},
     {},
     1},
    {"ScreenListWithoutIndex",
     Lib::Real,
     {"--screen", "-1"},
     {"error parse input screen params.\n_init_options failed\n"},
     {"qzfbc path"},
     1},
    {"ScreenListOfNothing", Lib::Real, {"--screen", ",,"}, {"error parse input screen params."}, {}, 1},
    // Two threads on one output would write one file.
    {"ScreenGivenTwice",
     Lib::Real,
     {"--screen", "0,1,0"},
     {"screen 0 is given twice\n_init_options failed\n"},
     {"qzfbc path"},
     1},
    {"IdrListWithTrailingComma",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--idr-list", "0,10,25,"},
     {"idr-list: 0,10,25,\nidr: 0\nidr: 10\nidr: 25\n"},
     {"more than"},
     0},
    {"IdrListStopsAtTheFirstNonNumber",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--idr-list", "4,x,9"},
     {"idr: 4\n"},
     {"idr: 9"},
     0},
    {"IdrListAtCapacity",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--idr-list", numbers(16)},
     {"idr: 150\n"},
     {"more than"},
     0},
    {"IdrListPastCapacity",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--idr-list", numbers(17)},
     {"idr: 150\nidr-list: more than 16 entries, the rest is ignored\n"},
     {"idr: 160"},
     0},
    {"ResetListPastCapacity",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--reset-list", numbers(20)},
     {"reset: 150\nreset-list: more than 16 entries, the rest is ignored\n"},
     {"reset: 160"},
     0},
    {"RoiListAtCapacity",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--roi", regions(64).substr(0, 127)},
     {"roi: [0,0,16,16:20]"},
     {"more than"},
     0},
    {"DuplicatedOptionFirstWins",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--frames", "2", "--frames", "5", "--print-interval", "1"},
     {"--frames: 2\n--frames: 5\n", "to process 2 frames, input file size 64x64, crop 0,0,64x64\n",
      "screen: 0, frames: 1, fps: ", "captured 2 frames\n"},
     {"frames: 2, fps"},
     0},
    {"PrintIntervalZeroPrintsFrameZero",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--frames", "4", "--print-interval", "0"},
     {"screen: 0, frames: 0, fps: 0.00, cap: ", "captured 4 frames\n"},
     {"frames: 1,"},
     0},
    {"StreamedInputRewinds",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--frames", "5"},
     {"\rseek to 0", "captured 5 frames\n"},
     {},
     0},
    {"PreloadedInputWraps",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--frames", "7", "--memory-input", "1"},
     {"captured 7 frames\n"},
     {"seek to 0"},
     0},
    {"WithoutScreenNoThread",
     Lib::NoEntries,
     rawInput + std::vector<std::string>{"--skip-enc", "1"},
     {"qzfbc path "},
     {"to process ", "\ncaptured "},
     0},
    {"EmptyInputRefused",
     Lib::NoEntries,
     {"--input", "{dir}/empty.nv12", "--width", "64", "--height", "64", "--format", "1", "--skip-enc", "1", "--screen",
      "0"},
     {"is empty\n_init_options failed\n"},
     {"qzfbc path"},
     1},
    {"FormatWithoutFrameSizeRefused",
     Lib::NoEntries,
     {"--input", "{dir}/three.nv12", "--width", "64", "--height", "64", "--format", "7", "--skip-enc", "1"},
     {"input format 7 with 64x64 frames has no frame size\n_init_options failed\n"},
     {},
     1},
    {"PreloadShorterThanAFrameRefused",
     Lib::NoEntries,
     {"--input", "{dir}/half.nv12", "--width", "64", "--height", "64", "--format", "1", "--memory-input", "1",
      "--skip-enc", "1", "--screen", "0"},
     {"holds less than one frame (3072 of 6144 bytes)\n_init_options failed\n"},
     {},
     1},
    // Neither a directory nor a device has a size to preload or an end to rewind from.
    {"DirectoryInputRefused",
     Lib::NoEntries,
     {"--input", "{dir}/dir.nv12", "--width", "64", "--height", "64", "--format", "1", "--skip-enc", "1", "--screen",
      "0"},
     {"/dir.nv12 is not a regular file\n_init_options failed\n"},
     {"seek to 0", "to process "},
     1},
    {"DirectoryInputRefusedPreloaded",
     Lib::NoEntries,
     {"--input", "{dir}/dir.nv12", "--width", "64", "--height", "64", "--format", "1", "--memory-input", "1",
      "--skip-enc", "1", "--screen", "0"},
     {"/dir.nv12 is not a regular file\n_init_options failed\n"},
     {"unable to preload"},
     1},
    {"DeviceInputRefused",
     Lib::NoEntries,
     {"--input", "/dev/zero", "--width", "64", "--height", "64", "--format", "1", "--skip-enc", "1", "--screen", "0"},
     {"input file /dev/zero is not a regular file\n_init_options failed\n"},
     {},
     1},
    {"StreamedInputShorterThanAFrame",
     Lib::NoEntries,
     {"--input", "{dir}/half.nv12", "--width", "64", "--height", "64", "--format", "1", "--skip-enc", "1", "--screen",
      "0", "--frames", "3"},
     {"captured 3 frames\n"},
     {},
     0},
    {"MissingInputCaptures",
     Lib::NoEntries,
     {"--input", "{dir}/absent.nv12", "--screen", "0"},
     {"opening input file ", "/absent.nv12\nno input file\n",
      "Unable to resolve symbol 'QzFBCCreateInstance'\n"
      "_init_capture_utils failed\n"},
     {},
     1},
    {"CaptureSymbolMissing",
     Lib::NoEntries,
     {"--screen", "0"},
     {"cap-type 0x1\nUnable to resolve symbol 'QzFBCCreateInstance'\n_init_capture_utils failed\n"},
     {},
     1},
    {"EncodeSymbolMissing",
     Lib::NoEntries,
     rawInput + std::vector<std::string>{"--screen", "0"},
     {"Unable to resolve symbol 'qzEncodeAPICreateInstance'\n_init_encode_utils failed\n"},
     {"cap-type 0x"},
     1},
    {"CaptureInstanceRefused",
     Lib::Refusing,
     {"--screen", "0", "--cap-type", "2"},
     {"cap-type 0x2\nUnable to create QzFBC instance (status: -1)\n_init_capture_utils failed\n"},
     {},
     1},
    {"EncodeInstanceRefused",
     Lib::Refusing,
     rawInput + std::vector<std::string>{"--screen", "0"},
     {"Unable to create VeRarodeZOD instance (status: -21)\n_init_encode_utils failed\n"},
     {},
     1},
    {"LibraryMissing",
     Lib::Missing,
     {"--screen", "0"},
     {"/absent.so'\n_init_options failed\n", "unable to open '"},
     {"cap-type 0x"},
     1},
    {"LibraryNotElf", Lib::NotElf, {"--screen", "0"}, {"/not-a-library.so'\n_init_options failed\n"}, {}, 1},
    {"LibraryPathCutAtItsField",
     Lib::LongPath,
     {"--screen", "0"},
     {"qzfbc path /" + repeat("x", 126) + "\nunable to open '/" + repeat("x", 126) + "'\n"},
     {},
     1},
    {"DefaultLibraryNameBesideTheProgram",
     Lib::Default,
     readOnly + std::vector<std::string>{"--frames", "1"},
     {"qzfbc path qzfbc.dll\n", "captured 1 frames\n"},
     {},
     0},
    // The watermark count shows in the message of the first image that cannot be opened.
    {"OverlaysStopAtCapacity",
     Lib::Real,
     rawInput + std::vector<std::string>{"--screen", "0", "--output", "{dir}/o.h264", "--frames", "1", "--fps", "0",
                                         "--overlay", repeat("[0,0,1,1,0,n,]", 9)},
     {"overlay: more than 8 watermarks, the rest is ignored\n", "Failed to open the 0 watermark 8\n",
      "captured 1 frames\n"},
     {},
     0},
    {"OverlayCountsOnlyWhenWhole",
     Lib::Real,
     rawInput + std::vector<std::string>{"--screen", "0", "--output", "{dir}/o.h264", "--frames", "1", "--fps", "0",
                                         "--overlay", "[0,0,1,1,0,n,][0,0,1,1]"},
     {"Failed to open the 0 watermark 1\n", "captured 1 frames\n"},
     {},
     0},
    {"OutputWriteFailureEndsTheThread",
     Lib::Real,
     rawInput + std::vector<std::string>{"--screen", "0", "--output", "{dir}/full.h264", "--frames", "3", "--fps", "0"},
     {"/full_0.h264: No space left on device\n", "captured 0 frames\n"},
     {"captured 3 frames"},
     1},
    {"MissingOutputOnlySuppressesWriting",
     Lib::Real,
     rawInput +
         std::vector<std::string>{"--screen", "0", "--output", "{dir}/absent/o.h264", "--frames", "3", "--fps", "0"},
     {"/absent/o_0.h264\nno output file\n", "captured 3 frames\n"},
     {"unable to write"},
     0},
    {"OptionValueCutAtItsField",
     Lib::NoEntries,
     readOnly + std::vector<std::string>{"--profile", repeat("p", 300)},
     {"--profile: " + repeat("p", 127) + "\n"},
     {repeat("p", 128)},
     0},
    {"InputPathCutAtItsField",
     Lib::NoEntries,
     {"--input", "/" + repeat("i", 300), "--skip-enc", "1"},
     {"opening input file /" + repeat("i", 126) + "\nno input file\n"},
     {repeat("i", 127)},
     1},
};

TEST_P(Cli, Runs)
{
    const Case &c = GetParam();
    const fbctest::Result r = runCase(c);
    // Checked first and fatal, because the status and the output of a run that was cut off say
    // nothing about the case.
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string &e : c.expect)
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\n--- stdout:\n" << r.out;
    for (const std::string &a : c.absent)
        EXPECT_EQ(r.out.find(a), std::string::npos) << "unexpected: " << a << "\n--- stdout:\n" << r.out;
}

// googletest accepts only letters, digits and underscores in these names and wants them unique, so
// the name of a row has to follow that.
INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A streamed input that fails while the loop reads it ends its output's thread with status 1
// instead of rewinding for ever: a read error, and a file truncated to nothing while running.
struct InputFault {
    const char *name;
    // Empty for a regular file that the test makes itself; otherwise the simulated attribute to
    // create and remove.
    const char *path;
    std::string shellPrefix; // "{path}" stands for the input
    const char *expect;
};

void PrintTo(const InputFault &f, std::ostream *os)
{
    *os << f.name;
}

class CliInputFault : public ::testing::TestWithParam<InputFault> {};

TEST_P(CliInputFault, EndsTheThread)
{
    const InputFault &f = GetParam();
    // 16x16 NV12 frames; the failing one is a sysfs attribute that answers every read with EIO.
    const std::string frames(16 * 16 * 3 / 2 * 3, '\x40');
    std::string path = f.path;
    char tmpl[] = "/tmp/fbcfault.XXXXXX";
    if (path.empty()) {
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        path = std::string(tmpl) + "/shrinking.nv12";
        writeFile(path, frames);
    } else {
        // The attribute gets its frames before its fault, so that the failure meets the program as
        // a read error and not as a missing or empty input.
        qzsim::ctl::setAttr(path, frames);
        qzsim::ctl::injectFailure(path, {.readErr = EIO});
    }
    fbctest::RunOptions opts;
    opts.env = {"QZFBC_PATH=" QZFBC_NO_ENTRIES_LIBRARY};
    opts.shellPrefix = f.shellPrefix;
    // Every "{path}" (6 characters) gives way to the real path. This waits until here because a
    // temporary file has no name before mkdtemp().
    for (size_t at; (at = opts.shellPrefix.find("{path}")) != std::string::npos;)
        opts.shellPrefix.replace(at, 6, path);
    // A program that rewinds for ever is stopped after 20 seconds and fails the test as timed out.
    opts.timeoutMs = 20000;
    // A frame here is 16 * 16 * 3 / 2 = 384 bytes and the file holds three. At 20 frames a second
    // the program has gone round the file several times when the shell empties it after one
    // second, so the fault hits a running loop and not the opening.
    const fbctest::Result r = fbctest::run(QZFBC_TEST_BIN,
                                           {"--input", path, "--width", "16", "--height", "16", "--format", "1",
                                            "--skip-enc", "1", "--screen", "0", "--frames", "0", "--fps", "20"},
                                           opts);
    // Cleaned up before the checks: a fatal one returns at once and would leave the faulty
    // attribute or the directory to later tests.
    if (f.path[0])
        qzsim::ctl::removeAttr(path);
    else
        std::system(("rm -rf " + std::string(tmpl)).c_str());
    ASSERT_FALSE(r.timedOut) << r.out.substr(0, 2000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(path + f.expect), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ncaptured "), std::string::npos) << r.out;
}

// The parentheses and the & put the sleep into the background, so the program starts at once. ":
// >" empties the file but keeps it, so the program's open descriptor goes on seeing the same file.
INSTANTIATE_TEST_SUITE_P(Table, CliInputFault,
                         ::testing::Values(InputFault{"ReadError", "/sys/qzfbc-input.nv12", "",
                                                      ": Input/output error\n"},
                                           InputFault{"TruncatedWhileRunning", "", "(sleep 1; : > '{path}') &",
                                                      " gives no frame after a rewind\n"}),
                         [](const ::testing::TestParamInfo<InputFault> &info) { return std::string(info.param.name); });

// The help text, byte for byte: every row in table order.
TEST(CliHelp, WholeText)
{
    const fbctest::Result r = fbctest::run(QZFBC_TEST_BIN, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\noptions:\n" + readFile(QZFBC_TEST_GOLDEN "/help.txt"));
    // The start-up listing prints the same rows after "all options:".
    fbctest::RunOptions opts;
    // The path need not exist: "--screen -1" is refused before the library is looked for, as
    // ScreenListWithoutIndex shows.
    opts.env = {"QZFBC_PATH=/nonexistent"};
    const fbctest::Result listed = fbctest::run(QZFBC_TEST_BIN, {"--screen", "-1"}, opts);
    // One continuous text, so the table has to end exactly where the echo of the given options
    // begins.
    EXPECT_NE(listed.out.find("all options:\n" + readFile(QZFBC_TEST_GOLDEN "/help.txt") + "options: \n--screen: -1\n"),
              std::string::npos)
        << listed.out;
}

} // namespace
