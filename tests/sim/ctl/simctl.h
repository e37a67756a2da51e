// Driving the simulated board from a test running under `qzsim run`.
// Paths are the ones the code under test uses ("/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon/usage_3d0");
// changes go to the backing tree, so they show at once and leave no journal entry.
// Every function throws std::runtime_error when the simulation is not active or the change fails.
#pragma once

#include "failure.h"
#include "journal.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim::ctl {

bool active();                                // inside `qzsim run`
std::string treePath(std::string_view sysPath);
std::string resolve(std::string_view sysPath);  // links followed (as journal paths are); the path need not exist

std::string attr(std::string_view sysPath);     // current content, exact bytes
void setAttr(std::string_view sysPath, std::string_view content);  // exact bytes; creates the file (mode 0444)
void removeAttr(std::string_view sysPath);
void setMode(std::string_view sysPath, mode_t mode);
void addDir(std::string_view sysPath);
void addLink(std::string_view sysPath, std::string_view target);   // target as the link's text

// e.g. injectFailure(p, {.readErr = EIO}); {.shortWrite = 1, .times = 1}
void injectFailure(std::string_view sysPath, const Failure& failure);
void clearFailure(std::string_view sysPath);

void clearJournal();
std::vector<JournalEntry> journal();
// Only the entries of one attribute (path given as the test uses it).
std::vector<JournalEntry> journalFor(std::string_view sysPath);
std::vector<JournalEntry> writes(std::string_view sysPath);

// One message a program of the run sent to /dev/log, in the form the C library writes
// ("<29>Dec 19 07:35:01 qzsmi_daemon[42]: qzsmi daemon started.").
struct SyslogEntry {
    int priority = -1;   // facility * 8 + severity: 29 is LOG_DAEMON | LOG_NOTICE
    std::string ident;   // "qzsmi_daemon"
    long pid = -1;       // -1 when the sender gave none
    std::string message; // trailing newlines dropped, control characters as "#ooo"
    std::string line;    // the whole line of $QZSIM_STATE/syslog
};
// Every message received so far, in order of arrival; anything sent before the call is in.
std::vector<SyslogEntry> syslogEntries();
// The first message of ident with exactly this text, waiting up to timeout for it to arrive.
std::optional<SyslogEntry> waitForSyslog(std::string_view ident, std::string_view message,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A stand-in guest process (guests/guest.cpp) with this argument vector, argv[0] included
// ("qemu-system-aarch64", "-name", "guest=vm1", ...), registered with KVM as <pid>-<kvmSuffix>
// (kvmSuffix < 0: KVM does not know it). Returns once /proc/<pid>/cmdline shows argv.
pid_t startGuest(const std::vector<std::string> &argv, int kvmSuffix = 15);
// Ends the guest by its pid and waits for it.
void stopGuest(pid_t pid);

} // namespace qzsim::ctl
