// The daemon body as a whole process, through its drivers, on the simulated boards. Each case
// runs in a run of its own: private /run for the pid file, /dev/log received by the runner.
// The test is the subreaper of what it starts, so it can wait for the detached daemon.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec_program.h"
#include "isolated.h"
#include "log_query.h"
#include "simctl.h"

namespace {

namespace ctl = qzsim::ctl;
using namespace std::chrono_literals;

constexpr const char *kPidFile = "/var/run/qzsmi.pid";
constexpr const char *kIdent = "qzsmi_daemon";
constexpr int kDaemonNotice = 29; // LOG_DAEMON | LOG_NOTICE

struct Launch {
    int status = -1; // exit status of the started process, 128 + signal after one, -1 on a timeout
    std::string out; // all it and its descendants wrote to stdout until they let go of it
    bool stdoutReleased = false;
};

struct LaunchOptions {
    std::string cwd;
    bool asNobody = false;
    int inherited = -1; // passed on (not close-on-exec) at descriptor 57
};

std::string state()
{
    return std::getenv("QZSIM_STATE");
}

bool waitUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Exit status of a child (or an orphan that came to us), -1 when it is still there after the timeout.
int waitExit(pid_t pid, std::chrono::milliseconds timeout = 15s)
{
    int ws = 0;
    if (!waitUntil([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, timeout))
        return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Starts a driver with its stdout on the given descriptor.
pid_t spawn(const char *driver, const std::vector<std::string> &args, const LaunchOptions &opts, int stdoutFd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdoutFd, 1);
        if (opts.inherited >= 0)
            dup2(opts.inherited, 57);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(126);
        qztest::execProgram(driver, args, opts.asNobody);
    }
    return pid;
}

// Runs a driver to the end of its first process. Stdout is read until every process holding it
// let it go, which for a daemon means it put something else on descriptor 1.
Launch launch(const char *driver, const std::vector<std::string> &args, const LaunchOptions &opts = {})
{
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = spawn(driver, args, opts, out[1]);
    close(out[1]);
    Launch r;
    const auto end = std::chrono::steady_clock::now() + 10s;
    pollfd p{out[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < end && poll(&p, 1, 50) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP)))
            continue;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            r.stdoutReleased = true;
            break;
        }
        r.out.append(buf, (size_t)n);
    }
    close(out[0]);
    r.status = waitExit(pid);
    return r;
}

std::optional<long> pidInFile()
{
    const std::string text = qztest::readFile(kPidFile);
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    return std::stol(text);
}

bool lockHeld(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The pid of a daemon's file: locked and written (a stale file is neither).
long waitForPidFile()
{
    std::optional<long> pid;
    // A loaded machine can take long to schedule the detached daemon.
    waitUntil([&] { return lockHeld(kPidFile) && (pid = pidInFile()).has_value(); }, 30s);
    return pid.value_or(-1);
}

std::string link(const std::string &path)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// "xwstats-" with eight digits, then "-join" when one was given.
bool isDailyLogName(const std::string &name, const std::string &join)
{
    const std::string tail = join.empty() ? "" : "-" + join;
    if (name.size() != 16 + tail.size() || name.rfind("xwstats-", 0) != 0 || name.substr(16) != tail)
        return false;
    return name.substr(8, 8).find_first_not_of("0123456789") == std::string::npos;
}

std::string waitForLog(const std::string &dir, const std::string &join = "")
{
    std::string found;
    waitUntil([&] {
        for (const std::string &n : filesIn(dir))
            if (isDailyLogName(n, join))
                found = dir + "/" + n;
        return !found.empty();
    });
    return found;
}

// A process that is not the daemon, waiting to be ended; optionally holding the pid file's lock.
pid_t bystander(bool holdLock)
{
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (holdLock) {
            const int fd = open(kPidFile, O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
        }
        write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ctl::active()) << "run under qzsim";
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        logDir = state() + "/xwstats";
    }
    // Ends a daemon through the driver's -t, once it is fully up, and checks it ended as it should.
    void terminate(long pid)
    {
        const bool started = waitUntil([pid] {
            for (const auto &e : ctl::syslogEntries())
                if (e.pid == pid && e.message == "qzsmi daemon started.")
                    return true;
            return false;
        });
        EXPECT_TRUE(started) << "daemon " << pid << " never started";
        const Launch t = launch(DAEMON_DRIVER_ALL, {"-t"});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "");
        EXPECT_EQ(waitExit((pid_t)pid), 0);
        EXPECT_FALSE(qztest::exists(kPidFile)) << "pid file left behind";
    }
    std::string logDir;
};

TEST_F(Daemon, DetachesHoldsItsPidFileLogsAndEndsOnTerminate)
{
    int inherited[2];
    ASSERT_EQ(pipe2(inherited, O_CLOEXEC), 0);
    LaunchOptions withPipe;
    withPipe.inherited = inherited[1];
    const Launch r = launch(DAEMON_DRIVER_ALL, {"-p", logDir, "-d", "1", "-s", "pc", "-j", "node3"}, withPipe);
    close(inherited[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.stdoutReleased) << "the daemon kept the caller's stdout";

    const long pid = waitForPidFile();
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_EQ(lstat(kPidFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(qztest::readFile(kPidFile), std::to_string(pid) + "\n");
    EXPECT_TRUE(lockHeld(kPidFile));

    // Its own session, but not its leader: it can never get a terminal again.
    EXPECT_NE(getsid((pid_t)pid), getsid(0));
    EXPECT_NE(getsid((pid_t)pid), (pid_t)pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const char *fd : {"/fd/0", "/fd/1", "/fd/2"})
        EXPECT_EQ(link(proc + fd), "/dev/null") << fd;
    EXPECT_EQ(link(proc + "/cwd"), "/");
    EXPECT_EQ(link(proc + "/fd/57"), "") << "an inherited descriptor stayed open";
    pollfd p{inherited[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(inherited[0], &c, 1), 0); // every copy of the write end is closed
    close(inherited[0]);

    const auto started = ctl::waitForSyslog(kIdent, "qzsmi daemon started.");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->priority, kDaemonNotice);
    EXPECT_EQ(started->pid, pid);
    const std::string log = waitForLog(logDir, "node3");
    ASSERT_FALSE(log.empty()) << "no daily log in " << logDir;

    terminate(pid);
    const auto ended = ctl::waitForSyslog(kIdent, "qzsmi daemon terminated.", 0ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->pid, pid);
    EXPECT_EQ(ended->priority, kDaemonNotice);

    // The closed log names both boards.
    LogDeviceScan scan{0, 0, {}};
    ASSERT_EQ(logQueryUtilGetDevicesInLog(log.c_str(), &scan), 0);
    EXPECT_EQ(scan.marks[0] + scan.marks[1], 2);
}

// A start that starts nothing says why, to the caller and to syslog, and ends non-zero: the
// starter waits for the detached daemon to hold its pid file and run.
TEST_F(Daemon, AStartThatStartsNothingSaysSo)
{
    enum Kind { LockHeld, PidFileIsADirectory, ReadOnlyRun, NoSupportedBoard };
    const std::string pidFileError =
        std::string("Error writing pidfile '") + kPidFile + "'\nDaemon failed to write to pid file " + kPidFile + "\n";
    const struct {
        const char *name;
        Kind kind;
    } cases[] = {
        {"the pid file's lock is held by another process", LockHeld},
        {"the pid file is a directory", PidFileIsADirectory},
        {"/run is read-only", ReadOnlyRun},
        {"no board is accepted after the detach", NoSupportedBoard},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t holder = -1;
        std::string expected = pidFileError;
        const char *driver = DAEMON_DRIVER_ALL;
        switch (c.kind) {
        case LockHeld:
            qztest::writeFile(kPidFile, "");
            holder = bystander(true);
            qztest::writeFile(kPidFile, std::to_string(holder) + "\n");
            expected = "Daemon already running with pid " + std::to_string(holder) + "\n";
            break;
        case PidFileIsADirectory:
            ASSERT_EQ(mkdir(kPidFile, 0755), 0);
            break;
        case ReadOnlyRun:
            ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
            break;
        case NoSupportedBoard:
            driver = DAEMON_DRIVER;
            expected = "Failed to find any supported device\n";
            break;
        }
        const Launch r = launch(driver, {"-p", logDir});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, expected);
        // each line of the message is a line of syslog
        const std::string last = expected.substr(expected.rfind('\n', expected.size() - 2) + 1);
        const auto entry = ctl::waitForSyslog(kIdent, last.substr(0, last.size() - 1), 0ms);
        EXPECT_TRUE(entry.has_value() && entry->priority == kDaemonNotice) << last;
        for (const auto &e : ctl::syslogEntries())
            EXPECT_NE(e.message, "qzsmi daemon started.") << c.name;
        EXPECT_TRUE(filesIn(logDir).empty());
        if (holder > 0) {
            int ws;
            EXPECT_EQ(waitpid(holder, &ws, WNOHANG), 0) << "the holder was signalled";
            kill(holder, SIGKILL);
            waitExit(holder);
        }
        if (c.kind == ReadOnlyRun) {
            ASSERT_EQ(umount("/run"), 0);
        }
        if (c.kind == PidFileIsADirectory)
            rmdir(kPidFile);
        unlink(kPidFile);
    }
}

TEST_F(Daemon, ASecondStartFindsTheFirstRunning)
{
    ASSERT_EQ(launch(DAEMON_DRIVER_ALL, {"-p", logDir}).status, 0);
    const long pid = waitForPidFile();
    ASSERT_GT(pid, 0);
    const Launch second = launch(DAEMON_DRIVER_ALL, {"-p", logDir});
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out, "Daemon already running with pid " + std::to_string(pid) + "\n");
    EXPECT_EQ(pidInFile(), pid);
    EXPECT_TRUE(lockHeld(kPidFile));
    terminate(pid);
}

// A pid file that no daemon holds is never trusted: -t signals nobody and a new daemon starts.
TEST_F(Daemon, StalePidFilesAreNeitherSignalledNorInTheWay)
{
    enum Kind { LiveStranger, LockingStranger, GonePid, Garbage, Symlink };
    const struct {
        const char *name;
        Kind kind;
    } cases[] = {
        {"names a live unrelated process", LiveStranger},
        {"is locked by the unrelated process it names", LockingStranger},
        {"names a process that is gone", GonePid},
        {"holds no number", Garbage},
        {"is a link to another file", Symlink},
    };
    const std::string victim = "/run/victim";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kPidFile);
        pid_t stranger = -1;
        switch (c.kind) {
        case LiveStranger:
        case LockingStranger:
            qztest::writeFile(kPidFile, "");
            stranger = bystander(c.kind == LockingStranger);
            qztest::writeFile(kPidFile, std::to_string(stranger) + "\n");
            break;
        case GonePid: {
            const pid_t gone = fork();
            if (gone == 0)
                _exit(0);
            waitExit(gone);
            qztest::writeFile(kPidFile, std::to_string(gone) + "\n");
            break;
        }
        case Garbage:
            qztest::writeFile(kPidFile, "no pid here\n");
            break;
        case Symlink:
            qztest::writeFile(victim, "victim\n");
            ASSERT_EQ(symlink(victim.c_str(), kPidFile), 0);
            break;
        }
        const Launch t = launch(DAEMON_DRIVER_ALL, {"-t"});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "");
        if (stranger > 0) {
            int ws;
            EXPECT_EQ(waitpid(stranger, &ws, WNOHANG), 0) << "the stranger was signalled";
        }
        if (c.kind != LockingStranger) {
            EXPECT_EQ(launch(DAEMON_DRIVER_ALL, {"-p", logDir}).status, 0);
            const long pid = waitForPidFile();
            EXPECT_GT(pid, 0);
            EXPECT_NE(pid, stranger);
            EXPECT_TRUE(lockHeld(kPidFile));
            EXPECT_EQ(qztest::readFile(victim), c.kind == Symlink ? "victim\n" : "");
            if (pid > 0)
                terminate(pid);
        }
        if (stranger > 0) {
            kill(stranger, SIGKILL);
            waitExit(stranger);
        }
        unlink(victim.c_str());
    }
}

// -t ends the daemon that holds the pid file's lock also when its program file was removed or
// replaced since it started, or when it runs from another path of the same program.
TEST_F(Daemon, TerminateFindsTheDaemonWhateverBecameOfItsProgramFile)
{
    enum Change { OtherPath, Removed, Replaced };
    const std::string dir = state() + "/elsewhere";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string driver = DAEMON_DRIVER_ALL;
    const std::string copy = dir + driver.substr(driver.rfind('/'));
    const auto copyTo = [&](const std::string &to) {
        std::filesystem::copy_file(driver, to, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    };
    for (const Change change : {OtherPath, Removed, Replaced}) {
        SCOPED_TRACE(change);
        copyTo(copy);
        ASSERT_EQ(launch(copy.c_str(), {"-p", logDir}).status, 0);
        const long pid = waitForPidFile();
        ASSERT_GT(pid, 0);
        if (change == Removed) {
            ASSERT_EQ(unlink(copy.c_str()), 0);
        } else if (change == Replaced) {
            copyTo(copy + ".new");
            ASSERT_EQ(rename((copy + ".new").c_str(), copy.c_str()), 0);
        }
        terminate(pid); // through the driver at its own path
        // and a new start works
        ASSERT_EQ(launch(DAEMON_DRIVER_ALL, {"-p", logDir}).status, 0);
        const long next = waitForPidFile();
        ASSERT_GT(next, 0);
        terminate(next);
    }
}

// A terminate request that comes while the daemon is still starting ends it as cleanly.
TEST_F(Daemon, TerminateDuringStartStillRemovesThePidFile)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(launch(DAEMON_DRIVER_ALL, {"-p", logDir}).status, 0);
        std::optional<long> pid;
        ASSERT_TRUE(waitUntil([&] { return (pid = pidInFile()).has_value(); }));
        kill((pid_t)*pid, SIGTERM);
        EXPECT_EQ(waitExit((pid_t)*pid), 0);
        EXPECT_FALSE(qztest::exists(kPidFile)) << "pid file left behind";
    }
}

// Several starts at once leave exactly one daemon, the one the pid file names.
TEST_F(Daemon, ConcurrentStartsLeaveOneDaemon)
{
    // the log directory does not exist yet: all of them make it at once
    std::vector<Launch> starts(6);
    std::vector<std::thread> threads;
    for (Launch &l : starts)
        threads.emplace_back([&] { l = launch(DAEMON_DRIVER_ALL, {"-p", logDir}); });
    for (std::thread &t : threads)
        t.join();
    for (const Launch &l : starts) {
        // detached, or found one running
        EXPECT_TRUE((l.status == 0 && l.out.empty()) ||
                    (l.status == 255 && l.out.starts_with("Daemon already running with pid ")))
            << l.status << " " << l.out;
    }
    const long pid = waitForPidFile();
    ASSERT_GT(pid, 0);
    char driver[PATH_MAX];
    ASSERT_NE(realpath(DAEMON_DRIVER_ALL, driver), nullptr);
    // Our drivers still running: the pid space is shared with other runs, and zombies have no
    // exe link. Every detached one is our child, as we are their subreaper.
    const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
    auto running = [&] {
        int n = 0;
        for (const std::string &p : filesIn("/proc"))
            if (p.find_first_not_of("0123456789") == std::string::npos && link("/proc/" + p + "/exe") == driver &&
                qztest::readFile("/proc/" + p + "/status").find(parent) != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return running() == 1; })) << running() << " daemons run";
    EXPECT_EQ(pidInFile(), pid);
    terminate(pid);
}

// The log directory is taken where the user gave it, though the daemon leaves for "/".
TEST_F(Daemon, ARelativeLogDirectoryIsTheCallersOne)
{
    const std::string work = state() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    LaunchOptions inWork;
    inWork.cwd = work;
    ASSERT_EQ(launch(DAEMON_DRIVER_ALL, {"-p", "logs", "-d", "1"}, inWork).status, 0);
    const long pid = waitForPidFile();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(waitForLog(work + "/logs").empty());
    terminate(pid);
}

TEST_F(Daemon, OnlyRootMayRunIt)
{
    const std::string existing = state() + "/present", missing = state() + "/absent";
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    const struct {
        std::string dir, out;
    } cases[] = {
        {existing, "Please run this as root\n"},
        {missing, "Please run this as root \n"}, // the directory could not be made
    };
    for (const auto &c : cases) {
        LaunchOptions nobody;
        nobody.asNobody = true;
        const Launch r = launch(DAEMON_DRIVER, {"-p", c.dir}, nobody);
        EXPECT_EQ(r.status, 255) << c.dir;
        EXPECT_EQ(r.out, c.out) << c.dir;
    }
    EXPECT_FALSE(qztest::exists(kPidFile));
}

} // namespace
