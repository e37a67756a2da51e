#include "state_janitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace qzsim {
namespace {

constexpr char kStandDown = 'k';

[[noreturn]] void waitAndRemove(int aliveFd, const std::string &stateDir)
{
    // Its own session: a signal to the runner's process group or terminal does not reach it.
    ::setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::signal(sig, SIG_IGN);
    // Hold nothing of the runner's: no output pipe of its caller stays open because of us.
    if (aliveFd < 3)
        aliveFd = ::fcntl(aliveFd, F_DUPFD_CLOEXEC, 3);
    const int devNull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (devNull >= 0 && devNull != fd)
            ::dup2(devNull, fd);
    if (aliveFd > 3)
        ::close_range(3, (unsigned)aliveFd - 1, 0);
    ::close_range((unsigned)aliveFd + 1, UINT_MAX, 0);
    char c = 0;
    ssize_t n;
    while ((n = ::read(aliveFd, &c, 1)) < 0 && errno == EINTR) {
    }
    // rmdir takes only an empty directory: never a kept state, never anything else.
    if (n == 0)
        ::rmdir(stateDir.c_str());
    _exit(0);
}

} // namespace

StateJanitor::StateJanitor(const std::string &stateDir)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    UniqueFd readEnd(fds[0]);
    alive_.reset(fds[1]);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        alive_.reset();
        waitAndRemove(readEnd.get(), stateDir);
    }
}

StateJanitor::~StateJanitor()
{
    if (pid_ <= 0)
        return;
    ssize_t n;
    while ((n = ::write(alive_.get(), &kStandDown, 1)) < 0 && errno == EINTR) {
    }
    alive_.reset();
    int ws;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
}

} // namespace qzsim
