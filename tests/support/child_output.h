// Collects what a test's child process writes to its stdout and stderr pipes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

namespace qztest {

// Reads both pipes until the child has closed them (and closes them); after every poll round,
// at most pollMs apart, tick() may act on the output so far (signal the child, time it out).
template <class Tick>
void drainPipes(int outFd, int errFd, std::string &out, std::string &err, int pollMs, Tick tick)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, pollMs) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
        tick();
    }
}

inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace qztest
