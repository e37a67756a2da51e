#include "runner.h"

#include "builder.h"
#include "drm_setup.h"
#include "description.h"
#include "fileio.h"
#include "fs.h"
#include "namespace_setup.h"
#include "platform_files.h"
#include "state_janitor.h"
#include "syslog_sink.h"
#include "syslog_sync.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <thread>

namespace qzsim {
namespace {

constexpr const char* kSysMount = "/sys";

// Read by the signal handler, hence the type. 0 means that no command is running.
volatile sig_atomic_t gCommandPid = 0;

void forwardSignal(int sig)
{
    // kill with pid 0 would signal the runner's whole process group, so the signal is dropped
    // while there is no command.
    if (gCommandPid > 0)
        ::kill(gCommandPid, sig);
}

void installForwarding()
{
    // Without SA_RESTART a forwarded signal interrupts waitpid, which waitFor retries. exec resets
    // caught signals, so the command starts with the default actions.
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
}

std::string makeStateDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzsim.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error(pattern + ": " + std::strerror(errno));
    return buf.data();
}

// Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
int statusOf(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return 1;
}

pid_t waitFor(pid_t pid, int* wstatus)
{
    for (;;) {
        pid_t r = ::waitpid(pid, wstatus, 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Our children, orphans included (we are their subreaper).
std::vector<pid_t> children()
{
    // The main thread's id equals the process id, hence getpid() below task/. If the file cannot
    // be read, the list is empty.
    std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    std::vector<pid_t> out;
    if (auto text = readFileAt(AT_FDCWD, path)) {
        std::istringstream in(*text);
        for (pid_t p; in >> p;)
            out.push_back(p);
    }
    return out;
}

// Ends every process the command left behind, one pid at a time.
void endLeftovers(std::initializer_list<pid_t> keep)
{
    // Killing a process hands its children to us, so they show up only in the next round: a chain
    // of three takes three rounds and a fourth that finds nothing. The limit keeps a process that
    // forks endlessly from holding the runner here.
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        for (pid_t p : children()) {
            // The helpers are our children too and must outlive this step. A -1 in keep stands for
            // a helper that is not running and matches no pid.
            if (std::find(keep.begin(), keep.end(), p) != keep.end())
                continue;
            any = true;
            ::kill(p, SIGKILL);
            int ws;
            waitFor(p, &ws);
        }
        if (!any)
            return;
    }
}

// Detaches /sys, asks the server to end, polls 300 times at 10 ms, about three seconds, and then
// kills it.
void stopServer(pid_t pid)
{
    ::umount2(kSysMount, MNT_DETACH);
    ::kill(pid, SIGTERM);
    int ws;
    for (int i = 0; i < 300; ++i) {
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for.
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitFor(pid, &ws);
}

pid_t startServer(const std::string& state)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        readEnd.reset();
        int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
        }
        if (::chdir("/") != 0)
            _exit(1);
        FsOptions o{state + "/tree", kSysMount, state + "/journal", state + "/requests", writeEnd.release()};
        _exit(runFs(o));
    }
    writeEnd.reset();
    char ok = 0;
    ssize_t n;
    while ((n = ::read(readEnd.get(), &ok, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        int ws;
        waitFor(pid, &ws);
        throw std::runtime_error("the file system server did not start");
    }
    return pid;
}

pid_t startCommand(const std::vector<std::string> &command, const std::string &state, pid_t server, bool drm)
{
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    linkProcEntry(::getpid());
    // Re-enter the working directory by name, so a directory below /dev or /etc is the private one.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        if (::chdir(cwd) != 0)
            std::fprintf(stderr, "qzsim: cannot re-enter %s: %s\n", cwd, std::strerror(errno));
        std::free(cwd);
    }
    ::setenv("QZSIM_STATE", state.c_str(), 1);
    ::setenv("QZSIM_TREE", (state + "/tree").c_str(), 1);
    ::setenv("QZSIM_JOURNAL", (state + "/journal").c_str(), 1);
    ::setenv("QZSIM_SYS", kSysMount, 1);
    ::setenv("QZSIM_SERVER_PID", std::to_string(server).c_str(), 1);
    // libudev takes only a sysfs of the kernel's own type for one unless told otherwise, and its
    // clients (GStreamer's VA-API plug-in) find the devices through it.
    ::setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1);
    if (drm)
        exportDrmEnvironment(QZSIM_DRM_SHIM, QZSIM_VA_DRIVERS_PATH);
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "qzsim: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

} // namespace

int runSimulation(const RunOptions& opts)
{
    if (opts.command.empty()) {
        std::fprintf(stderr, "qzsim run: no command after --\n");
        return 2;
    }
    // Up to here nothing exists that needs cleaning up, so the checks can simply return.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "qzsim run: needs root (mount namespace, FUSE, overlay)\n");
        return 2;
    }
    Description desc;
    try {
        desc = loadDescriptions(opts.descriptions);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzsim: %s\n", e.what());
        return 2;
    }
    std::string state;
    try {
        state = makeStateDir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzsim: %s\n", e.what());
        return 1;
    }
    const std::string scratch = state + "/scratch";
    std::unique_ptr<StateJanitor> janitor;
    if (!opts.keepState) {
        try {
            // Forked before the mount namespace changes, so it keeps the host's view, in which the
            // state directory is the bare mount point under our tmpfs.
            janitor = std::make_unique<StateJanitor>(state);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "qzsim: %s\n", e.what());
            ::rmdir(state.c_str());
            return 1;
        }
    }
    // Stays 1 unless the command is actually waited for.
    int status = 1;
    pid_t server = -1, syslogSink = -1;
    bool privateMounts = false;
    try {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        makeMountsPrivate();
        privateMounts = true;
        // On a tmpfs of our namespace the state vanishes with it, even when we are killed.
        if (!opts.keepState)
            mountTmpfs(state);
        buildTree(desc, state + "/tree");
        if (!writeFileAt(AT_FDCWD, state + "/journal", "", 0644))
            throw std::runtime_error(state + "/journal: " + std::strerror(errno));
        // A separate tmpfs even when the state is kept, so the overlay layers and the procfs mount
        // point are not left on disk.
        mountTmpfs(scratch);
        // Must come before createDrmNodes and setupDevFiles: the new tmpfs would cover whatever
        // they had put in /dev.
        setupDev(desc);
        const auto cards = drm::buildCards(desc);
        createDrmNodes(cards);
        createDrmState(state, opts.descriptions, cards);
        setupEtc(desc, scratch);
        setupRun();
        fixPciNames(opts.pciIds, scratch);
        setupDevFiles(desc);
        setupUsrLib(desc, scratch);
        syslogSink = startSyslogSink(kSyslogSocket, state + "/" + kSyslogFile);
        server = startServer(state);
        // Built after the sink and the server have been forked, so that their processes are listed
        // in it.
        setupProcView(desc, scratch);
        // The mount point lies in the /sys that the server provides, so this has to follow
        // startServer. A failure is only a warning.
        if (desc.system.tracefs && !mountTracefs())
            std::fprintf(stderr, "qzsim: tracefs: %s\n", std::strerror(errno));
        installForwarding();
        pid_t cmd = startCommand(opts.command, state, server, !cards.empty());
        gCommandPid = cmd;
        // Waits for the command itself; processes it leaves running are dealt with by
        // endLeftovers.
        int ws = 0;
        if (waitFor(cmd, &ws) == cmd)
            status = statusOf(ws);
        // The pid has been reaped and may be reused, so signals must no longer be forwarded to it.
        gCommandPid = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzsim: %s\n", e.what());
        status = 1;
    }
    // Leftovers go first, while the server still answers, so none of them is using the mounts when
    // these are taken down.
    endLeftovers({server, syslogSink, janitor ? janitor->pid() : -1});
    stopSyslogSink(syslogSink);
    if (server > 0)
        stopServer(server);
    // Only ever inside our own namespace: outside it these would be the host's mounts.
    if (privateMounts) {
        // Goes before teardownMounts, since the /usr/lib overlay and the procfs instance rest on
        // scratch, which that call detaches.
        teardownPlatformFiles();
        teardownMounts(scratch);
        ::umount2(state.c_str(), MNT_DETACH);
    }
    if (opts.keepState)
        std::fprintf(stderr, "qzsim: state kept in %s\n", state.c_str());
    else
        removeTree(state);
    // Resetting tells the janitor to stand down and reaps it. Doing so after the removal leaves it
    // on guard in case the runner is killed during cleanup.
    janitor.reset();
    return status;
}

} // namespace qzsim
