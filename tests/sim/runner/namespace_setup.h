// The mounts of one simulation run, made inside its private mount namespace.
#pragma once

#include "description.h"

#include <string>

namespace qzsim {

// Each throws std::runtime_error on a failure that makes the run pointless.
void makeMountsPrivate();
void mountTmpfs(const std::string& dir);                                     // private tmpfs (state, scratch)
void setupDev(const Description& desc);                                      // tmpfs /dev with the nodes tests need
void setupEtc(const Description& desc, const std::string& scratch);          // overlay on /etc
void setupRun();                                                             // empty tmpfs on /run (/var/run)
void fixPciNames(const std::string& pciIds, const std::string& scratch);     // fixed pci.ids, no udev hwdb
// Detaches what setupDev/setupEtc/fixPciNames mounted and the scratch tmpfs; errors are ignored.
void teardownMounts(const std::string& scratch);

} // namespace qzsim
