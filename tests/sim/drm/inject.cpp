/*
 * Keeps the behaviour overrides of the simulated device in two layers, one parsed from the
 * environment by init() and one from the control file by refresh(). Both go through
 * parseInjections(), which turns key=value tokens into Layer fields and failure rules. Device code
 * asks take() whether an operation fails and reads the other settings with get(). No lock is taken
 * here, so callers must serialise access, as the KMS ioctls do with the Sim lock.
 */
#include "inject.h"

#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qzsim::drm {
namespace {

// Accepts the whole string or nothing. Base 0 reads decimal, 0x hexadecimal and leading-zero
// octal, so "010" is 8, while "5ms" fails because parsing stops before the end.
bool number(std::string_view s, uint64_t &out)
{
    if (s.empty())
        return false;
    std::string t(s);
    char *end = nullptr;
    // strtoull leaves errno alone on success, so an old error would make a good number look out of
    // range.
    errno = 0;
    out = std::strtoull(t.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// The pieces are views into `s`, whose text must outlive them. Inner empty pieces are kept and a
// trailing separator adds none: "a,,b," gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos)
            break;
        s.remove_prefix(p + 1);
    }
    return out;
}

// The operations a failure rule may name (the device's refusals, in the order of the README).
constexpr std::string_view kOps[] = {
    "caps",       "create",    "mmap_offset", "wait",      "ctx",          "submit",          "va_map", "va_unmap",
    "va_list",    "meta_set",  "meta_get",    "gem_close", "prime_export", "prime_import",    "mmap",   "map_dumb",
    "client_cap", "resources", "connector",   "encoder",   "crtc",         "plane_resources", "plane",  "properties",
    "getfb",      "vblank"};

std::optional<long> decodeFault(std::string_view op, std::string_view result)
{
    for (std::string_view known : kOps)
        if (op == known)
            return errnoResult(result);
    return std::nullopt;
}

} // namespace

// On false, `out` keeps the pairs read before the bad item, so a caller that wants all or nothing
// parses into a temporary, as parseInjections() does.
bool parseCaps(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>> &out)
{
    out.clear();
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) {
        for (auto item : split(w, ',')) {
            if (item.empty() || item == "none")
                continue;
            auto kv = split(item, ':');
            uint64_t t, v;
            if (kv.size() != 2 || !number(kv[0], t) || !number(kv[1], v) || t > UINT32_MAX || v > UINT32_MAX)
                return false;
            out.emplace_back(static_cast<uint32_t>(t), static_cast<uint32_t>(v));
        }
    }
    return true;
}

// Tokens apply left to right, and those before a bad one stay in `out`. A repeated key replaces
// its earlier value, except that fail rules add up.
bool parseInjections(std::string_view text, Layer &out, std::string &error)
{
    std::istringstream in{std::string(text)};
    for (std::string tok; in >> tok;) {
        size_t eq = tok.find('=');
        std::string key = tok.substr(0, eq);
        std::string_view val = eq == std::string::npos ? std::string_view() : std::string_view(tok).substr(eq + 1);
        uint64_t n = 0;
        bool ok = true;
        if (key == "fail") {
            auto rules = parseFaultRules(val, decodeFault);
            if ((ok = rules.has_value()))
                out.fails.insert(out.fails.end(), rules->begin(), rules->end());
        } else if (key == "reserved") {
            // Filled apart so that a bad range leaves `out.reserved` unchanged. "none" stores an
            // empty list, which still counts as set, so in the control file it hides the
            // environment's ranges from get().
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            for (auto r : split(val, ',')) {
                if (r.empty() || r == "none")
                    continue;
                auto kv = split(r, ':');
                uint64_t s, z;
                if (kv.size() != 2 || !number(kv[0], s) || !number(kv[1], z)) {
                    ok = false;
                    break;
                }
                ranges.emplace_back(s, z);
            }
            if (ok)
                out.reserved = ranges;
        } else if (key == "caps") {
            std::vector<std::pair<uint32_t, uint32_t>> caps;
            if ((ok = parseCaps(val, caps)))
                out.caps = caps;
        } else if (key == "delay_ms") {
            if (val == "never")
                out.delayMs = UINT64_MAX;
            else if ((ok = number(val, n)))
                out.delayMs = n;
        } else if (key == "poison" && (ok = number(val, n) && n < 256)) {
            out.poison = static_cast<int>(n);
        } else if (key == "meta_len" && (ok = number(val, n) && n <= UINT32_MAX)) {
            out.metaLength = static_cast<uint32_t>(n);
        } else if (key == "vblank_us" && (ok = number(val, n) && n <= 10000000)) {
            out.vblankUs = static_cast<unsigned>(n);
        } else if (key == "vblank_timeout_ms" && (ok = number(val, n) && n <= 600000)) {
            out.vblankTimeoutMs = static_cast<unsigned>(n);
        } else if (key == "fb_handles" && (ok = number(val, n) && n <= 1)) {
            out.fbHandles = n == 1;
        } else if (key == "desktop") {
            size_t colon = val.find(':');
            if ((ok = colon != std::string_view::npos && colon > 0 && colon + 1 < val.size()))
                out.desktop = std::make_pair(std::string(val.substr(0, colon)), std::string(val.substr(colon + 1)));
        } else if (key == "vblank") {
            if ((ok = val == "step" || val == "clock"))
                out.vblankStep = val == "step";
        } else if (!(key == "poison" || key == "meta_len" || key == "vblank_us" || key == "vblank_timeout_ms" ||
                     key == "fb_handles" || key == "desktop" || key == "vblank")) {
            // An unknown key ends here. A known key whose range check sits in its own condition
            // arrives with `ok` already false: poison=300 matches no later branch and is refused
            // below.
            ok = false;
        }
        if (!ok) {
            error = "bad injection '" + tok + "'";
            return false;
        }
    }
    return true;
}

void Injections::init(const std::string &controlPath)
{
    path_ = controlPath;
    if (const char *env = std::getenv("QZSIM_DRM_INJECT")) {
        std::string err;
        if (!parseInjections(env, env_, err))
            std::fprintf(stderr, "qzsim-drm: QZSIM_DRM_INJECT: %s\n", err.c_str());
    }
    refresh();
}

void Injections::refresh()
{
    if (path_.empty())
        return;
    struct stat st;
    stat_key now;
    if (::stat(path_.c_str(), &st) == 0)
        now = {st.st_ino, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    // A missing file leaves `now` zero, equal to the initial `seen_`. A file that disappears
    // differs from it, so its layer is cleared below.
    if (now == seen_)
        return;
    // Recorded before parsing, so a bad file is reported once per change and not at each refresh.
    seen_ = now;
    control_ = Layer{};
    if (now.ino == 0)
        return;
    auto text = readFileAt(AT_FDCWD, path_);
    std::string err;
    if (text && !parseInjections(*text, control_, err)) {
        std::fprintf(stderr, "qzsim-drm: %s: %s\n", path_.c_str(), err.c_str());
        control_ = Layer{};
    }
}

int Injections::take(const std::string &op)
{
    FaultRule *hit = nullptr;
    // The loop goes on after a hit so that the environment's rules count this call too.
    for (Layer *l : {&control_, &env_})
        if (FaultRule *r = takeFault(l->fails, op); r && !hit)
            hit = r;
    return hit ? static_cast<int>(hit->value) : 0;
}

} // namespace qzsim::drm
