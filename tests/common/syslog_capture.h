// Catches the library's syslog lines: a datagram socket bound at /dev/log (the simulation's
// private /dev), read back after the calls under test.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qztest {

class SyslogCapture {
public:
    SyslogCapture()
    {
        closelog(); // the next syslog() connects to our socket
        unlink(kPath);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kPath);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot bind /dev/log");
    }
    ~SyslogCapture()
    {
        closelog();
        close(fd_);
        unlink(kPath);
    }
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // Message texts (after the "ident[pid]: " prefix) received so far, with their priority.
    struct Line {
        int priority;
        std::string text;
    };
    const std::vector<Line> &lines()
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) {
            std::string raw(buf, static_cast<size_t>(n));
            int prio = 0;
            if (raw.size() > 2 && raw[0] == '<') {
                prio = std::stoi(raw.substr(1)) & 7;
                raw.erase(0, raw.find('>') + 1);
            }
            const size_t colon = raw.find(": ");
            lines_.push_back({prio, colon == std::string::npos ? raw : raw.substr(colon + 2)});
        }
        return lines_;
    }
    bool has(const std::string &text, int priority = -1)
    {
        for (const Line &l : lines())
            if (l.text == text && (priority < 0 || l.priority == priority))
                return true;
        return false;
    }

private:
    static constexpr const char *kPath = "/dev/log";
    int fd_ = -1;
    std::vector<Line> lines_;
};

} // namespace qztest
