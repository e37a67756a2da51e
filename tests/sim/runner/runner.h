// `qzsim run`: a private mount namespace with the simulated board in place, around one command.
#pragma once

#include <string>
#include <vector>

namespace qzsim {

struct RunOptions {
    std::vector<std::string> descriptions;  // files or directories; empty: the built-in default set
    std::vector<std::string> command;
    std::string pciIds;                     // fixed pci.ids bound over the host's
    bool keepState = false;                 // leave the state directory behind (debugging)
};

// The command's exit status, 128 + signal when a signal ended it, or 1..2 for a runner failure.
int runSimulation(const RunOptions& opts);

} // namespace qzsim
