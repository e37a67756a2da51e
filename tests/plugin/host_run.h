// One run of the outside host against the plug-in, in its own simulated machine: the board
// description is written for the case, the closed-library stand-ins are placed when asked, and
// the host's key=value lines come back as a map.
#pragma once

#include "isolated.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Turns a Board into description text, runs the host under the simulator on it and collects what
// came out. runHost writes the text from describe into a fresh directory, spawns the simulator
// with the host and the plug-in as arguments, waits for it, and reads the captured files back into
// a HostRun. expectLines then compares chosen lines of that result with the expected ones. The
// child inherits the caller's environment without its QZSIM_ variables, so only the case decides
// those.
extern char **environ;

namespace kgctest {

// Values the sources hold in every case unless the case says otherwise; distinct per source so
// an answer shows where it came from.
inline const char *const kGpuinfo = "Main Frequence: 901\n"
                                    "Core Frequence: 902\n"
                                    "Memory Frequence: 1600\n"
                                    "Memory Transfer Rate: 4266\n"
                                    "Realtime Temperature: 51.25\n"
                                    "Memory Type: LPDDR5 x2\n"
                                    "Memory Bit Wide: 64\n"
                                    "Memory Size: 8000\n"
                                    "Memory Remain Size: 2000\n"
                                    "Memory ddr0 Remain Size: 3000\n"
                                    "Memory ddr1 Remain Size: 1000\n"
                                    "GPU Use Rate(3d): 41.5\n"
                                    "GPU Utilize Rate(3d): 42.5\n"
                                    "Firmware Version: fw-9.8.7 build 5\n"
                                    "ODM Manufacture: Zentro Ltd\n";

// The products test expects these values in other units: 850500 becomes 851 (850.5 rounded up),
// 4650 becomes 46.5, and the byte counts divided by 1048576 become 4096 and 584. 584 of 4096 is
// 14.26 percent, expected as 14.
inline const char *const kKrt410dHwmon = "hwmon.kfreq_3d = 850500\n"
                                         "hwmon.kfreq_ddr0 = 933000\n"
                                         "hwmon.temperature = 4650\n"
                                         "hwmon.fan_speed = 35\n"
                                         "hwmon.fb_memory_total = 4294967296\n"
                                         "hwmon.fb_memory_used = 612368384\n"
                                         "hwmon.usage_3d0 = 17\n"
                                         "hwmon.usage_dec0 = 9\n"
                                         "hwmon.vbios_version = krt410dfirmware-2.0.13\n";

// vram_total and fb_memory_total differ, so an answer shows which one was used: the products test
// expects a size of 2048 but a usage of 25, which is 500 / 2000, while 500 / 2048 would give about
// 24.4.
inline const char *const kKrt410Hwmon = "attr.krt410_hwmon/temperature = 4550\n"
                                        "attr.krt410_hwmon/usage_3d = 37\n"
                                        "attr.krt410_hwmon/vram_type = GDDR6\n"
                                        "attr.krt410_hwmon/vram_bit_wide = 128\n"
                                        "attr.krt410_hwmon/vram_total = 2048\n"
                                        "attr.krt410_hwmon/fb_memory_total = 2000\n"
                                        "attr.krt410_hwmon/fb_memory_used = 500\n"
                                        "attr.krt410_hwmon/vbios_version = qz5500firmware-1.2.3\n";

// The defaults make up a complete board, so a case sets only the fields it is about.
struct Board {
    std::string device = "0x2200";
    std::string driver = "krt410d"; // empty: no driver bound
    std::string drmCard = "card0";  // empty: no DRM card
    std::string gpuinfo = kGpuinfo; // empty: no /proc/gpuinfo_0
    // Both hwmon blocks are written whichever driver is bound. describe adds no newline after
    // them, nor after deviceKeys and systemKeys, so every line in these strings must end with its
    // own.
    std::string krt410dHwmon = kKrt410dHwmon;
    std::string krt410Hwmon = kKrt410Hwmon;
    std::string devfreq = "777"; // MHz; empty: no devfreq node
    std::string deviceKeys;      // more lines of the device section
    std::string systemKeys;      // more lines of the system section
    bool krt310Node = true;      // /dev/krt310_0
    bool krt310Lib = false, halLib = false;
    std::vector<std::string> env; // for the stand-ins
    std::vector<std::string> hostArgs;
};

// Keeps a multi-line value on one line of the board description: a newline becomes backslash and
// n, and quotes and backslashes get a backslash in front so they cannot end the value early.
inline std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

inline std::string describe(const Board &b)
{
    std::ostringstream d;
    d << "[device 0000:03:00.0]\n"
      << "device = " << b.device << "\n"
      << "subsystem_vendor = QZ\nsubsystem_device = 0x0102\nrevision = 0x07\n";
    // An empty field drops the whole line instead of writing a key with an empty value.
    if (!b.driver.empty())
        d << "driver = " << b.driver << "\n";
    if (!b.drmCard.empty())
        d << "drm_card = " << b.drmCard << "\n";
    // The order matters: deviceKeys has to come before the [system] header to belong to the
    // device, and systemKeys comes last so that it falls in the system section.
    d << b.krt410dHwmon << b.krt410Hwmon << b.deviceKeys << "[system]\n";
    if (!b.devfreq.empty())
        d << "file.class/devfreq/devfreq_krt410_3d0/cur_freq = " << b.devfreq << "\n";
    if (!b.gpuinfo.empty())
        d << "proc.gpuinfo_0 = " << quoted(b.gpuinfo) << "\n";
    if (b.krt310Node)
        d << "dev.krt310_0 =\n";
    if (b.krt310Lib)
        d << "usrlib.aarch64-linux-gnu/zuvuvi310dir.so = " << KGC_KRT310_STANDIN << "\n";
    if (b.halLib)
        d << "usrlib.aarch64-linux-gnu/vuduzi_rizad.so = " << KGC_HAL_STANDIN << "\n";
    d << b.systemKeys;
    return d.str();
}

struct HostRun {
    // Stays -1 when the process could not be spawned.
    int status = -1;
    // The key is the text before the first '=', so "core_clock=0 851" is stored under core_clock.
    // A line without '=' is its own key, and a repeated key keeps the last line.
    std::map<std::string, std::string> values; // key -> whole line
    std::string out, err, closedLibLog;
};

inline HostRun runHost(const Board &b)
{
    char dirTemplate[] = "/tmp/kgc_test.XXXXXX";
    // mkdtemp fills in the X characters of dirTemplate in place, giving each call a directory of
    // its own, so test processes can run side by side.
    const std::string dir = ::mkdtemp(dirTemplate) ? dirTemplate : "";
    EXPECT_FALSE(dir.empty());
    const std::string board = dir + "/case.board", out = dir + "/out", err = dir + "/err", log = dir + "/closedlib.log";
    std::ofstream(board) << describe(b);

    std::vector<std::string> args = {KGC_QZSIM, "run", board, "--", KGC_HOST, KGC_PLUGIN, "--bdf", "0000:03:00.0"};
    args.insert(args.end(), b.hostArgs.begin(), b.hostArgs.end());
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 6) != "QZSIM_")
            env.emplace_back(*e);
    env.push_back("QZSIM_CLOSEDLIB_LOG=" + log);
    env.insert(env.end(), b.env.begin(), b.env.end());
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until the spawn. posix_spawn needs a null pointer at the end of each array.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files, not pipes, so the child cannot block on a full pipe while the parent
    // sits in waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    HostRun r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        // Death by a signal is reported as a shell does: SIGABRT (6) gives 134.
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = qztest::readFile(out);
    r.err = qztest::readFile(err);
    r.closedLibLog = qztest::readFile(log);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        r.values[line.substr(0, line.find('='))] = line;
    // The captured files must have been read by now, as they go with the directory.
    std::filesystem::remove_all(dir);
    // These checks apply to every caller, so a case whose host is meant to exit with another
    // status cannot use runHost as it is. They do not stop the test, and r is still returned.
    EXPECT_EQ(r.status, 0) << r.err;
    // The text is searched as well as the status, because UBSan by default prints its report and
    // lets the program go on to exit normally.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
}

// Every expected "key=value" line is in the output, whole.
inline void expectLines(const HostRun &r, const std::vector<std::string> &lines)
{
    for (const auto &want : lines) {
        // Only the keys asked for are looked up; further lines in the output are not an error.
        const std::string key = want.substr(0, want.find('='));
        auto it = r.values.find(key);
        if (it == r.values.end())
            ADD_FAILURE() << "no line for " << key << "\n" << r.out << r.err;
        else
            EXPECT_EQ(it->second, want);
    }
}

} // namespace kgctest
