// The daemon sub-command: detaches, holds a locked pid file and runs the stats-log engine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "monitor_status.h"
#include "output.h"
#include "quit.h"
#include "handler.h"
#include "qzml.h"
#include "report_writer.h"
#include "smi_options.h"

namespace {

// The pid file this process created and holds locked; removed on every exit.
int ownPidFd = -1;

void notice(const char *message)
{
    syslog(LOG_NOTICE, "%s", message);
}

bool namesFile(const char *path, int fd)
{
    struct stat byName, byFd;
    return lstat(path, &byName) == 0 && fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
           byName.st_ino == byFd.st_ino;
}

void removeOwnPidFile()
{
    if (ownPidFd < 0)
        return;
    // Only while the name is still this file: it may have been removed by hand meanwhile.
    if (namesFile(kDaemonPidFile, ownPidFd))
        unlink(kDaemonPidFile);
    close(ownPidFd);
    ownPidFd = -1;
}

// The program file a process runs, as the kernel names it; a removed or replaced file keeps its
// old name with " (deleted)" behind it.
std::string exePath(const char *link)
{
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return "";
    std::string text(path, (size_t)n);
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted))
        text.resize(text.size() - kDeleted.size());
    return text;
}

// The same program: the same file, or a file of the same name (a copy elsewhere, or this one
// after an update replaced or removed it).
bool sameProgram(long pid)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    struct stat self {
    }, other{};
    if (stat("/proc/self/exe", &self) == 0 && stat(link, &other) == 0 && self.st_dev == other.st_dev &&
        self.st_ino == other.st_ino)
        return true;
    const std::string a = exePath("/proc/self/exe"), b = exePath(link);
    if (a.empty() || b.empty())
        return false;
    const auto name = [](const std::string &path) { return std::string_view(path).substr(path.rfind('/') + 1); };
    return name(a) == name(b);
}

bool lockedBySomeone(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The pid of a running daemon: one that holds the pid file's lock and is this program; else 0.
long runningDaemon()
{
    const int fd = open(kDaemonPidFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const bool locked = lockedBySomeone(fd);
    close(fd); // also drops the lock it may just have taken
    long pid = 0;
    if (!locked || readDaemonPid(&pid) != 0 || pid <= 0 || !isPidAlive(pid) || !sameProgram(pid))
        return 0;
    return pid;
}

enum class PidFile { Created, Held, Failed };

// Removes a pid file nobody holds. Taking its lock first means no other starter removes it at
// the same time, so a fresh file created meanwhile under the name is never the one removed.
bool removeStalePidFile()
{
    const int fd = open(kDaemonPidFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        // Not a file a daemon made (a link, say): the name is simply freed.
        return errno == ELOOP && unlink(kDaemonPidFile) == 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    if (namesFile(kDaemonPidFile, fd))
        unlink(kDaemonPidFile);
    close(fd);
    return true;
}

// Creates the pid file exclusively and holds its lock for the process's life.
PidFile createPidFile()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(kDaemonPidFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno != EEXIST)
                return PidFile::Failed;
            const int held = open(kDaemonPidFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const bool running = held >= 0 && lockedBySomeone(held);
            if (held >= 0)
                close(held);
            if (running)
                return PidFile::Held;
            if (!removeStalePidFile())
                return PidFile::Failed;
            continue;
        }
        // Another starter may have taken the name away before the lock was ours.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !namesFile(kDaemonPidFile, fd)) {
            close(fd);
            continue;
        }
        ownPidFd = fd;
        char text[32];
        const int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
        if (write(fd, text, (size_t)n) != n) {
            removeOwnPidFile();
            return PidFile::Failed;
        }
        return PidFile::Created;
    }
    return PidFile::Failed;
}

// Closes every descriptor above 2 but keep, however high the limit.
void closeAbove2(int keep)
{
    const unsigned int k = (unsigned int)keep;
    if (syscall(SYS_close_range, 3U, k - 1, 0U) == 0 && syscall(SYS_close_range, k + 1, ~0U, 0U) == 0)
        return;
    // Kernels without close_range: what is open is listed in /proc/self/fd.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    std::vector<int> open;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd > 2 && fd != keep && fd != dirfd(dir))
            open.push_back((int)fd);
    }
    closedir(dir);
    for (int fd : open)
        close(fd);
}

void closeInherited(int keep)
{
    closeAbove2(keep);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        if (null != fd)
            dup2(null, fd);
    if (null > 2)
        close(null);
}

// The daemon's end of the pipe the starter waits on, open until it reports: '0' when it runs,
// or '1' and the message of why it could not start.
int reportFd = -1;

// Waits for the daemon's report and ends the starter with it.
[[noreturn]] void awaitReport(int fd, SmiOptions *o)
{
    smiOptionsDestroy(o);
    std::string report;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buf, (size_t)n);
    }
    close(fd);
    if (report.starts_with('0'))
        quit(0, nullptr);
    if (report.size() > 1)
        smiPrintf("%s", report.c_str() + 1);
    else
        smiPrintf("Daemon failed to start\n");
    quit(QZML_ERROR_UNKNOWN, nullptr);
}

void sendReport(char outcome, const std::string &message)
{
    if (reportFd < 0)
        return;
    const std::string report = outcome + message;
    ssize_t n;
    do
        n = write(reportFd, report.data(), report.size());
    while (n < 0 && errno == EINTR);
    close(reportFd);
    reportFd = -1;
}

// A start that ends before the engine runs: the message to syslog and to the starter.
[[noreturn]] void startFailed(SmiOptions *o, int code, const std::string &message)
{
    smiOptionsDestroy(o);
    for (size_t at = 0; at < message.size();) {
        const size_t end = std::min(message.find('\n', at), message.size());
        notice(message.substr(at, end - at).c_str());
        at = end + 1;
    }
    sendReport('1', message);
    exit(code);
}

// Returns in the grandchild only: a session leader's child, so it never regains a terminal.
// The starter stays until the grandchild reports.
void detach(SmiOptions *o)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        quit(QZML_ERROR_UNKNOWN, nullptr);
    pid_t pid = fork();
    if (pid < 0)
        quit(QZML_ERROR_UNKNOWN, nullptr);
    if (pid > 0) {
        close(report[1]);
        awaitReport(report[0], o);
    }
    close(report[0]);
    reportFd = report[1];
    if (setsid() < 0)
        quit(QZML_ERROR_UNKNOWN, nullptr);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        quit(QZML_ERROR_UNKNOWN, nullptr);
    if (pid > 0)
        _exit(0); // the grandchild holds what the starter waits for
    umask(0);
    if (chdir("/") != 0)
        startFailed(o, 1, "Failed to change to the root directory\n");
    closeInherited(reportFd);
    openlog("qzsmi_daemon", LOG_PID, LOG_DAEMON);
}

} // namespace

extern "C" int qzsmiDaemon(int argc, char **argv)
{
    SmiOptions *o = smiOptionsCreate(argc, argv, kDaemonOptions, 7, printDaemonUsage, printDaemonHelp);
    if (!o)
        return kMonFailed;
    if (!createLog(nullptr))
        quit(QZML_ERROR_UNKNOWN, "Failed to redirect output\n");
    const int rc = smiParseMonitorOptions(o, 6, kModeDaemon);
    if (rc == kMonDone)
        quit(0, nullptr);
    // An empty quit message prints nothing, not an empty line.
    if (rc == kMonBadState) {
        writeLog("Please run this as root \n");
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    if (rc != 0)
        quit(QZML_ERROR_UNKNOWN, "Failed to process command line \n\n");
    if (geteuid() != 0) {
        writeLog("Please run this as root\n");
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    if (o->terminate) {
        // Only a process that holds the pid file's lock and is this program is signalled.
        if (const long pid = runningDaemon())
            kill((pid_t)pid, SIGTERM);
        smiOptionsDestroy(o);
        quit(0, nullptr);
    }
    if (const long pid = runningDaemon()) {
        smiOptionsDestroy(o);
        smiPrintf("Daemon already running with pid %ld\n", pid);
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    detach(o);
    // A terminate request from here on ends the engine and so removes the pid file.
    if (installControlHandler() != 0)
        quit(QZML_ERROR_UNKNOWN, "Failed to install the control handler\n\n");
    atexit(removeOwnPidFile);
    switch (createPidFile()) {
    case PidFile::Created:
        break;
    case PidFile::Held: {
        long pid = 0;
        readDaemonPid(&pid);
        startFailed(o, 1, "Daemon already running with pid " + std::to_string(pid) + "\n");
    }
    case PidFile::Failed:
        startFailed(o, 1,
                    std::string("Error writing pidfile '") + kDaemonPidFile + "'\nDaemon failed to write to pid file " +
                        kDaemonPidFile + "\n");
    }
    if (qzmlInit() != QZML_SUCCESS)
        startFailed(o, 255, "Failed to initialize the library\n");
    const int selected = smiSelectDevices(o, 0, 16);
    if (selected != 0) {
        SMI_TRACE("ERROR", "[func %s] Failed to find any supported device\n", __func__);
        startFailed(o, selected & 0xFF, "Failed to find any supported device\n");
    }
    SMI_TRACE("DEBUG", "[func %s] qzsmi daemon started\n", __func__);
    notice("qzsmi daemon started.");
    MonitorHandler *h = monitorHandlerInit(o);
    if (!h) {
        SMI_TRACE("ERROR", "[func %s] Failed to Initialize Monitor Handler\n", __func__);
        startFailed(o, 255, "qzsmi daemon initialization error.\n");
    }
    sendReport('0', "");
    if (monitorHandlerRun(h) != 0) {
        notice("qzsmi daemon failed to run.");
        SMI_TRACE("ERROR", "[func %s] Failed to Run Monitor Handler\n", __func__);
        monitorHandlerDestroy(h);
        smiOptionsDestroy(o);
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    monitorHandlerDestroy(h);
    smiOptionsDestroy(o);
    notice("qzsmi daemon terminated.");
    SMI_TRACE("DEBUG", "[func %s] qzsmi daemon terminated\n", __func__);
    closelog();
    quit(0, nullptr);
}
