// Another process that holds the whole-file lock of a path until the holder is released.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zkos_private.h"

namespace qztest {

class LockHolder {
public:
    // Returns once the other process holds the lock (locked() tells whether it got it).
    explicit LockHolder(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            FILE *held = fopen(path.c_str(), "a");
            char byte = (held && zkosLockFile(held, 10) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(release_[0], &byte, 1);
            _exit(0); // the lock goes with the process
        }
        char byte = 0;
        locked_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool locked() const { return locked_; }

    void release()
    {
        if (pid_ <= 0)
            return;
        const char byte = 'x';
        (void)!write(release_[1], &byte, 1);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(release_[0]);
        close(release_[1]);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

} // namespace qztest
