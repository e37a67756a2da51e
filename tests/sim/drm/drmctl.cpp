/*
 * Lets a test steer and inspect the simulated device by two routes: functions of the preloaded
 * shim, found by name at run time, and small text files in the state directory that QZSIM_STATE
 * names. Counters, the report and new frames go through the shim; injections, the trace, vblank
 * steps and scanout go through files. Card lookups reload the descriptions on each call, so no
 * card data is cached here. Flip and blank check their arguments, then share one routine that
 * rewrites the scanout file.
 */
#include "drmctl.h"

#include "fileio.h"
#include "kms_model.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qzsim::drm::ctl {
namespace {

std::string state()
{
    const char *s = std::getenv("QZSIM_STATE");
    if (!s || !*s)
        throw std::runtime_error("not inside qzsim run");
    return s;
}

template <typename F>
F shim(const char *name)
{
    // RTLD_DEFAULT searches what the process has already loaded, so the test needs no link against
    // the shim. F must match the symbol's real signature, as the cast cannot check it.
    void *p = ::dlsym(RTLD_DEFAULT, name);
    if (!p)
        throw std::runtime_error(std::string("the DRM shim is not loaded (") + name + ")");
    return reinterpret_cast<F>(p);
}

// Replaces a file in one step (a new inode), so readers never see half of it.
void replaceFile(const std::string &path, std::string_view text)
{
    // The temporary file sits beside its target because rename cannot cross file systems, and the
    // pid keeps two processes from writing the same one.
    std::string tmp = path + ".new" + std::to_string(::getpid());
    if (!writeFileAt(AT_FDCWD, tmp, text, 0666) || ::rename(tmp.c_str(), path.c_str()) != 0)
        throwErrno(path);
}

std::vector<Card> cards()
{
    std::vector<std::string> paths;
    auto list = readFileAt(AT_FDCWD, drmStateDir(state()) + "/descriptions");
    if (!list)
        throwErrno("descriptions");
    std::istringstream in(*list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            paths.push_back(line);
    return buildCards(loadDescriptions(paths));
}

// Returns a reference into the caller's vector, which must outlive it; callers therefore keep the
// result of cards() in a local.
const Card &card(const std::vector<Card> &all, const std::string &name)
{
    for (const auto &c : all)
        if (c.name == name)
            return c;
    throw std::runtime_error("no card " + name);
}

const Framebuffer &fb(const Card &c, const std::string &name)
{
    for (const auto &f : c.framebuffers)
        if (f.name == name)
            return f;
    throw std::runtime_error("no framebuffer " + name + " on " + c.name);
}

} // namespace

qzsim_drm_counts counts()
{
    qzsim_drm_counts c{};
    shim<void (*)(qzsim_drm_counts *)>("qzsim_drm_get_counts")(&c);
    return c;
}

std::string report()
{
    auto fn = shim<size_t (*)(char *, size_t)>("qzsim_drm_report");
    // The first call only measures. For a report of 100 characters the buffer gets 101 bytes, with
    // room for the terminating NUL, and is then trimmed back to 100.
    std::string text(fn(nullptr, 0) + 1, '\0');
    text.resize(fn(text.data(), text.size()));
    return text;
}

int makeFrame(unsigned width, unsigned height, bool tiled, const std::string &source)
{
    int fd = shim<int (*)(unsigned, unsigned, int, const char *)>("qzsim_drm_make_frame")(width, height, tiled,
                                                                                          source.c_str());
    if (fd < 0)
        throwErrno("make frame");
    return fd;
}

void inject(std::string_view tokens)
{
    replaceFile(drmStateDir(state()) + "/control", tokens);
}

std::vector<std::string> trace()
{
    auto text = readFileAt(AT_FDCWD, drmStateDir(state()) + "/trace");
    std::vector<std::string> out;
    // Without a readable trace file the result is empty, not an error.
    if (!text)
        return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void clearTrace()
{
    std::string path = drmStateDir(state()) + "/trace";
    if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT)
        throwErrno(path);
}

FramebufferInfo framebuffer(const std::string &cardName, const std::string &name)
{
    auto all = cards();
    const Card &c = card(all, cardName);
    const Framebuffer &f = fb(c, name);
    return {f.id, fbFile(state(), c, f), f.geometry};
}

namespace {

// Rewrites the pairs of CRTC id and framebuffer id, changing just the chosen CRTC. With "40 7" and
// "41 9", blanking CRTC 41 leaves "40 7" and "41 0". The caller checks crtcIndex against the card
// first.
void show(const Card &c, unsigned crtcIndex, uint32_t fbId)
{
    std::string path = scanoutFile(state(), c);
    auto text = readFileAt(AT_FDCWD, path);
    if (!text)
        throwErrno(path);
    std::istringstream in(*text);
    std::string out;
    for (uint32_t id, shown; in >> id >> shown;)
        out += std::to_string(id) + " " + std::to_string(id == c.crtcs[crtcIndex].id ? fbId : shown) + "\n";
    replaceFile(path, out);
}

} // namespace

void blank(const std::string &cardName, unsigned crtcIndex)
{
    auto all = cards();
    const Card &c = card(all, cardName);
    if (crtcIndex >= c.crtcs.size())
        throw std::runtime_error("no CRTC " + std::to_string(crtcIndex) + " on " + cardName);
    show(c, crtcIndex, 0);
}

void stepVblank(unsigned n)
{
    std::string path = drmStateDir(state()) + "/vblank_steps";
    auto text = readFileAt(AT_FDCWD, path);
    // The file holds a running total, and a missing one counts as 0: with 5 stored, a step of 2
    // writes 7.
    uint64_t now = text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
    replaceFile(path, std::to_string(now + n));
}

void flip(const std::string &cardName, unsigned crtcIndex, const std::string &name)
{
    auto all = cards();
    const Card &c = card(all, cardName);
    const Framebuffer &f = fb(c, name);
    if (crtcIndex >= c.crtcs.size())
        throw std::runtime_error("no CRTC " + std::to_string(crtcIndex) + " on " + cardName);
    show(c, crtcIndex, f.id);
}

} // namespace qzsim::drm::ctl
