// Back-end detection's look at the local X display, on a real Xvfb with and without a
// compositing manager. A descriptor without KMS resources gives no active CRTC, so the kind
// shows the compositor check alone.
#include "qzgpu_detect.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

pid_t spawn(const std::vector<std::string> &argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::optional<std::string> env(const char *name)
{
    const char *v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

class LocalX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_NE(mkdtemp(home_), nullptr);
        auth_ = std::string(home_) + "/.Xauthority";
        // The server reads its cookie at start, so the cookie comes first: try display numbers
        // until one is free and answers with our cookie (a server of the same number in another
        // mount namespace shares the abstract socket name). No reset when the last client
        // leaves: a client connecting during a reset would fail.
        std::random_device seed;
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
            const std::string display = ":" + std::to_string(1000 + seed() % 30000);
            const std::string cmd = "xauth -f " + auth_ + " add " + display +
                                    " . $(od -An -N16 -tx1 /dev/urandom | tr -d ' \\n') 2>/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            int pipefd[2];
            ASSERT_EQ(pipe(pipefd), 0);
            server_ = fork();
            if (server_ == 0) {
                close(pipefd[0]);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                const std::string fd = std::to_string(pipefd[1]);
                execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp",
                      "-noreset", "-auth", auth_.c_str(), "-screen", "0", "64x64x24", static_cast<char *>(nullptr));
                _exit(127);
            }
            close(pipefd[1]);
            char buf[16] = "";
            const ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
            close(pipefd[0]);
            if (n > 0 && answers(display)) {
                display_ = display;
            } else {
                stop(server_);
                server_ = -1;
            }
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    }
    bool answers(const std::string &display) const
    {
        setenv("XAUTHORITY", auth_.c_str(), 1);
        xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
        unsetenv("XAUTHORITY");
        const bool ok = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        return ok;
    }
    void TearDown() override
    {
        stop(compositor_);
        stop(server_);
        if (home_[0] == '/')
            std::system((std::string("rm -rf ") + home_).c_str());
    }
    void startCompositor()
    {
        setenv("XAUTHORITY", auth_.c_str(), 1);
        compositor_ = spawn({"xcompmgr", "-d", display_});
        // wait until it owns the selection (a loaded machine may take a while)
        int screen = 0;
        for (int i = 0; i < 400; ++i) {
            xcb_connection_t *c = xcb_connect(display_.c_str(), &screen);
            bool owned = false;
            if (!xcb_connection_has_error(c)) {
                auto *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
                auto *owner =
                    atom ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr) : nullptr;
                owned = owner && owner->owner;
                free(owner);
                free(atom);
            }
            xcb_disconnect(c);
            if (owned)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        unsetenv("XAUTHORITY");
    }

    char home_[32] = "/tmp/qzfbc-home.XXXXXX";
    std::string auth_, display_;
    pid_t server_ = -1, compositor_ = -1;
};

TEST_F(LocalX, TheDisplayThatDisplayNamesIsAsked)
{
    startCompositor();
    setenv("HOME", home_, 1);
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("XAUTHORITY");
    EXPECT_EQ(detect_kind(-1), DETECT_KIND_COMPOSITOR);
    EXPECT_FALSE(detect_capture_backend(-1));
    // the environment is as it was: DISPLAY kept, XAUTHORITY still unset
    EXPECT_EQ(env("DISPLAY"), display_);
    EXPECT_EQ(env("XAUTHORITY"), std::nullopt);

    // without the cookie in HOME the server refuses: no connection, no compositor
    setenv("HOME", "/nonexistent", 1);
    setenv("XAUTHORITY", "/nonexistent/auth", 1);
    EXPECT_EQ(detect_kind(-1), DETECT_KIND_NONE);
    EXPECT_EQ(env("XAUTHORITY"), "/nonexistent/auth");
}

TEST_F(LocalX, NoCompositorNoServer)
{
    setenv("HOME", home_, 1);
    setenv("DISPLAY", display_.c_str(), 1);
    EXPECT_EQ(detect_kind(-1), DETECT_KIND_NONE);
    setenv("DISPLAY", ":999", 1);
    EXPECT_EQ(detect_kind(-1), DETECT_KIND_NONE);
    EXPECT_EQ(env("DISPLAY"), ":999");
}

} // namespace
