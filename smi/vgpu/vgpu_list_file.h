// The vGPU list file as the vgpu sub-command changes it: a line goes only with its own vGPU.
#pragma once

#include "config_file.h"
#include "qzml.h"

// The list file's lock, held across a read and the save of what was read.
class VgpuListLock {
public:
    VgpuListLock() : held_(configLockFiles() == QZML_SUCCESS) {}
    ~VgpuListLock()
    {
        if (held_)
            configUnlockFiles();
    }
    VgpuListLock(const VgpuListLock &) = delete;
    VgpuListLock &operator=(const VgpuListLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Deletes the line whose UUID and bus id are those of the vGPU (any case); 0 when there is none.
qzmlReturn_t deleteVgpuListLine(const char *uuid, const char *busId);
