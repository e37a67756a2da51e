// Runs the real qz-smi as a user would and collects what it printed and how it ended.
#pragma once

#include <gtest/gtest.h>

#include "child_output.h"
#include "exec_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace smitest {

struct Result {
    int status = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
    long long msAfterSignal = -1;  // how long the program took to end after the signal
};

struct RunOptions {
    std::vector<std::string> env;  // extra NAME=value entries
    bool asNobody = false;         // through setpriv as uid/gid 65534
    int signalAfterMs = -1;        // send signalNo this long after the start
    std::string signalOnOutput;    // or once stdout holds this text signalOnCount times
    size_t signalOnCount = 1;
    int signalDelayMs = 0;         // after the output was seen, e.g. to meet the program asleep
    int signalNo = SIGINT;
    std::string stdoutPath; // stdout goes to this file (e.g. /dev/full) instead of out
};

using qztest::occurrences;

inline Result runSmi(const std::vector<std::string> &args, const RunOptions &opts = {})
{
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd = opts.stdoutPath.empty() ? outPipe[1] : open(opts.stdoutPath.c_str(), O_WRONLY);
        if (outFd < 0)
            _exit(126);
        dup2(outFd, 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        for (const std::string &e : opts.env)
            putenv(const_cast<char *>(e.c_str()));
        qztest::execProgram(QZSMI_BIN, args, opts.asNobody);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Result r;
    const auto start = std::chrono::steady_clock::now();
    bool signalled = opts.signalAfterMs < 0 && opts.signalOnOutput.empty();
    auto signalledAt = start;
    auto seenAt = start;
    bool seen = false;
    qztest::drainPipes(outPipe[0], errPipe[0], r.out, r.err, 20, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!seen && !opts.signalOnOutput.empty() && occurrences(r.out, opts.signalOnOutput) >= opts.signalOnCount) {
            seen = true;
            seenAt = now;
        }
        const bool due = opts.signalOnOutput.empty()
                             ? now - start >= std::chrono::milliseconds(opts.signalAfterMs)
                             : seen && now - seenAt >= std::chrono::milliseconds(opts.signalDelayMs);
        if (!signalled && due) {
            kill(pid, opts.signalNo);
            signalled = true;
            signalledAt = now;
        }
    });
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (signalled && !(opts.signalAfterMs < 0 && opts.signalOnOutput.empty()))
        r.msAfterSignal = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - signalledAt)
                              .count();
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else
        r.signal = WTERMSIG(ws);
    return r;
}

// The arguments as a message shows them.
inline std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += "'" + a + "' ";
    return s;
}

// One run per case: exit status and the whole stdout.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
};

inline void expectCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const Result r = runSmi(c.args);
        EXPECT_EQ(r.status, c.status) << shown(c.args);
        EXPECT_EQ(r.out, c.out) << shown(c.args);
    }
}

using qztest::exists;
using qztest::lines;
using qztest::readFile;
using qztest::writeFile;

// A fresh directory for one test's files, readable by every user.
inline std::string scratchDir()
{
    char tmpl[] = "/tmp/qzsmi-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        abort();
    chmod(dir, 0777);
    return dir;
}

} // namespace smitest
