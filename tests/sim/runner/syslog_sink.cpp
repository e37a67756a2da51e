/*
 * Forks a child that turns datagrams on a Unix socket into lines of a log file, and later ends
 * that child in order. The parent binds the socket and opens the log before it forks, so set-up
 * errors are thrown to the caller and messages sent right after the return already queue. The
 * child loops in serve() until SIGTERM sets gStop, then reads without blocking and exits once the
 * queue is empty. A kSyslogSync datagram is answered instead of logged; one loop takes messages in
 * order, so the answer means the earlier ones have been appended.
 */
#include "syslog_sink.h"

#include "fileio.h"
#include "syslog_sync.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qzsim {
namespace {

volatile sig_atomic_t gStop = 0;

void onStop(int)
{
    gStop = 1;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text survives, and so does a tab. Example: an escape
// byte 0x1b becomes "#033"; an empty message becomes a bare newline.
std::string lineOf(const char *data, size_t n)
{
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\0'))
        --n;
    std::string line;
    line.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "#%03o", c);
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    return line;
}

[[noreturn]] void serve(int sock, int out)
{
    // The receive timeout lets a stop request be seen even while nothing arrives.
    const timeval tick{0, 200 * 1000};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::vector<char> buf(64 * 1024);
    const size_t syncLen = std::strlen(kSyslogSync);
    for (;;) {
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        const int flags = gStop ? MSG_DONTWAIT : 0;
        const ssize_t n =
            ::recvfrom(sock, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // An interrupted call says nothing about the queue, so EINTR leads to another
                // round, by then non-blocking; only an empty queue ends the child.
                if (gStop && errno != EINTR)
                    _exit(0); // queue drained
                continue;
            }
            _exit(1);
        }
        // A sender that has not bound its socket has no address to answer, so fromLen is no longer
        // than the family field and its message is logged like the rest.
        const bool sync = static_cast<size_t>(n) == syncLen && std::memcmp(buf.data(), kSyslogSync, syncLen) == 0 &&
                          fromLen > sizeof(sa_family_t);
        if (sync)
            ::sendto(sock, "ok", 2, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), fromLen);
        else if (!appendFile(out, lineOf(buf.data(), static_cast<size_t>(n))))
            _exit(1);
    }
}

} // namespace

pid_t startSyslogSink(const std::string &socketPath, const std::string &logPath)
{
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        throwErrno("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path)
        throw std::runtime_error(socketPath + ": name too long");
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throwErrno("bind " + socketPath);
    if (::chmod(socketPath.c_str(), 0666) != 0)
        throwErrno("chmod " + socketPath);
    UniqueFd out(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (out.get() < 0)
        throwErrno("open " + logPath);
    const pid_t pid = ::fork();
    if (pid < 0)
        throwErrno("fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct sigaction sa {};
        sa.sa_handler = onStop;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        // A terminal's interrupt reaches the whole group; the sink must outlive the command.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP})
            ::signal(sig, SIG_IGN);
        serve(sock.get(), out.get());
    }
    return pid;
}

void stopSyslogSink(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int ws;
    // 300 rounds of 10 ms give the child about three seconds to drain the queue before it is
    // killed; waitpid also reaps it.
    for (int i = 0; i < 300; ++i) {
        const pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

} // namespace qzsim
