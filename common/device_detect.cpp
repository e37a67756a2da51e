// Device detection: the card node behind a display output, and the back end suited to the
// device's CRTCs and the local X display.
#include "qzgpu_detect.h"
#include "bounded_text.h"
#include "qzfbc_log.h"

#include <xcb/xcb.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Finds the DRM card that drives a named output by walking sysfs, opens it, and classifies how its
// screens are composed. The search goes from the exact connector to ever looser guesses, and a
// node already chosen by the caller or by QZFBC_ADAPTER wins over its result. Classification first
// compares the framebuffers of the active CRTCs and asks the X server about a compositor only when
// these do not settle it. Both the CRTC state and the compositor's presence are sampled several
// times, because either can change in the middle of a mode switch or a restart.
constexpr const char *kClassDrm = "/sys/class/drm";
constexpr const char *kDevDri = "/dev/dri";
constexpr size_t kMaxCrtcs = 32;

// F_OK tests presence only, so a node this process may not open still counts as existing.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// "card" followed by one or more digits at p: the digits, else empty.
std::string_view cardDigits(std::string_view p)
{
    // "card0-HDMI-A-1" gives "0", while "renderD128" and a bare "card" give an empty view. The
    // result points into the argument, so the string behind it must outlive it.
    if (p.substr(0, 4) != "card")
        return {};
    size_t n = 4;
    while (n < p.size() && isdigit(static_cast<unsigned char>(p[n])))
        ++n;
    return p.substr(4, n - 4);
}

std::string cardNode(std::string_view digits)
{
    return std::string(kDevDri) + "/card" + std::string(digits);
}

// An output name matches a connector entry only as its whole "-<name>" suffix.
bool entryMatches(std::string_view entry, std::string_view output)
{
    // An empty output name accepts every entry, which makes findCard take the first card it can
    // resolve.
    if (output.empty() || entry == output)
        return true;
    // The dash check keeps "DP-1" from matching "card0-eDP-1", where the character before the
    // suffix is 'e', while "card0-DP-1" passes. The size test comes first so that the index before
    // the suffix exists.
    return entry.size() > output.size() && entry.substr(entry.size() - output.size()) == output &&
           entry[entry.size() - output.size() - 1] == '-';
}

std::string readLinkText(const std::string &path)
{
    char target[512];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n < 0)
        return {};
    // readlink does not terminate the text, so the string is built from the returned length. A
    // failed read gives an empty string, in which the caller's search finds nothing.
    return std::string(target, static_cast<size_t>(n));
}

std::string firstLine(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return {};
    char line[512];
    std::string out;
    if (fgets(line, sizeof(line), f)) {
        // fgets keeps the newline, which would make the later comparison with "connected" fail.
        out = line;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
    }
    fclose(f);
    return out;
}

// Sets *ok to false when the directory can't be opened, which sets that apart from an empty one.
// Names come in readdir order, which is not sorted, so callers that take the first match depend on
// that order.
std::vector<std::string> listDir(const char *path, bool *ok)
{
    std::vector<std::string> names;
    DIR *d = opendir(path);
    *ok = d != nullptr;
    if (!d)
        return names;
    while (const dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(d);
    return names;
}

std::string pciSlot(std::string_view node)
{
    // "/dev/dri/card0" is cut to "card0" and becomes /sys/class/drm/card0/device/uevent. The
    // result is only logged, so any failure simply yields "N/A".
    const size_t slash = node.rfind('/');
    const std::string card(slash == std::string_view::npos ? node : node.substr(slash + 1));
    const std::string path = std::string(kClassDrm) + "/" + card + "/device/uevent";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "N/A";
    char line[512];
    std::string slot = "N/A";
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, "PCI_SLOT_NAME")) {
            const char *eq = strchr(line, '=');
            if (eq) {
                slot = eq + 1;
                while (!slot.empty() && (slot.back() == '\n' || slot.back() == '\r'))
                    slot.pop_back();
            }
            break;
        }
    }
    fclose(f);
    return slot;
}

// Sets node and returns 0 at the first hit, or returns -1 with node unchanged. Entries that match
// the output are tried first; after those come any connected connector and then any card node.
int findCard(const char *output, std::string &node)
{
    bool ok = false;
    const std::vector<std::string> entries = listDir(kClassDrm, &ok);
    if (!ok) {
        qzfbc_log(LOG_WARNING, "[kmsgrab] can not open %s", kClassDrm);
        return -1;
    }
    const std::string_view name = output;
    for (const std::string &entry : entries) {
        if (!entryMatches(entry, name))
            continue;
        // The usual case: the entry name itself carries the card number, as in "card1-DP-2", and
        // the node counts only if it exists under /dev/dri.
        if (const std::string_view digits = cardDigits(entry); !digits.empty()) {
            if (exists(cardNode(digits))) {
                node = cardNode(digits);
                return 0;
            }
        }
        const std::string target = readLinkText(std::string(kClassDrm) + "/" + entry + "/device");
        const size_t at = target.find("/drm/card");
        if (at != std::string::npos) {
            // The match starts at the slash before "drm", so 5 characters on is the "card" that
            // cardDigits expects: "/drm/card1" gives "1".
            const std::string_view digits = cardDigits(std::string_view(target).substr(at + 5));
            if (!digits.empty()) {
                if (exists(cardNode(digits))) {
                    node = cardNode(digits);
                    return 0;
                }
            }
        }
        // Reached when neither the name nor the link gave a usable card. Only an entry equal to
        // the whole output name may fall back to card0; a suffix match may not.
        if (entry == name && exists(std::string(kDevDri) + "/card0")) {
            node = std::string(kDevDri) + "/card0";
            return 0;
        }
    }
    qzfbc_log(LOG_WARNING, "[kmsgrab] can not find %s device, trying other ways...", output);
    // From here on the requested output is ignored: the first card entry whose status file reads
    // "connected" decides.
    for (const std::string &entry : entries) {
        const std::string_view digits = cardDigits(entry);
        if (!digits.empty() && firstLine(std::string(kClassDrm) + "/" + entry + "/status") == "connected") {
            node = cardNode(digits);
            return 0;
        }
    }
    // If /dev/dri can't be opened the list is empty, the loop does nothing and the function ends
    // with -1.
    const std::vector<std::string> nodes = listDir(kDevDri, &ok);
    for (const std::string &n : nodes) {
        if (n.rfind("card", 0) == 0) {
            node = std::string(kDevDri) + "/" + n;
            return 0;
        }
    }
    return -1;
}

struct CrtcEntry {
    uint32_t crtc, fb;
    // Lets whole samples be compared with ==, entry by entry and in order, so a CRTC that flips to
    // another framebuffer makes two samples differ.
    bool operator==(const CrtcEntry &) const = default;
};

std::vector<CrtcEntry> sampleCrtcs(int fd)
{
    std::vector<CrtcEntry> sample;
    drmModeRes *res = drmModeGetResources(fd);
    if (!res)
        return sample;
    for (int i = 0; i < res->count_crtcs && sample.size() < kMaxCrtcs; ++i) {
        drmModeCrtc *crtc = drmModeGetCrtc(fd, res->crtcs[i]);
        if (!crtc)
            continue;
        // A CRTC without a valid mode or framebuffer shows nothing, so it must not take part in
        // the comparison of framebuffers.
        if (crtc->mode_valid && crtc->buffer_id)
            sample.push_back({crtc->crtc_id, crtc->buffer_id});
        drmModeFreeCrtc(crtc);
    }
    drmModeFreeResources(res);
    return sample;
}

void sleepMs(long ms)
{
    // 15 ms becomes 0 seconds and 15000000 nanoseconds; the nanosecond field has to stay below one
    // second. A signal may end the sleep early, which only shortens the gap between samples.
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Samples until two agree (at most two resamples 15 ms apart).
std::vector<CrtcEntry> stableCrtcs(int fd)
{
    std::vector<CrtcEntry> prev = sampleCrtcs(fd);
    // With no active CRTC there is nothing to settle, so the caller gets the empty list without
    // any wait.
    if (prev.empty())
        return prev;
    for (int i = 0; i < 2; ++i) {
        sleepMs(15);
        std::vector<CrtcEntry> next = sampleCrtcs(fd);
        // An empty resample does not replace a good one: the last non-empty sample is returned.
        // For samples A, B, B the result is B after 30 ms; if all three differ, the last one is
        // used.
        if (next.empty() || next == prev)
            return prev;
        prev = std::move(next);
    }
    return prev;
}

// Sets or removes one environment variable.
void putEnv(const char *name, const std::string *value)
{
    // The null pointer stands for "was not set", which an empty string could not express, since a
    // variable can be set and empty.
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

std::string lowestDisplay()
{
    bool ok = false;
    long lowest = -1;
    for (const std::string &name : listDir("/tmp/.X11-unix", &ok)) {
        // At most 9 digits after the X get through, so strtol can't overflow a long.
        if (name.size() < 2 || name[0] != 'X' || name.size() > 10)
            continue;
        if (name.find_first_not_of("0123456789", 1) != std::string::npos)
            continue;
        // The comparison is numeric, so of X10 and X2 the result is ":2". With no usable socket
        // name the answer is ":0".
        const long n = strtol(name.c_str() + 1, nullptr, 10);
        if (lowest < 0 || n < lowest)
            lowest = n;
    }
    return ":" + std::to_string(lowest < 0 ? 0 : lowest);
}

// The local X display: the one DISPLAY names; /tmp/.X11-unix is looked at only without it.
xcb_connection_t *connectLocalX(int *screen)
{
    const char *display = getenv("DISPLAY");
    const bool haveDisplay = display && display[0];
    const std::string name = haveDisplay ? std::string(display) : lowestDisplay();
    std::string authority;
    if (const char *home = getenv("HOME"); home && home[0]) {
        authority = std::string(home) + "/.Xauthority";
        if (!exists(authority))
            authority.clear();
    }
    const char *oldDisplay = getenv("DISPLAY");
    const char *oldAuth = getenv("XAUTHORITY");
    // Copied before any setenv, because changing a variable can invalidate the pointer getenv
    // returned for it.
    const std::string savedDisplay = oldDisplay ? oldDisplay : "", savedAuth = oldAuth ? oldAuth : "";
    const bool hadDisplay = oldDisplay != nullptr, hadAuth = oldAuth != nullptr;
    setenv("DISPLAY", name.c_str(), 1);
    // An existing ~/.Xauthority takes precedence over the caller's XAUTHORITY, which otherwise
    // stays in force.
    if (!authority.empty())
        setenv("XAUTHORITY", authority.c_str(), 1);
    xcb_connection_t *c = xcb_connect(name.c_str(), screen);
    putEnv("DISPLAY", hadDisplay ? &savedDisplay : nullptr);
    putEnv("XAUTHORITY", hadAuth ? &savedAuth : nullptr);
    // xcb_connect reports failure through an error state on a connection object, and that object
    // still has to be released with xcb_disconnect.
    if (c && xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return c;
}

bool compositorOwnsSelection(xcb_connection_t *c, int screen)
{
    // By X convention a compositing manager owns the selection _NET_WM_CM_Sn of its screen, for
    // example _NET_WM_CM_S0, so a missing owner means that none is running.
    const std::string atomName = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(atomName.size()), atomName.c_str()), nullptr);
    if (!atom)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    free(atom);
    return owned;
}

bool compositorPresent()
{
    int screen = 0;
    xcb_connection_t *c = connectLocalX(&screen);
    if (!c)
        return false;
    int counted = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            sleepMs(15);
        counted += compositorOwnsSelection(c, screen) ? 1 : 0;
    }
    xcb_disconnect(c);
    // Two of three looks must find an owner, so one sample taken while a compositor starts or
    // stops does not decide the answer.
    return counted >= 2;
}

} // namespace

int detect_find_card(const char *output, char *node, size_t node_size)
{
    if (!output || !node)
        return -1;
    std::string found;
    if (findCard(output, found) != 0)
        return -1;
    // A path longer than node_size - 1 characters is cut, and the call still returns 0.
    qzml::copyText(node, node_size, found);
    return 0;
}

// Returns 0 with *fd open, or -1. On entry *fd must be negative for anything to be opened, and
// node must hold a terminated string: empty asks for detection, a path asks for that device.
int qzgpu_detect_open(int *fd, const char *output, char *node, size_t node_size)
{
    if (!fd || !output || !node || node_size == 0)
        return -1;
    if (*fd >= 0)
        return 0;
    if (const char *adapter = getenv("QZFBC_ADAPTER")) {
        qzml::copyText(node, node_size, adapter);
        qzfbc_log(LOG_INFO, "detector get QZFBC_ADAPTER adapter: %s", node);
    }
    std::string found;
    const int ret = findCard(output, found);
    qzfbc_log(LOG_INFO, "[kmsgrab] check %s's underly device: %s", output, ret == 0 ? found.c_str() : "");
    if (ret == 0) {
        qzfbc_log(LOG_INFO, "[kmsgrab] output: %s", output);
        qzfbc_log(LOG_INFO, "[kmsgrab] card: %s", found.c_str());
        qzfbc_log(LOG_INFO, "[kmsgrab] pci: %s", pciSlot(found).c_str());
        if (node[0]) {
            // A mismatch is only logged; the node already given is the one opened below.
            if (found.rfind(node, 0) != 0)
                qzfbc_log(LOG_ERR, "[kmsgrab] auto detected device: %s not matched with %s", found.c_str(), node);
            else
                qzfbc_log(LOG_INFO, "[kmsgrab] auto detected device: %s matched with %s", found.c_str(), node);
        } else {
            qzml::copyText(node, node_size, found);
            qzfbc_log(LOG_INFO, "[kmsgrab] use auto detected device: %s", node);
        }
    }
    // If detection failed and node is still empty, this open fails too, so that case needs no
    // check of its own.
    const int opened = open(node, O_RDWR | O_CLOEXEC);
    if (opened < 0) {
        qzfbc_log(LOG_ERR, "detector open dri fail.");
        return -1;
    }
    // Without this capability the kernel lists only overlay planes; with it, primary and cursor
    // planes show up as well.
    drmSetClientCap(opened, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    *fd = opened;
    return 0;
}

// Different framebuffers, say 41 and 42 on two CRTCs, settle the answer without contacting X. One
// framebuffer for all, or no active CRTC, leaves it to the compositor check.
detect_capture_kind detect_kind(int fd)
{
    const std::vector<CrtcEntry> sample = stableCrtcs(fd);
    bool sameFb = true;
    for (const CrtcEntry &e : sample)
        sameFb = sameFb && e.fb == sample.front().fb;
    if (!sample.empty() && !sameFb)
        return DETECT_KIND_SEPARATE_FBS;
    const bool compositor = compositorPresent();
    if (sample.empty())
        return compositor ? DETECT_KIND_COMPOSITOR : DETECT_KIND_NONE;
    return compositor ? DETECT_KIND_COMPOSITOR : DETECT_KIND_SHARED_FB;
}

bool detect_capture_backend(int fd)
{
    return detect_kind(fd) == DETECT_KIND_SEPARATE_FBS;
}
