// Debug log: configuration from the environment, line form, file handling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lock_holder.h"
#include "files.h"
#include "logging_private.h"

namespace {

// Runs the debug log under chosen environment settings and compares what reaches the file, stdout,
// stderr or callback with the expected text. In the fixture's tests, configure sets or clears the
// three variables, start passes their names to loggingInit, and loggingShutdown ends the run
// before the file is read back. The level and the callback are globals shared by the whole
// process, so what one test leaves there is seen by the next. The tests without the fixture check
// the errno text helper and the keystream functions, which also keep their position between calls
// and are therefore initialised before each use.
constexpr const char *kLevelVar = "__QZML_DBG_LVL";
constexpr const char *kAppendVar = "__QZML_DBG_APPEND";
constexpr const char *kFileVar = "__QZML_DBG_FILE";

using qztest::readFile;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Compared byte for byte with the start of the log, so a change to the branch, date or type the
// log prints must be made here as well.
const std::string kBanner = "QZML LOG\n\nBuild branch : master\nBuild date   : 20241118\n"
                            "Build CL     : Undefined\nBuild Type   : Local build\n";
// True when text starts with a dated line of the form the log writes.
bool startsWithDatedLine(const std::string &text)
{
    int month, day, year, hour, minute, second, milli, length = 0;
    // The scan alone is loose: whitespace in the format matches any run of whitespace, even none,
    // and %d accepts numbers with or without padding. The seven results cover the fields, as %n is
    // not counted.
    if (sscanf(text.c_str(), "QZML Log %d/%d/%d %d:%d:%d.%d\n%n", &month, &day, &year, &hour,
               &minute, &second, &milli, &length) != 7 ||
        length == 0)
        return false;
    // Printing the numbers back and comparing enforces the exact form. A time of 9:5:3.7 scans
    // well but prints as 09:05:03.007, so it is rejected; the date parts must have no leading
    // zeros.
    char expected[64];
    snprintf(expected, sizeof expected, "QZML Log %d/%d/%d %02d:%02d:%02d.%03d\n", month, day,
             year, hour, minute, second, milli);
    return text.compare(0, static_cast<size_t>(length), expected) == 0 && month >= 1 &&
           month <= 12 && year >= 2000;
}

// The seconds column: digits, a point and exactly six decimals.
bool isSecondsColumn(const std::string &column)
{
    // For "12.345678" the point is at 2 and the size is 9, which leaves 9 - 2 - 1 = 6 decimals. A
    // column starting with the point fails because point must be above 0.
    const size_t point = column.find('.');
    return point != std::string::npos && point > 0 && column.size() - point - 1 == 6 &&
           column.find_first_not_of("0123456789.") == std::string::npos;
}

// Gives each test an empty directory of its own and clears the three variables, so that neither
// the caller's shell nor an earlier test decides the settings.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qzml_log_XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/debug.log";
        unsetenv(kLevelVar);
        unsetenv(kAppendVar);
        unsetenv(kFileVar);
    }
    void TearDown() override
    {
        // rmdir removes empty directories only, so the log file must go first. If the test never
        // created it, unlink just fails and nothing else changes.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void configure(const char *level, const char *append, const char *file)
    {
        // A null value removes the variable, which is not the same as setting it to an empty
        // string; the level test uses both.
        for (auto [name, value] : {std::pair{kLevelVar, level}, std::pair{kAppendVar, append},
                                   std::pair{kFileVar, file}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    void start() { loggingInit(kLevelVar, kAppendVar, kFileVar); }
    // Starts the log and returns what the start printed on stdout.
    std::string startCapturingStdout()
    {
        testing::internal::CaptureStdout();
        start();
        // The capture works on the descriptor, so text still held in the stdio buffer is pushed
        // out before the result is fetched.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the log opens it.
    void writeFile(const std::string &text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(LoggingTest, LevelComesFromExactWordAndDefaultsToDebugBeforeStart)
{
    // This holds only until the log is first started in the process, because a stop does not put
    // the default level back. The test must therefore run before the others that start the log.
    EXPECT_EQ(loggingDebugLevel, QZML_LVL_DEBUG);
    // The whole word and its case must match: "debug", "DEBUG " and a longer text beginning with
    // DEBUG all give 0, just like an unset or empty variable.
    const struct {
        const char *value;
        int level;
    } cases[] = {
        {"DISABLED", 0}, {"CRITICAL", 1}, {"ERROR", 2},   {"WARNING", 3},
        {"INFO", 4},     {"DEBUG", 5},    {"debug", 0},   {"Info", 0},
        {nullptr, 0},    {"", 0},         {"DEBUG ", 0},  {"DEBUGDEBUGDEBUGDE", 0},
    };
    for (const auto &c : cases) {
        configure(c.value, nullptr, nullptr);
        start();
        EXPECT_EQ(loggingDebugLevel, c.level) << (c.value ? c.value : "(unset)");
        loggingShutdown();
        EXPECT_EQ(loggingDebugLevel, c.level) << "a stop keeps the level";
    }
}

TEST_F(LoggingTest, DisabledLevelWritesNothingNotEvenTheBanner)
{
    writeFile("old content\n");
    // Lower-case "debug" is no known level and gives 0, but a file is still named.
    configure("debug", nullptr, path_.c_str());
    start();
    QZML_LOG(QZML_LVL_CRITICAL, "not written\n");
    EXPECT_EQ(loggingPrintf("x\n"), 0);
    loggingShutdown();
    // The old content is gone although nothing was written, so the file is opened and truncated
    // even at level 0.
    EXPECT_EQ(readFile(path_), "");
}

TEST_F(LoggingTest, InfoWithoutFileWritesNowhere)
{
    configure("INFO", nullptr, nullptr);
    testing::internal::CaptureStderr();
    const std::string out = startCapturingStdout();
    // The return value follows the level and not the destination: 1 here with no file, 0 in the
    // test with level 0. The trace call does report the lack of a file.
    EXPECT_EQ(loggingPrintf("line\n"), 1);
    EXPECT_EQ(qzmlTraceLogPrintf("trace %d\n", 1), QZML_ERROR_UNKNOWN);
    loggingShutdown();
    EXPECT_EQ(out, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggingTest, FileHoldsBannerDatedLineAndFilteredPrefixedLines)
{
    writeFile("stale content from an earlier run\n");
    configure("INFO", nullptr, path_.c_str());
    start();
    // Must stay directly above the log call, since the number is compared with the one in the
    // line's prefix.
    const int line = __LINE__ + 1;
    QZML_LOG(QZML_LVL_INFO, "value %d\n", 42);
    QZML_LOG(QZML_LVL_DEBUG, "filtered out\n");
    QZML_LOG(QZML_LVL_ERROR, "no arguments\n");
    QZML_LOG_AT(QZML_LVL_WARNING, "frame.cpp", "qzmlSomething", 77, "at %s\n", "site");
    EXPECT_EQ(qzmlTraceLogPrintf("qz-smi %s: %s\n", "stdout", "copy"), QZML_SUCCESS);
    loggingShutdown();

    const std::string text = readFile(path_);
    // rfind with position 0 can match at index 0 only, so a result of 0 means that the text starts
    // with the banner.
    ASSERT_EQ(text.rfind(kBanner, 0), 0u) << text;
    EXPECT_TRUE(startsWithDatedLine(text.substr(kBanner.size()))) << text;

    const std::string tid = std::to_string(gettid());
    const std::string head = "INFO:\t[tid " + tid + "]\t[";
    // TestBody is the member function that gtest makes out of a TEST_F body, hence the function
    // name in the prefix. The source file appears without its directory.
    const std::string tail =
        "s - unit_logging.cpp:TestBody:" + std::to_string(line) + "]\tvalue 42\n";
    const size_t start = text.find(head);
    ASSERT_NE(start, std::string::npos) << text;
    const size_t seconds = start + head.size();
    // Searching onward from the end of head leaves just the seconds between the two positions.
    // Their value changes from run to run, so the form alone is checked.
    const size_t end = text.find(tail, seconds);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_TRUE(isSecondsColumn(text.substr(seconds, end - seconds))) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_NE(text.find("ERROR:\t[tid "), std::string::npos);
    EXPECT_NE(text.find("]\tno arguments\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING:\t[tid " + tid + "]\t["), std::string::npos);
    EXPECT_NE(text.find("s - frame.cpp:qzmlSomething:77]\tat site\n"), std::string::npos);
    EXPECT_NE(text.find("qz-smi stdout: copy\n"), std::string::npos);
    EXPECT_EQ(text.find("stale content"), std::string::npos);
}

TEST_F(LoggingTest, RestartInTruncateModeAppendsWithOneBanner)
{
    configure("DEBUG", "0", path_.c_str());
    start();
    loggingPrintf("first run\n");
    loggingShutdown();
    // The second start uses the same settings, yet it must neither empty the file nor repeat the
    // banner.
    start();
    loggingPrintf("second run\n");
    loggingShutdown();

    const std::string text = readFile(path_);
    // The needles differ in case: "QZML LOG" is the banner, written once, and "QZML Log " begins
    // the dated line, written at each of the two starts.
    EXPECT_EQ(countOf(text, "QZML LOG\n"), 1u);
    EXPECT_EQ(countOf(text, "QZML Log "), 2u);
    const size_t first = text.find("first run\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_GT(text.find("second run\n"), first);
}

TEST_F(LoggingTest, AppendModeKeepsExistingContent)
{
    writeFile("earlier log\n");
    configure("DEBUG", "1", path_.c_str());
    EXPECT_EQ(startCapturingStdout(), "");
    loggingPrintf("appended\n");
    loggingShutdown();
    const std::string text = readFile(path_);
    // The banner follows the old content directly, so a file that already holds text still gets
    // one.
    EXPECT_EQ(text.rfind("earlier log\n" + kBanner, 0), 0u) << text;
    EXPECT_NE(text.find("appended\n"), std::string::npos);
}

TEST_F(LoggingTest, WrongAppendValueWarnsAndTruncates)
{
    writeFile("earlier log\n");
    configure("DEBUG", "yes", path_.c_str());
    // A value other than "0" or "1" is reported on stdout, and the start goes on in truncate mode.
    EXPECT_EQ(startCapturingStdout(), "WARNING: Wrong value of __QZML_DBG_APPEND\n");
    loggingShutdown();
    EXPECT_EQ(readFile(path_).rfind(kBanner, 0), 0u);
}

TEST_F(LoggingTest, AppendWithoutFileWarnsUnlessCallbackIsSet)
{
    configure("DEBUG", "1", nullptr);
    EXPECT_EQ(startCapturingStdout(),
              "WARNING: __QZML_DBG_APPEND has no effect with no __QZML_DBG_FILE\n");
    loggingShutdown();

    // A lambda without captures converts to a plain function pointer, and it can reach this string
    // because the string is static.
    static std::string received;
    logging_callback = [](const char *line) { received += line; };
    // Same settings as above, but the callback now gives the output a destination, so there is no
    // warning.
    EXPECT_EQ(startCapturingStdout(), "");
    loggingPrintf("to the hook %d\n", 7);
    loggingShutdown();
    // The hook is global and would go on receiving lines from later tests.
    logging_callback = nullptr;
    EXPECT_NE(received.find("to the hook 7\n"), std::string::npos);
}

TEST_F(LoggingTest, StderrStreamIsUsedAndNeverClosed)
{
    configure("DEBUG", nullptr, "stderr");
    // The capture must begin before the start, because the banner is written during it.
    testing::internal::CaptureStderr();
    start();
    QZML_LOG(QZML_LVL_DEBUG, "to stderr\n");
    loggingShutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(kBanner, 0), 0u);
    EXPECT_NE(err.find("]\tto stderr\n"), std::string::npos);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_EQ(loggingPrintf("after stop\n"), 1);
}

TEST_F(LoggingTest, UnopenableFileWarnsAndLeavesNoStream)
{
    // The directory "missing" is never created, so the open fails even for root, which a
    // permission check would not ensure.
    const std::string bad = dir_ + "/missing/debug.log";
    configure("DEBUG", nullptr, bad.c_str());
    EXPECT_EQ(startCapturingStdout(), "WARNING: Failed to open log file __QZML_DBG_FILE='" + bad +
                                          "'. errno = No such file or directory\n");
    EXPECT_EQ(loggingPrintf("lost\n"), 1);
    loggingShutdown();
}

TEST_F(LoggingTest, NullVariableNameIsRefused)
{
    configure("DEBUG", nullptr, path_.c_str());
    testing::internal::CaptureStdout();
    // The arguments are variable names, not values. A null name is refused, while a name whose
    // variable is unset is a normal case.
    loggingInit(kLevelVar, nullptr, kFileVar);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loggingInit null parameter\n");
    EXPECT_EQ(loggingPrintf("x\n"), 1) << "nothing was started";
}

TEST_F(LoggingTest, SecondProcessFindsFileLockedAndLeavesItAlone)
{
    writeFile("live log of another instance\n");
    qztest::LockHolder other(path_);
    // Without the lock the rest would test an ordinary start and fail for a misleading reason.
    ASSERT_TRUE(other.locked());

    // With no append value a free file would be truncated, so the surviving content shows that the
    // lock is tried before the file is emptied.
    configure("DEBUG", nullptr, path_.c_str());
    const std::string out = startCapturingStdout();
    const int written = loggingPrintf("must not land\n");
    loggingShutdown();
    // Released after the stop, so that the file stays locked for the whole run of the log.
    other.release();

    EXPECT_EQ(out, "WARNING: Failed to acquire log file lock. File is in use by a different "
                   "instance\n");
    EXPECT_EQ(written, 1);
    EXPECT_EQ(readFile(path_), "live log of another instance\n");
}

TEST(LoggingHelpers, ErrnoMessageFitsOrIsRefused)
{
    char buf[64];
    ASSERT_EQ(GetErrnoMessage(ENOENT, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "No such file or directory");

    // The text has 25 characters and needs 26 bytes with its terminator: a size of 25 is refused
    // with 1, and 26 succeeds.
    const size_t needed = strlen("No such file or directory") + 1;
    // The filler shows whether a refused call has begun to write into the buffer.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(GetErrnoMessage(ENOENT, buf, static_cast<unsigned>(needed - 1)), 1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(GetErrnoMessage(ENOENT, buf, static_cast<unsigned>(needed)), 0);
}

TEST(LoggingHelpers, KeystreamDecodeUndoesEncode)
{
    unsigned char data[300];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<unsigned char>(i);
    simpleEncryptionInit();
    simpleEncryptionProgressSeed(1000);
    simpleEncryptionEncode(data, sizeof data);
    size_t changed = 0;
    for (unsigned i = 0; i < sizeof data; ++i)
        changed += data[i] != static_cast<unsigned char>(i);
    // Single bytes may come out unchanged by chance, so the test asks for more than 150 of the 300
    // to differ.
    EXPECT_GT(changed, sizeof data / 2);

    // Encoding has moved the keystream on. Decoding needs the same start and the same advance, or
    // it would use other keystream bytes.
    simpleEncryptionInit();
    simpleEncryptionProgressSeed(1000);
    simpleEncryptionDecode(data, sizeof data);
    for (unsigned i = 0; i < sizeof data; ++i)
        ASSERT_EQ(data[i], static_cast<unsigned char>(i)) << i;
}

// Keystream bytes after an advance of n, for the next count steps.
std::vector<unsigned char> keystreamAfter(uint64_t n, size_t count)
{
    // With zeros as input the output depends on the keystream position alone, so results of
    // separate calls can be compared.
    std::vector<unsigned char> bytes(count, 0);
    simpleEncryptionInit();
    simpleEncryptionProgressSeed(n);
    simpleEncryptionEncode(bytes.data(), bytes.size());
    return bytes;
}

// The advance is computed, not stepped: it must land where stepping lands, for any n.
TEST(LoggingHelpers, KeystreamAdvanceEqualsStepping)
{
    constexpr size_t kTail = 64;
    for (uint64_t n : {0ull, 1ull, 2ull, 4095ull, 4096ull, 4097ull, 123457ull, (1ull << 20) + 3}) {
        std::vector<unsigned char> stepped = keystreamAfter(0, n + kTail);
        // Keeps the last 64 bytes. For n = 4096 the stepped run has 4160 bytes, and bytes 4096 to
        // 4159 are compared with those produced right after the advance.
        stepped.erase(stepped.begin(), stepped.end() - kTail);
        EXPECT_EQ(keystreamAfter(n, kTail), stepped) << n;
    }
    // far beyond what stepping could check: two advances equal one of their sum
    const uint64_t a = 4ull << 30, b = (1ull << 32) + 12345;
    std::vector<unsigned char> split(kTail, 0);
    simpleEncryptionInit();
    simpleEncryptionProgressSeed(a);
    // No initialisation in between, so this advance counts from where the first ended: 4294967296
    // + 4294979641 = 8589946937 steps.
    simpleEncryptionProgressSeed(b);
    simpleEncryptionEncode(split.data(), split.size());
    EXPECT_EQ(split, keystreamAfter(a + b, kTail));
}

} // namespace
