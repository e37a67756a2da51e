/*
 * Changes and inspects the simulated /sys tree from inside a test. A /sys path is mapped by
 * treePath onto the backing directory named by QZSIM_TREE, and the change is then made with plain
 * file operations. The journal is read from the file named by QZSIM_JOURNAL and filtered in steps:
 * journal parses it, journalFor picks one resolved path, and writes keeps the stores. Failed file
 * operations leave errno for fail to report.
 */
#include "simctl.h"

#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qzsim::ctl {
namespace {

constexpr std::string_view kSys = "/sys";

[[noreturn]] void fail(std::string_view what, std::string_view path)
{
    throwErrno("qzsim: " + std::string(what) + " " + std::string(path));
}

// Unset and empty variables are treated alike, so a blank root can never turn a /sys path into a
// path on the host.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string("qzsim: ") + name + " is not set; run the test under `qzsim run`");
    return v;
}

// Links followed as far as the path exists; a missing tail is kept as written.
std::string realPath(const std::string& p)
{
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(p, ec);
    if (ec) {
        errno = ec.value();
        fail("resolve", p);
    }
    return resolved.string();
}

} // namespace

bool active()
{
    const char* v = std::getenv("QZSIM_TREE");
    return v && *v;
}

std::string treePath(std::string_view sysPath)
{
    // The character after the prefix must be a slash, so "/system" is refused while "/sys" alone
    // maps to the root of the tree.
    if (!sysPath.starts_with(kSys) || (sysPath.size() > kSys.size() && sysPath[kSys.size()] != '/'))
        throw std::runtime_error("qzsim: not a /sys path: " + std::string(sysPath));
    return env("QZSIM_TREE") + std::string(sysPath.substr(kSys.size()));
}

std::string resolve(std::string_view sysPath)
{
    // The root is resolved as well, because its length is cut from the resolved path and would not
    // match if the tree were reached through a link. With root "/tmp/t", a link leading to
    // "/tmp/t/devices/x" gives "/sys/devices/x". Links are expected to stay inside the tree.
    const std::string root = realPath(env("QZSIM_TREE"));
    const std::string full = realPath(treePath(sysPath));
    return std::string(kSys) + full.substr(root.size());
}

std::string attr(std::string_view sysPath)
{
    auto content = readFileAt(AT_FDCWD, treePath(sysPath));
    if (!content)
        fail("read", sysPath);
    return *content;
}

void setAttr(std::string_view sysPath, std::string_view content)
{
    if (!writeFileAt(AT_FDCWD, treePath(sysPath), content, 0444))
        fail("write", sysPath);
}

// Only the attribute goes; an injected failure for it stays until clearFailure.
void removeAttr(std::string_view sysPath)
{
    if (::unlink(treePath(sysPath).c_str()) != 0)
        fail("remove", sysPath);
}

void setMode(std::string_view sysPath, mode_t mode)
{
    if (::chmod(treePath(sysPath).c_str(), mode) != 0)
        fail("chmod", sysPath);
}

void addDir(std::string_view sysPath)
{
    if (!makeDirs(treePath(sysPath)))
        fail("mkdir", sysPath);
}

void addLink(std::string_view sysPath, std::string_view target)
{
    // Only the link's place is mapped into the tree. The target is stored as given, so an absolute
    // "/sys/..." target is not redirected.
    if (::symlink(std::string(target).c_str(), treePath(sysPath).c_str()) != 0)
        fail("symlink", sysPath);
}

// The sidecar is rewritten whole, so a new failure replaces the earlier one instead of adding to
// it.
void injectFailure(std::string_view sysPath, const Failure& failure)
{
    const std::string p = treePath(sysPath) + std::string(kFailSuffix);
    if (!writeFileAt(AT_FDCWD, p, formatFailure(failure), 0644))
        fail("inject", sysPath);
}

void clearFailure(std::string_view sysPath)
{
    const std::string p = treePath(sysPath) + std::string(kFailSuffix);
    // Clearing a failure that was never set is fine.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        fail("clear failure", sysPath);
}

void clearJournal()
{
    if (::truncate(env("QZSIM_JOURNAL").c_str(), 0) != 0)
        fail("truncate", "journal");
}

std::vector<JournalEntry> journal()
{
    const std::string path = env("QZSIM_JOURNAL");
    auto text = readFileAt(AT_FDCWD, path);
    if (!text)
        fail("read", path);
    std::vector<JournalEntry> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        // Lines that do not parse are skipped, and a last line without a newline is still tried.
        if (auto e = parseJournalLine(rest.substr(0, nl)))
            out.push_back(std::move(*e));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
}

std::vector<JournalEntry> journalFor(std::string_view sysPath)
{
    // Journal paths have their links followed, so the test's path must be resolved before the two
    // can be compared.
    const std::string p = resolve(sysPath);
    std::vector<JournalEntry> out;
    for (auto& e : journal())
        if (e.path == p)
            out.push_back(std::move(e));
    return out;
}

std::vector<JournalEntry> writes(std::string_view sysPath)
{
    std::vector<JournalEntry> out;
    for (auto& e : journalFor(sysPath))
        if (e.op == 'W')
            out.push_back(std::move(e));
    return out;
}

} // namespace qzsim::ctl
