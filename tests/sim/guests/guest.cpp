// A stand-in for a QEMU/KVM guest process. It keeps the argument vector it was started with, so
// /proc/<pid>/cmdline is real (start it with argv[0] "qemu-system-aarch64", "-name", ...), and
// registers with the simulated KVM through its debugfs directory kernel/debug/kvm/<pid>-<n> of the
// backing tree, when that KVM directory exists.
//
// Environment: QZSIM_TREE (set by `qzsim run`); QZSIM_GUEST_KVM: n of the entry (15), or "none"
// for a process KVM does not know; QZSIM_GUEST_READY_FD: a descriptor that gets one byte once the
// guest is registered, then is closed. The guest stays until SIGTERM, SIGINT or SIGHUP, then
// removes its entry.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

} // namespace

int main()
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, &old);

    const std::string tree = env("QZSIM_TREE");
    const std::string suffix = env("QZSIM_GUEST_KVM").empty() ? "15" : env("QZSIM_GUEST_KVM");
    std::string entry;
    struct stat st;
    const std::string kvm = tree + "/kernel/debug/kvm";
    if (!tree.empty() && suffix != "none" && stat(kvm.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        entry = kvm + "/" + std::to_string(getpid()) + "-" + suffix;
        if (mkdir(entry.c_str(), 0755) != 0) {
            std::fprintf(stderr, "qzsim guest: %s: %s\n", entry.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (const std::string ready = env("QZSIM_GUEST_READY_FD"); !ready.empty()) {
        const int fd = std::atoi(ready.c_str());
        const char byte = '1';
        if (write(fd, &byte, 1) != 1)
            return 1;
        close(fd);
    }
    while (!gStop)
        sigsuspend(&old);
    if (!entry.empty())
        rmdir(entry.c_str());
    return 0;
}
