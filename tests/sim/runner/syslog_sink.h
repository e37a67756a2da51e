// The run's syslog: a datagram socket at /dev/log whose messages land in a file, one per line.
#pragma once

#include <string>
#include <sys/types.h>

namespace qzsim {

// Binds socketPath (mode 0666, so every user of the run can log), creates logPath empty and
// starts the child that appends each message to it: trailing newlines and NULs dropped, other
// control characters written as "#" and three octal digits, then "\n". Throws
// std::runtime_error when the socket cannot be set up.
pid_t startSyslogSink(const std::string &socketPath, const std::string &logPath);
// Lets the child write what is still queued, then ends it.
void stopSyslogSink(pid_t pid);

} // namespace qzsim
