/*
 * Starts and stops a guest process for a test. A pipe carries the start signal: the child gets the
 * write end's number in its environment, and the parent blocks until one byte arrives or the pipe
 * closes. The pid returned belongs to a child that stopGuest must later end and reap.
 */
#include "simctl.h"

#include "fileio.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace qzsim::ctl {

pid_t startGuest(const std::vector<std::string> &argv, int kvmSuffix)
{
    if (!active())
        throw std::runtime_error("qzsim: guests need `qzsim run`");
    if (argv.empty())
        throw std::runtime_error("qzsim: a guest needs argv[0]");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throwErrno("qzsim: pipe");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    // Everything the child needs is built before the fork.
    std::vector<std::string> envText;
    // Inherited QZSIM_GUEST_ variables are dropped so that the two added below are the only ones
    // of that prefix.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QZSIM_GUEST_", 12) != 0)
            envText.emplace_back(*e);
    envText.push_back("QZSIM_GUEST_KVM=" + (kvmSuffix < 0 ? std::string("none") : std::to_string(kvmSuffix)));
    envText.push_back("QZSIM_GUEST_READY_FD=" + std::to_string(fds[1]));
    // The pointers are taken once envText is complete, because a later push_back could move the
    // strings.
    std::vector<char *> envp, args;
    for (auto &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText(argv);
    for (auto &a : argText)
        args.push_back(a.data());
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throwErrno("qzsim: fork");
    if (pid == 0) {
        ::fcntl(fds[1], F_SETFD, 0); // the guest reports on it
        ::execve(QZSIM_GUEST_PROGRAM, args.data(), envp.data());
        ::_exit(127);
    }
    // With the parent's copy open, a guest that dies early would never cause end of file, and the
    // read below would hang.
    writeEnd.reset();
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the write end closed without a report, for example after a failed execve.
    if (n != 1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("qzsim: the guest did not start");
    }
    return pid;
}

// The pid must be a child of this process. The wait has no time limit, and the exit status is
// discarded.
void stopGuest(pid_t pid)
{
    if (::kill(pid, SIGTERM) != 0)
        throwErrno("qzsim: kill guest " + std::to_string(pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throwErrno("qzsim: wait for guest " + std::to_string(pid));
}

} // namespace qzsim::ctl
