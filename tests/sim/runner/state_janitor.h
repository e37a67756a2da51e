// Removes a run's state directory when the runner is gone, however it ended.
#pragma once

#include "unique_fd.h"

#include <string>
#include <sys/types.h>

namespace qzsim {

// A SIGKILL gives the runner no chance to clean up. The tmpfs over the state directory lives
// in the runner's namespace, so what a killed run leaves on the host is the empty directory;
// a small child outside the namespace waits for the runner to go and removes it.
class StateJanitor {
public:
    // Call before entering the private namespace: the janitor keeps the host's view.
    explicit StateJanitor(const std::string &stateDir);
    StateJanitor(const StateJanitor &) = delete;
    StateJanitor &operator=(const StateJanitor &) = delete;
    // The runner removed the state itself: the janitor ends without touching anything.
    ~StateJanitor();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    UniqueFd alive_; // the janitor sees end of file only when the runner is gone
};

} // namespace qzsim
