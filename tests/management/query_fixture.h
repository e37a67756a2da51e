// Fixture of the device query tests: the library initialised as a client does, on the simulated
// boards, with its debug log at DEBUG in a file of the test's own. Attribute helpers work on the
// backing tree, so a change shows at once and leaves no journal entry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "isolated.h"
#include "qzml.h"
#include "qzml_internal.h"
#include "simctl.h"

namespace qztest {

namespace ctl = qzsim::ctl;

inline std::string pciDir(const std::string &bdf) { return "/sys/bus/pci/devices/" + bdf; }
inline std::string hwmon(const std::string &bdf, const std::string &attr, const char *dir = "krt410d_hwmon")
{
    return pciDir(bdf) + "/" + dir + "/" + attr;
}

// nullptr: the attribute is absent
inline void setOrDrop(const std::string &path, const char *content)
{
    ctl::clearFailure(path);
    if (content) {
        ctl::setAttr(path, content);
    } else {
        unlink(ctl::treePath(path).c_str());
    }
}

inline void failReads(const std::string &path, int err = EIO)
{
    qzsim::Failure f;
    f.readErr = err;
    ctl::injectFailure(path, f);
}

// Reads of one attribute in the journal; the attribute itself need not exist any more.
inline size_t readsOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string resolved = ctl::resolve(path.substr(0, slash)) + path.substr(slash);
    size_t n = 0;
    for (const auto &e : ctl::journal())
        n += e.op == 'R' && e.path == resolved;
    return n;
}

inline std::string logPathFor(const char *tag)
{
    return "/tmp/qzml-queries-" + std::to_string(getpid()) + "-" + tag + ".log";
}

// Debug log at DEBUG into a fresh file; the library opens it at its first initialisation.
inline std::string debugLogTo(const std::string &path)
{
    unlink(path.c_str());
    setenv("__QZML_DBG_LVL", "DEBUG", 1);
    setenv("__QZML_DBG_FILE", path.c_str(), 1);
    return path;
}

inline qzmlDevice_t deviceAt(const std::string &bdf)
{
    unsigned int n = 0;
    EXPECT_EQ(qzmlDeviceGetCount(&n), QZML_SUCCESS);
    for (unsigned int i = 0; i < n; ++i) {
        qzmlDevice_t d = nullptr;
        EXPECT_EQ(qzmlDeviceGetHandleByIndex(i, &d), QZML_SUCCESS);
        if (d && bdf == d->busId)
            return d;
    }
    ADD_FAILURE() << "no board " << bdf;
    return nullptr;
}

inline std::vector<std::string> messagesOf(const std::vector<LogLine> &log, const std::string &level,
                                           const std::string &func)
{
    std::vector<std::string> out;
    for (const auto &l : log)
        if (l.level == level && l.func == func)
            out.push_back(l.message);
    return out;
}

// One library life per test: caches start empty and are dropped by the shutdown.
class QueryTest : public ::testing::Test {
protected:
    static constexpr const char *kA = "0000:03:00.0"; // QZ2200-II of the default set
    static constexpr const char *kB = "0000:04:00.0"; // QZ5600 of the default set

    void SetUp() override
    {
        ASSERT_TRUE(ctl::active()) << "run under qzsim";
        log_ = debugLogTo(logPathFor(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        ctl::clearJournal();
    }
    void TearDown() override { qzmlShutdown(); }

    // Starts a new library life, so fetch-once values are read again.
    void restart()
    {
        ASSERT_EQ(qzmlShutdown(), QZML_SUCCESS);
        ASSERT_EQ(qzmlInit(), QZML_SUCCESS);
        ctl::clearJournal();
    }

    std::vector<LogLine> log() const { return readLog(log_); }
    size_t mark() const { return log().size(); }
    // Messages of one level and function written after a mark.
    std::vector<std::string> since(size_t mark, const std::string &level, const std::string &func) const
    {
        auto lines = log();
        lines.erase(lines.begin(), lines.begin() + (ptrdiff_t)std::min(mark, lines.size()));
        return messagesOf(lines, level, func);
    }

    std::string log_;
};

} // namespace qztest
