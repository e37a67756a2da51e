/*
 * Puts files from the description into /dev, /usr/lib and /proc, each by its own means: plain
 * writes into the /dev that is already private, an overlay on /usr/lib, and a tmpfs of links on
 * /proc. Two file-level variables record that the overlay and the /proc view are up, so
 * teardownPlatformFiles touches only what was mounted. A forked command inherits gProcInstance,
 * which is how linkProcEntry finds the procfs instance from inside that child.
 */
#include "platform_files.h"

#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace qzsim {
namespace {

constexpr const char *kUsrLib = "/usr/lib";

bool gUsrLibMounted = false;
std::string gProcInstance; // the fresh procfs the view links to; empty without a view

void doMount(const char *src, const char *target, const char *type, unsigned long flags, const char *data)
{
    if (::mount(src, target, type, flags, data) != 0)
        throwErrno(std::string("mount ") + target);
}

// "/a/b/c" gives "/a/b"; a path without a slash comes back unchanged.
std::string parentOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

} // namespace

void setupDevFiles(const Description &desc)
{
    for (const auto &[name, content] : desc.system.devFiles) {
        const std::string path = "/dev/" + name;
        // The chmod makes the mode 0666 whatever the umask is.
        if (!writeFileAt(AT_FDCWD, path, content, 0666) || ::chmod(path.c_str(), 0666) != 0)
            throwErrno("write " + path);
    }
}

void setupUsrLib(const Description &desc, const std::string &scratch)
{
    if (desc.system.usrLibFiles.empty())
        return;
    const std::string upper = scratch + "/usrlib-upper", work = scratch + "/usrlib-work";
    if (!makeDirs(upper) || !makeDirs(work))
        throwErrno("mkdir " + upper);
    // The upper layer is filled before the mount, because overlayfs does not define what happens
    // when its layers are changed from outside while in use.
    for (const auto &[rel, source] : desc.system.usrLibFiles) {
        auto bytes = readFileAt(AT_FDCWD, source);
        if (!bytes)
            throwErrno("read " + source);
        // rel may contain directories: "x/y.so" needs x created below upper first.
        const std::string path = upper + "/" + rel;
        if (!makeDirs(parentOf(path)) || !writeFileAt(AT_FDCWD, path, *bytes, 0755))
            throwErrno("write " + path);
    }
    const std::string opts = std::string("lowerdir=") + kUsrLib + ",upperdir=" + upper + ",workdir=" + work;
    doMount("qzsim-usrlib", kUsrLib, "overlay", 0, opts.c_str());
    gUsrLibMounted = true;
}

void setupProcView(const Description &desc, const std::string &scratch)
{
    if (desc.system.procFiles.empty())
        return;
    const std::string instance = scratch + "/procfs";
    if (!makeDirs(instance))
        throwErrno("mkdir " + instance);
    doMount("proc", instance.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(instance.c_str()), ::closedir);
    if (!dir)
        throwErrno("open " + instance);
    // Mode 0555 makes the view read-only to ordinary users; the runner is root and can still add
    // entries.
    doMount("qzsim-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
    // Recorded as soon as /proc is covered, so teardown removes both mounts even if a step below
    // throws.
    gProcInstance = instance;
    while (const dirent *ent = ::readdir(dir.get())) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string link = "/proc/" + name;
        if (::symlink((instance + "/" + name).c_str(), link.c_str()) != 0)
            throwErrno("symlink " + link);
    }
    for (const auto &[name, content] : desc.system.procFiles) {
        // A description may replace a real entry such as version. Its link has to go first, or the
        // write would follow it into the procfs instance.
        const std::string path = "/proc/" + name;
        ::unlink(path.c_str());
        if (!writeFileAt(AT_FDCWD, path, content, 0444))
            throwErrno("write " + path);
    }
}

// The view lists only processes that existed when it was built. A process with pid 4242 adds
// /proc/4242, pointing at the same name in the instance; a link that already exists is left as it
// is.
void linkProcEntry(pid_t pid)
{
    if (gProcInstance.empty())
        return;
    const std::string name = std::to_string(pid);
    ::symlink((gProcInstance + "/" + name).c_str(), ("/proc/" + name).c_str());
}

void teardownPlatformFiles()
{
    // The view goes before the instance its links point to. Clearing the name turns a second call
    // into a no-op and also disables linkProcEntry.
    if (!gProcInstance.empty()) {
        ::umount2("/proc", MNT_DETACH);
        ::umount2(gProcInstance.c_str(), MNT_DETACH);
        gProcInstance.clear();
    }
    if (gUsrLibMounted) {
        ::umount2(kUsrLib, MNT_DETACH);
        gUsrLibMounted = false;
    }
}

} // namespace qzsim
