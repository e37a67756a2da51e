// The FUSE file system that serves a backing tree with sysfs semantics.
#pragma once

#include <string>

namespace qzsim {

struct FsOptions {
    std::string tree;        // backing directory
    std::string mountpoint;  // where to mount (e.g. /sys inside the namespace)
    std::string journal;     // journal file, appended to; empty for none
    std::string requests;    // file holding the number of requests answered so far; empty for none
    int readyFd = -1;        // gets one byte once the mount exists, then is closed
};

// Mounts, serves until unmounted or signalled, unmounts. Returns a process exit status.
// Never touches the mount point's own path after mounting: that would deadlock the single server thread.
int runFs(const FsOptions& opts);

} // namespace qzsim
