// What a run adds outside /sys for the platform pieces the plug-in meets: plain files in /dev,
// files added below /usr/lib through an overlay, and a private /proc view with extra entries.
#pragma once

#include "description.h"

#include <sys/types.h>

#include <string>

namespace qzsim {

// Each does nothing when the description has none of its keys; throws std::runtime_error.
void setupDevFiles(const Description &desc); // after setupDev
void setupUsrLib(const Description &desc, const std::string &scratch);
// A tmpfs on /proc holding links to every entry of a fresh procfs instance (so /proc/self stays
// each process's own) beside the description's files. Entries of processes started later are
// not listed; call linkProcEntry in each such process that needs its /proc/<pid>.
void setupProcView(const Description &desc, const std::string &scratch);
void linkProcEntry(pid_t pid);
// Detaches what the three mounted; errors are ignored.
void teardownPlatformFiles();

} // namespace qzsim
