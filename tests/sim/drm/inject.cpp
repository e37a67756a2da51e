#include "inject.h"

#include "errno_names.h"
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qzsim::drm {
namespace {

bool number(std::string_view s, uint64_t &out)
{
    if (s.empty())
        return false;
    std::string t(s);
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(t.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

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

bool errnoValue(std::string_view s, int &err)
{
    uint64_t n;
    if (number(s, n) && n > 0 && n < 4096) {
        err = static_cast<int>(n);
        return true;
    }
    auto v = qzsim::errnoFromName(std::string(s));
    if (!v)
        return false;
    err = *v;
    return true;
}

} // namespace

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
            // fail=OP:ERRNO[:COUNT]
            auto parts = split(val, ':');
            Fail f;
            uint64_t c = 0;
            ok = (parts.size() == 2 || parts.size() == 3) && errnoValue(parts[1], f.err) &&
                 (parts.size() == 2 || number(parts[2], c));
            if (ok && parts.size() == 3)
                f.count = static_cast<long>(c);
            if (ok)
                out.fails[std::string(parts[0])] = f;
        } else if (key == "busy" && (ok = number(val, n))) {
            out.fails["submit"] = Fail{EBUSY, static_cast<long>(n)};
        } else if (key == "va_refuse" && (ok = number(val, n))) {
            out.fails["va_map"] = Fail{ENOSPC, static_cast<long>(n)};
        } else if (key == "mmap_refuse" && (ok = number(val, n))) {
            out.fails["mmap"] = Fail{ENOMEM, static_cast<long>(n)};
        } else if (key == "create_fail" && (ok = number(val, n))) {
            out.fails["create"] = Fail{ENOMEM, static_cast<long>(n)};
        } else if (key == "reserved") {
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
        } else if (!(key == "busy" || key == "va_refuse" || key == "mmap_refuse" || key == "create_fail" ||
                     key == "poison" || key == "meta_len" || key == "vblank_us" || key == "vblank_timeout_ms" ||
                     key == "fb_handles" || key == "desktop" || key == "vblank")) {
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
    if (now == seen_)
        return;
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
    for (Layer *l : {&control_, &env_}) {
        auto it = l->fails.find(op);
        if (it == l->fails.end() || it->second.count == 0)
            continue;
        if (it->second.count > 0)
            --it->second.count;
        return it->second.err;
    }
    return 0;
}

} // namespace qzsim::drm
