// What the run's syslog sink and its readers agree on (see runner/syslog_sink.h).
#pragma once

namespace qzsim {

inline constexpr const char kSyslogSocket[] = "/dev/log";
inline constexpr const char kSyslogFile[] = "syslog"; // below $QZSIM_STATE
// A datagram of exactly this text from a sender that has an address is answered (with "ok")
// once every message that arrived before it is in the file.
inline constexpr const char kSyslogSync[] = "qzsim-syslog-sync";

} // namespace qzsim
