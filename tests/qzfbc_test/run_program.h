// Runs a program as a user would, with extra environment, and collects its output and status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_output.h"
#include "exec_program.h"

namespace fbctest {

struct Result {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    bool timedOut = false;
    std::string out, err;
};

struct RunOptions {
    std::vector<std::string> env;   // NAME=value entries added or replaced
    std::vector<std::string> unset; // names removed
    std::string shellPrefix;        // e.g. "ulimit -n 64;": run through sh with this first
    int timeoutMs = 60000;          // SIGKILL after this long
};

inline Result run(const std::string &program, const std::vector<std::string> &args, const RunOptions &opts = {})
{
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        for (const std::string &name : opts.unset)
            unsetenv(name.c_str());
        for (const std::string &e : opts.env)
            putenv(const_cast<char *>(e.c_str()));
        if (!opts.shellPrefix.empty()) {
            std::vector<std::string> shellArgs = {"-c", opts.shellPrefix + " exec \"$0\" \"$@\"", program};
            shellArgs.insert(shellArgs.end(), args.begin(), args.end());
            qztest::execProgram("/bin/sh", shellArgs);
        }
        qztest::execProgram(program, args);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
    qztest::drainPipes(outPipe[0], errPipe[0], r.out, r.err, 50, [&] {
        if (std::chrono::steady_clock::now() > deadline && !r.timedOut) {
            kill(pid, SIGKILL);
            r.timedOut = true;
        }
    });
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

using qztest::occurrences;

} // namespace fbctest
