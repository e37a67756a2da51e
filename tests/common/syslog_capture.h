// Catches the library's syslog lines: a datagram socket bound at /dev/log (the simulation's
// private /dev), drained by a thread of its own so that a chatty caller never blocks on a full
// socket queue.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

class SyslogCapture {
public:
    struct Line {
        int priority;
        std::string text; // after the "ident[pid]: " prefix
    };

    SyslogCapture()
    {
        closelog(); // the next syslog() connects to our socket
        unlink(kPath);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kPath);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot bind /dev/log");
        reader_ = std::thread([this] { drain(); });
    }
    ~SyslogCapture()
    {
        stop_ = true;
        reader_.join();
        closelog();
        close(fd_);
        unlink(kPath);
    }
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    std::vector<Line> lines()
    {
        // a line sent just before this call may still be queued: wait until the queue is empty
        for (int i = 0; i < 100 && pending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> guard(lock_);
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
    bool pending() const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    void drain()
    {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            // taken and stored under the lock, so lines() never sees a line half way
            std::lock_guard<std::mutex> guard(lock_);
            const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                continue;
            std::string raw(buf, static_cast<size_t>(n));
            int prio = 0;
            if (raw.size() > 2 && raw[0] == '<') {
                prio = std::stoi(raw.substr(1)) & 7;
                raw.erase(0, raw.find('>') + 1);
            }
            const size_t colon = raw.find(": ");
            lines_.push_back({prio, colon == std::string::npos ? raw : raw.substr(colon + 2)});
        }
    }

    static constexpr const char *kPath = "/dev/log";
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Line> lines_;
    std::thread reader_;
};

} // namespace qztest
