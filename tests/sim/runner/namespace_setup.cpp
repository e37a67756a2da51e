/*
 * Covers parts of the host's file tree with private mounts for one run: /dev, /etc, /run, the PCI
 * name list and the udev hardware database. makeMountsPrivate has to come first, since later
 * mounts would otherwise land in the host's namespace. setupEtc and fixPciNames keep their layers
 * and helper file in a scratch directory, which must be mounted before them. doMount turns a
 * failed mount into an exception; teardownMounts takes the mounts down without checking and leaves
 * scratch for last, because the others draw on it.
 */
#include "namespace_setup.h"

#include "fileio.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qzsim {
namespace {

constexpr const char *kRunDir = "/run"; // /var/run points here; pid files of daemons started in the run
constexpr const char* kPciIdsPath = "/usr/share/misc/pci.ids";
// Where libudev looks for its hardware database; any that exists would rename devices.
constexpr const char* kHwdbPaths[] = {"/etc/systemd/hwdb/hwdb.bin", "/etc/udev/hwdb.bin",
                                      "/usr/lib/systemd/hwdb/hwdb.bin", "/lib/systemd/hwdb/hwdb.bin",
                                      "/usr/lib/udev/hwdb.bin", "/lib/udev/hwdb.bin"};
// Files the library owns below /etc: private to the run and absent at its start.
constexpr const char* kPrivateEtcFiles[] = {"krt410d_virt.conf", "krt410d_vgpu.list"};

void doMount(const char* src, const char* target, const char* type, unsigned long flags, const char* data)
{
    if (::mount(src, target, type, flags, data) != 0)
        throwErrno(std::string("mount ") + target);
}

// Follows symlinks, so a dangling link counts as absent, as does a path that stat fails on for
// another reason.
bool exists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

struct Node {
    const char* name;
    unsigned major, minor;
};
// The file system server starts after this /dev has replaced the host's, so the fuse node must be
// among them.
constexpr Node kNodes[] = {{"null", 1, 3},   {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8},
                           {"urandom", 1, 9}, {"tty", 5, 0}, {"fuse", 10, 229}};

} // namespace

void makeMountsPrivate()
{
    if (::unshare(CLONE_NEWNS) != 0)
        throwErrno("unshare(CLONE_NEWNS)");
    // A new namespace starts with copies that still propagate: without this, a mount made below a
    // shared mount would also appear on the host.
    doMount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

void mountTmpfs(const std::string& dir)
{
    // The 0700 applies to the directory underneath; once the tmpfs is mounted, its own root mode
    // of 0755 counts.
    if (!makeDirs(dir, 0700))
        throwErrno("mkdir " + dir);
    doMount("qzsim-state", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755");
}

void setupDev(const Description& desc)
{
    doMount("qzsim-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (const auto& n : kNodes) {
        std::string path = std::string("/dev/") + n.name;
        if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 || ::chmod(path.c_str(), 0666) != 0)
            throwErrno("mknod " + path);
    }
    ::mkdir("/dev/pts", 0755);
    // A private devpts instance keeps the run's terminals apart from the host's. It is optional,
    // and the ptmx link is made only when the mount worked, as it would dangle otherwise.
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") == 0)
        ::symlink("pts/ptmx", "/dev/ptmx");
    ::mkdir("/dev/shm", 01777);
    doMount("qzsim-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // Pairs of target and link path. /proc/self resolves for whichever process follows the link,
    // so one link serves them all.
    const std::pair<const char*, const char*> links[] = {
        {"/proc/self/fd", "/dev/fd"}, {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& [target, path] : links)
        if (::symlink(target, path) != 0)
            throwErrno(std::string("symlink ") + path);
    bool dri = false;
    for (const auto& d : desc.devices) {
        if (d.drmCard.empty())
            continue;
        if (!dri && !makeDirs("/dev/dri/by-path"))
            throwErrno("mkdir /dev/dri/by-path");
        dri = true;
        // symlink does not check its target, so the link can be made before createDrmNodes adds
        // the card nodes.
        std::string link = "/dev/dri/by-path/pci-" + d.bdf + "-card";
        if (::symlink(("../" + d.drmCard).c_str(), link.c_str()) != 0)
            throwErrno("symlink " + link);
    }
}

void setupEtc(const Description& desc, const std::string& scratch)
{
    const std::string upper = scratch + "/etc-upper", work = scratch + "/etc-work";
    if (!makeDirs(upper) || !makeDirs(work))
        throwErrno("mkdir " + upper);
    // Whiteouts hide whatever the host has, so every run starts without them.
    for (const char* name : kPrivateEtcFiles) {
        std::string path = upper + "/" + name;
        // Overlayfs reads a character device 0/0 in the upper layer as a deleted name.
        if (::mknod(path.c_str(), S_IFCHR, makedev(0, 0)) != 0)
            throwErrno("whiteout " + path);
    }
    for (const auto& [name, content] : desc.system.etcFiles) {
        // The name may hold a whiteout from the loop above. It has to be unlinked first, or the
        // write would open that device instead of creating a file.
        std::string path = upper + "/" + name;
        ::unlink(path.c_str());
        if (!writeFileAt(AT_FDCWD, path, content, 0644))
            throwErrno("write " + path);
    }
    // Overlayfs wants upper and work on one file system, which scratch provides. The host's /etc
    // shows through as the lower layer, and changes made in the run stay in upper.
    std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    doMount("qzsim-etc", "/etc", "overlay", 0, opts.c_str());
}

void setupRun()
{
    doMount("qzsim-run", kRunDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // The umask trims mkdir's mode, hence the chmod to get the world-writable sticky directory.
    if (::mkdir("/run/lock", 01777) != 0 || ::chmod("/run/lock", 01777) != 0)
        throwErrno("mkdir /run/lock");
}

void fixPciNames(const std::string& pciIds, const std::string& scratch)
{
    // A bind mount needs an existing target, so a host without the file only gets a warning.
    if (exists(kPciIdsPath))
        doMount(pciIds.c_str(), kPciIdsPath, nullptr, MS_BIND, nullptr);
    else
        std::fprintf(stderr, "qzsim: %s is missing; device names come from libpci's fallback\n", kPciIdsPath);
    const std::string empty = scratch + "/empty";
    if (!writeFileAt(AT_FDCWD, empty, "", 0444))
        throwErrno("write " + empty);
    // Two of these paths can be one file, for example when /lib links to /usr/lib. The binds then
    // stack, and teardownMounts takes both off by walking the same list.
    for (const char* path : kHwdbPaths)
        if (exists(path))
            doMount(empty.c_str(), path, nullptr, MS_BIND, nullptr);
}

void teardownMounts(const std::string& scratch)
{
    // MNT_DETACH unhooks a mount at once even while it is in use. Paths that carry no mount just
    // fail, which is ignored.
    for (const char* path : kHwdbPaths)
        ::umount2(path, MNT_DETACH);
    ::umount2(kPciIdsPath, MNT_DETACH);
    ::umount2("/etc", MNT_DETACH);
    ::umount2("/dev", MNT_DETACH);
    ::umount2(kRunDir, MNT_DETACH);
    ::umount2(scratch.c_str(), MNT_DETACH);
}

} // namespace qzsim
