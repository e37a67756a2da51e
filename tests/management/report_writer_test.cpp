// Report output and the trace lines that mirror it into the debug log.
#include <gtest/gtest.h>

#include "isolated.h"
#include "logging_private.h"
#include "report_writer_private.h"
#include "smi_run.h"

using namespace smitest;

namespace {

// Debug log at the given level into a fresh file; started as the library starts it.
std::string startLog(const char *level)
{
    const std::string path = scratchDir() + "/dbg.log";
    setenv("__QZML_DBG_LVL", level, 1);
    setenv("__QZML_DBG_FILE", path.c_str(), 1);
    // Reads the level and path through the variable names, so both must be set by now.
    loggingInit("__QZML_DBG_LVL", "__QZML_DBG_APPEND", "__QZML_DBG_FILE");
    return path;
}

std::vector<std::string> traceLines(const std::string &log)
{
    std::vector<std::string> out;
    // Keeps the lines that begin with the tool's own prefix and drops whatever else the log holds.
    for (const std::string &l : lines(readFile(log)))
        if (l.rfind("qz-smi ", 0) == 0)
            out.push_back(l);
    return out;
}

} // namespace

TEST(ReportWriter, OutputAndTraceCopies)
{
    qztest::runIsolated([] {
        const std::string log = startLog("DEBUG");
        const std::string out = scratchDir() + "/out.txt";
        ASSERT_EQ(createLog(out.c_str()), 1);
        writeLog("GPU ");
        // Two calls form one trace line: text is collected until a newline arrives, giving "GPU
        // 0".
        writeLog("%d\n", 0);
        // With 1 the output is escaped for XML, while the trace copy keeps the plain characters.
        writeStringLog(1, "a<b&c\"'>\n");
        writeStringLog(0, "<raw>\n");
        // Of the 2000 characters, 1022 reach the trace. The unfinished text of the next call does
        // not appear there.
        traceLogPrint("mine", "%s", std::string(2000, 'x').c_str());
        traceLogPrint("mine", "left open");
        EXPECT_EQ(cleanup(), 1);
        // A null hLog after closing keeps later code from using a closed stream.
        EXPECT_EQ(hLog, nullptr);
        EXPECT_EQ(readFile(out), "GPU 0\na&lt;b&amp;c&quot;&apos;&gt;\n<raw>\n");
        loggingShutdown();
        EXPECT_EQ(traceLines(log), (std::vector<std::string>{"qz-smi stdout: GPU 0", "qz-smi stdout: a<b&c\"'>",
                                                             "qz-smi stdout: <raw>",
                                                             "qz-smi mine: " + std::string(1022, 'x')}));
    });
}

TEST(ReportWriter, StdoutStaysOpenAndDisabledLogStaysEmpty)
{
    qztest::runIsolated([] {
        const std::string log = startLog("DISABLED");
        EXPECT_EQ(createLog(nullptr), 1);
        EXPECT_EQ(hLog, stdout);
        // hLog already points at stdout. The capture redirects the descriptor beneath it, so this
        // later start still catches the output.
        testing::internal::CaptureStdout();
        writeLog("one\n");
        EXPECT_EQ(cleanup(), 1);
        // "-" selects stdout just as a null name does.
        EXPECT_EQ(createLog("-"), 1);
        // The line comes in two pieces while logging is off, so the trace buffer is used without
        // anything reaching the log.
        writeLog("two %s", "pieces");
        writeLog("\n");
        EXPECT_EQ(cleanup(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo pieces\n"); // stdout still usable
        loggingShutdown();
        EXPECT_EQ(readFile(log), "");
        // The buffer emptied all the same: a line after switching the level on stands alone.
        const std::string again = startLog("DEBUG");
        traceLogPrint("t", "fresh\n");
        loggingShutdown();
        EXPECT_EQ(traceLines(again), (std::vector<std::string>{"qz-smi t: fresh"}));
    });
}

TEST(ReportWriter, CreateLogFailure)
{
    qztest::runIsolated([] {
        EXPECT_EQ(createLog("/nonexistent/dir/file"), 0);
        EXPECT_EQ(hLog, nullptr);
        // With nothing open there is nothing to close, and that counts as success.
        EXPECT_EQ(cleanup(), 1);
        // /dev/full opens normally and refuses writes for lack of space, so the error comes after
        // createLog has succeeded.
        ASSERT_EQ(createLog("/dev/full"), 1);
        writeLog("lost\n");
        EXPECT_EQ(cleanup(), 0); // the buffered write fails at close
    });
}
