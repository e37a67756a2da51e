#include "drm_setup.h"

#include "fileio.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qzsim {

void createDrmNodes(const std::vector<drm::Card> &cards)
{
    if (cards.empty())
        return;
    if (!makeDirs("/dev/dri/by-path"))
        throwErrno("mkdir /dev/dri/by-path");
    auto node = [](const std::string &name, unsigned minor) {
        std::string path = "/dev/dri/" + name;
        // mknod's mode is cut by the umask, so the chmod is what makes the node 0666. An existing
        // name fails with EEXIST.
        if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(226, minor)) != 0 || ::chmod(path.c_str(), 0666) != 0)
            throwErrno("mknod " + path);
    };
    for (const auto &c : cards) {
        node(c.name, c.minor);
        // A negative render minor means the card has no render node, so it gets no by-path render
        // link either.
        if (c.renderMinor < 0)
            continue;
        std::string render = "renderD" + std::to_string(c.renderMinor);
        node(render, static_cast<unsigned>(c.renderMinor));
        // The target is relative to by-path: bdf 0000:03:00.0 with render minor 128 gives
        // pci-0000:03:00.0-render -> ../renderD128.
        std::string link = "/dev/dri/by-path/pci-" + c.bdf + "-render";
        if (::symlink(("../" + render).c_str(), link.c_str()) != 0)
            throwErrno("symlink " + link);
    }
}

namespace {

void writeFramebuffer(const std::string &path, const drm::Framebuffer &fb)
{
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // The file needs its full size before it is mapped, because touching a mapped page past its
    // end raises SIGBUS.
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(fb.geometry.size)) != 0)
        throwErrno(path);
    void *mem = ::mmap(nullptr, fb.geometry.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mem == MAP_FAILED)
        throwErrno("mmap " + path);
    bool ok = drm::fillFrame(static_cast<uint8_t *>(mem), fb.geometry, fb.source);
    // munmap may overwrite errno, so the value left by fillFrame is kept for the message.
    int err = errno;
    ::munmap(mem, fb.geometry.size);
    if (!ok) {
        errno = err;
        throwErrno("framebuffer " + fb.name + " from " + fb.source);
    }
}

} // namespace

void createDrmState(const std::string &state, const std::vector<std::string> &descriptions,
                    const std::vector<drm::Card> &cards)
{
    const std::string dir = drm::drmStateDir(state);
    if (!makeDirs(dir))
        throwErrno("mkdir " + dir);
    std::string list;
    for (const auto &d : descriptions)
        list += std::filesystem::absolute(d).lexically_normal().string() + "\n";
    if (!writeFileAt(AT_FDCWD, dir + "/descriptions", list) || !writeFileAt(AT_FDCWD, dir + "/control", "", 0666))
        throwErrno("write " + dir);
    for (const auto &c : cards) {
        if (!makeDirs(dir + "/" + c.name, 0777))
            throwErrno("mkdir " + dir + "/" + c.name);
        std::string scanout;
        for (const auto &crtc : c.crtcs)
            scanout += std::to_string(crtc.id) + " " + std::to_string(crtc.fb) + "\n";
        if (!writeFileAt(AT_FDCWD, drm::scanoutFile(state, c), scanout, 0666))
            throwErrno("write " + drm::scanoutFile(state, c));
        for (const auto &fb : c.framebuffers)
            writeFramebuffer(drm::fbFile(state, c, fb), fb);
    }
}

void exportDrmEnvironment(const std::string &shim, const std::string &vaDrivers)
{
    const char *pre = std::getenv("LD_PRELOAD");
    std::string preload = shim + (pre && *pre ? " " + std::string(pre) : "");
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // A caller who chose a VA driver keeps the choice.
    if (!std::getenv("LIBVA_DRIVERS_PATH") && !std::getenv("LIBVA_DRIVER_NAME")) {
        ::setenv("LIBVA_DRIVERS_PATH", vaDrivers.c_str(), 1);
        ::setenv("LIBVA_DRIVER_NAME", "krt410d", 1);
    }
}

bool mountTracefs()
{
    return ::mount("nodev", "/sys/kernel/tracing", "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

} // namespace qzsim
