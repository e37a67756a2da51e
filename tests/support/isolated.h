// Helpers for library tests: every scenario runs in a forked child, so it starts with the
// library's per-process state fresh (the parent never calls the library).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qztest {

enum class Leaks { Check, Ignore };

// Runs body in a child; a failed expectation in the child fails the calling test.
inline void runIsolated(const std::function<void()> &body, Leaks leaks = Leaks::Check)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the leak check that a normal exit runs
        if (leaks == Leaks::Check) {
            EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks in the isolated scenario";
        }
#else
        (void)leaks;
#endif
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "isolated scenario failed (status " << status << ")";
}

// One line of the debug log, split at its fixed prefix.
struct LogLine {
    std::string level, file, func, message;
    int line = 0;
};

// "LEVEL:\t[tid N]\t[S.SSSSSSs - FILE:FUNC:LINE]\tMESSAGE"; false for any other line.
inline bool parseLogLine(std::string_view text, LogLine &out)
{
    auto take = [&text](std::string_view until, std::string &field) {
        const size_t at = text.find(until);
        if (at == std::string_view::npos)
            return false;
        field.assign(text.substr(0, at));
        text.remove_prefix(at + until.size());
        return true;
    };
    auto digits = [](const std::string &t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string tid, secs, line;
    if (!take(":\t[tid ", out.level) || out.level.empty() || !take("]\t[", tid) || !digits(tid) ||
        !take("s - ", secs) || secs.size() < 8 || secs[secs.size() - 7] != '.' || !take(":", out.file) ||
        !take(":", out.func) || !take("]\t", line) || !digits(line))
        return false;
    out.line = std::stoi(line);
    out.message.assign(text);
    return true;
}

inline std::vector<LogLine> readLog(const std::string &path)
{
    std::vector<LogLine> out;
    std::istringstream in(readFile(path));
    std::string text;
    LogLine l;
    while (std::getline(in, text))
        if (parseLogLine(text, l))
            out.push_back(l);
    return out;
}

inline bool hasMessage(const std::vector<LogLine> &log, const std::string &level, const std::string &message)
{
    for (const auto &l : log)
        if (l.level == level && l.message == message)
            return true;
    return false;
}

} // namespace qztest
