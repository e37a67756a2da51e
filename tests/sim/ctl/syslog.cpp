// Reading what the run's syslog sink received (runner/syslog_sink.cpp).
#include "simctl.h"

#include "fileio.h"
#include "syslog_sync.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qzsim::ctl {
namespace {

std::string syslogFile()
{
    const char *state = std::getenv("QZSIM_STATE");
    if (!state || !*state)
        throw std::runtime_error("qzsim: QZSIM_STATE is not set; run the test under `qzsim run`");
    return std::string(state) + "/" + kSyslogFile;
}

// Datagrams on one socket keep their order: once the sink answers, all sent before is written.
void syncWithSink()
{
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        throwErrno("qzsim: syslog socket");
    // Binding with nothing but the family makes Linux pick an unused abstract address.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // An address of its own (autobound) so the sink can answer.
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0)
        throwErrno("qzsim: bind syslog socket");
    sockaddr_un sink{};
    sink.sun_family = AF_UNIX;
    // The size of the array includes its terminating zero, which ends the path in sun_path.
    std::memcpy(sink.sun_path, kSyslogSocket, sizeof kSyslogSocket);
    if (::sendto(sock.get(), kSyslogSync, std::strlen(kSyslogSync), 0, reinterpret_cast<sockaddr *>(&sink),
                 sizeof sink) < 0)
        throwErrno(std::string("qzsim: send to ") + kSyslogSocket);
    pollfd p{sock.get(), POLLIN, 0};
    int n;
    // An interrupted poll starts again with the full 10 seconds.
    while ((n = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    char reply[8];
    // The reply's text is not compared; its arrival is the signal. A timeout leaves n at 0 and
    // throws.
    if (n != 1 || ::recv(sock.get(), reply, sizeof reply, 0) < 0)
        throw std::runtime_error("qzsim: the syslog sink did not answer");
}

// Peels the line from the front: priority, time stamp, tag, message. "<29>Dec 19 07:35:01
// qzsmi_daemon[42]: started" gives priority 29, ident "qzsmi_daemon", pid 42 and message
// "started". A part that is not recognised stays in the text and its field keeps the default.
SyslogEntry parseEntry(std::string_view line)
{
    SyslogEntry e;
    e.line = line;
    std::string_view rest = line;
    if (rest.starts_with('<')) {
        const size_t close = rest.find('>');
        if (close != std::string_view::npos) {
            e.priority = std::atoi(std::string(rest.substr(1, close - 1)).c_str());
            rest.remove_prefix(close + 1);
        }
    }
    // "Mmm dd hh:mm:ss " as the C library writes it
    if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[15] == ' ')
        rest.remove_prefix(16);
    // The first ": " ends the tag, and later ones belong to the message. Without one, the whole
    // rest is the message and ident stays empty.
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        e.message = rest;
        return e;
    }
    std::string_view tag = rest.substr(0, colon);
    e.message = rest.substr(colon + 2);
    const size_t open = tag.find('[');
    if (open != std::string_view::npos && tag.ends_with(']')) {
        // For "qzsmi_daemon[42]" open is 12 and the size 16, so two characters are taken from
        // index 13.
        e.pid = std::atol(std::string(tag.substr(open + 1, tag.size() - open - 2)).c_str());
        tag = tag.substr(0, open);
    }
    e.ident = tag;
    return e;
}

} // namespace

std::vector<SyslogEntry> syslogEntries()
{
    const std::string path = syslogFile();
    // This must come before the read, or messages still queued at the sink would be missing from
    // the text.
    syncWithSink();
    auto text = readFileAt(AT_FDCWD, path);
    if (!text)
        throwErrno("qzsim: read " + path);
    std::vector<SyslogEntry> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        out.push_back(parseEntry(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
}

// Each round reads the whole file again, so a message logged before the call also matches, and the
// oldest match wins. A sink that does not answer ends the wait with an exception, not with
// nullopt.
std::optional<SyslogEntry> waitForSyslog(std::string_view ident, std::string_view message,
                                         std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto &e : syslogEntries())
            if (e.ident == ident && e.message == message)
                return e;
        // The deadline is tested after the search, so a zero timeout still gets one look.
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace qzsim::ctl
