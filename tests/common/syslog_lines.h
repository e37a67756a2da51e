// The library's syslog lines as the simulation's sink received them.
#pragma once

#include "simctl.h"

#include <errno.h>
#include <syslog.h>

#include <string>

namespace qztest {

// True when this program sent the message (its lines carry its name, not its pid), at the given
// severity (LOG_ERR, ...) or at any.
inline bool syslogHas(const std::string &message, int severity = -1)
{
    for (const qzsim::ctl::SyslogEntry &e : qzsim::ctl::syslogEntries())
        if (e.ident == program_invocation_short_name && e.message == message &&
            (severity < 0 || (e.priority & 7) == severity))
            return true;
    return false;
}

} // namespace qztest
