/*
 * Reads board descriptions, an INI-like text of sections with "key = value" lines, into a
 * Description. parseDescription only cuts lines and gathers a section's raw entries; finishSection
 * interprets them once the next header or the end of the text shows that the section is complete.
 * Entries then pass through handlers chosen by section kind and by exact key or key prefix, and
 * checks that span several keys run after the last entry. Files share one Description, so a
 * template must be finished before a section uses it, also across files. Errors are thrown with
 * the origin, usually file and line, in front.
 */
#include "description.h"

#include "failure.h"
#include "qz_vendor.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qzsim {
namespace {

// Being noreturn, it lets parsers that return a value end an error path without a dummy return.
[[noreturn]] void fail(std::string_view origin, std::string_view msg)
{
    throw DescriptionError(std::string(origin) + ": " + std::string(msg));
}

// Carriage return is in the set, so files with CRLF line ends parse the same. Blank input gives an
// empty view.
std::string_view trim(std::string_view s)
{
    constexpr std::string_view kSpace = " \t\r";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Follows C prefixes: "0x1f" is 31, "017" is 15 and a lone "0" is 0. "08" is rejected because 8 is
// no octal digit. The literal "QZ" stands for QZ_PCI_VENDOR_ID.
std::optional<unsigned> parseNumber(std::string_view s)
{
    if (s == "QZ")
        return QZ_PCI_VENDOR_ID;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text has to be used up, so "12abc" fails, as do a sign, an overflow and a bare
    // "0x".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// max is inclusive. The limit is checked before callers store or narrow the value.
unsigned number(const RawEntry& e, unsigned max)
{
    auto v = parseNumber(e.value);
    if (!v || *v > max)
        fail(e.origin, "'" + e.key + "' needs a number up to " + std::to_string(max) + ", not '" + e.value + "'");
    return *v;
}

// Unquoted values get the newline a kernel attribute ends with; quoted ones are taken exactly.
std::string content(const RawEntry& e)
{
    // An empty unquoted value therefore becomes a single newline; a truly empty file is written as
    // two quotes.
    std::string_view v = e.value;
    if (v.empty() || v.front() != '"')
        return std::string(v) + "\n";
    // A lone quote is both front and back, so the size test is what catches it.
    if (v.size() < 2 || v.back() != '"')
        fail(e.origin, "unterminated quoted value");
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out.push_back(v[i]);
            continue;
        }
        // Steps onto the escaped character. In a value ending in backslash and quote, the quote
        // was already stripped as the closing one, which leaves the backslash dangling.
        if (++i == v.size())
            fail(e.origin, "dangling backslash");
        switch (v[i]) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        // One NUL and no octal escape: \012 gives NUL followed by the characters 1 and 2.
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'x': {
            unsigned b = 0;
            // Exactly two hex digits are required: \x41 gives "A", while \x4 at the end stops
            // short of i + 3 and fails.
            auto [end, ec] = std::from_chars(v.data() + i + 1, v.data() + std::min(v.size(), i + 3), b, 16);
            if (ec != std::errc() || end != v.data() + i + 3)
                fail(e.origin, "bad \\x escape");
            out.push_back(static_cast<char>(b));
            // Leaves i on the second digit, and the loop's own increment moves past it.
            i += 2;
            break;
        }
        default: fail(e.origin, "unknown escape");
        }
    }
    return out;
}

mode_t modeValue(const RawEntry& e)
{
    // Modes are octal even without the leading zero: "644" is parsed as "0644". A lone "0" becomes
    // "00" and still gives 0.
    auto v = parseNumber(e.value.size() > 1 && e.value[0] == '0' ? e.value : "0" + e.value);
    if (!v || *v > 07777)
        fail(e.origin, "bad mode '" + e.value + "'");
    return static_cast<mode_t>(*v);
}

// One call sets one field, so several lines about the same attribute add up in one AttrDesc. A
// later content line does not clear an earlier absent mark, and the value of an absent line is
// ignored. Failure text is kept as written and is parsed when the tree is built.
void applyAttr(AttrDesc &desc, std::string_view modifier, const RawEntry &e)
{
    if (modifier.empty())
        desc.content = content(e);
    else if (modifier == "mode")
        desc.mode = modeValue(e);
    else if (modifier == "fail")
        desc.fail = e.value;
    else if (modifier == "absent")
        desc.absent = true;
    else
        fail(e.origin, "unknown modifier '" + std::string(modifier) + "'");
}

// Accepts paths that can be appended to a directory without leaving it by name: not empty, not
// absolute, and without empty, "." or ".." parts. "a/../b" and "a//b" are refused. kHiddenMarker
// is refused anywhere in the path.
bool validRelPath(std::string_view p)
{
    if (p.empty() || p.front() == '/' || p.find(kHiddenMarker) != std::string_view::npos)
        return false;
    std::string_view rest = p;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

// allowEmpty is used for driver and driver_version, where an empty value lets a device cancel what
// its template set.
std::string text(const RawEntry& e, bool allowEmpty = false)
{
    if (e.value.empty() && !allowEmpty)
        fail(e.origin, "'" + e.key + "' needs a value");
    return e.value;
}

// Checks text that becomes a single path component or an identifier. The entry serves only the
// error message; n may come from its key or its value.
std::string name(const RawEntry& e, std::string_view n)
{
    if (n.empty() || n.find('/') != std::string_view::npos || n.find(kHiddenMarker) != std::string_view::npos)
        fail(e.origin, "bad name in '" + e.key + "'");
    return std::string(n);
}

// Splits "mode hwmon.reset" into ("mode", "hwmon.reset").
std::pair<std::string_view, std::string_view> splitModifier(std::string_view key)
{
    // The returned views point into key, so the entry must outlive them. Without a space the
    // modifier is empty, which applyAttr takes as plain content.
    size_t sp = key.find(' ');
    if (sp == std::string_view::npos)
        return {{}, key};
    return {key.substr(0, sp), trim(key.substr(sp + 1))};
}

// Maps a key prefix to an attribute area. mdev marks the prefix whose remainder is rewritten into
// a type directory path.
struct AttrPrefix {
    std::string_view prefix;
    Area area;
    bool mdev;
};
constexpr AttrPrefix kAttrPrefixes[] = {
    {"hwmon.", Area::Hwmon, false},
    {"cfg.", Area::Cfg, false},
    {"attr.", Area::Pci, false},
    {"mdev.", Area::Pci, true},
};

// Returns false only when no prefix matches, which leaves the unknown key error to the caller. A
// known prefix with a bad path fails here.
bool applyDeviceAttr(Device& dev, const RawEntry& e)
{
    auto [modifier, key] = splitModifier(e.key);
    for (const auto& p : kAttrPrefixes) {
        if (!key.starts_with(p.prefix))
            continue;
        std::string path(key.substr(p.prefix.size()));
        if (p.mdev) {
            // mdev.<type>.<file> -> mdev_supported_types/<type>/<file>
            size_t dot = path.rfind('.');
            // The last dot separates the file, so a type name may contain dots: "mdev.a.b.name"
            // becomes "mdev_supported_types/a.b/name".
            if (dot == std::string::npos || dot == 0)
                fail(e.origin, "mdev keys are mdev.<type>.<file>");
            path = "mdev_supported_types/" + path.substr(0, dot) + "/" + path.substr(dot + 1);
        }
        if (!validRelPath(path))
            fail(e.origin, "bad attribute path in '" + e.key + "'");
        applyAttr(dev.attrs[{p.area, path}], modifier, e);
        return true;
    }
    return false;
}

using DeviceSetter = void (*)(Device&, const RawEntry&);
// The setters are lambdas without captures, which convert to plain function pointers and let the
// table be constexpr.
struct DeviceKey {
    std::string_view key;
    DeviceSetter set;
};

// Keys are matched as a whole. The numeric limits follow the width of the PCI fields, such as 16
// bits for ids and 24 for the class. subsystem_vendor also records that it was given, so
// finishSection knows not to copy the vendor over it.
constexpr DeviceKey kDeviceKeys[] = {
    {"vendor", [](Device& d, const RawEntry& e) { d.vendor = number(e, 0xffff); }},
    {"device", [](Device& d, const RawEntry& e) { d.device = number(e, 0xffff); }},
    {"subsystem_vendor", [](Device& d, const RawEntry& e) { d.subsystemVendor = number(e, 0xffff); d.subsystemVendorSet = true; }},
    {"subsystem_device", [](Device& d, const RawEntry& e) { d.subsystemDevice = number(e, 0xffff); }},
    {"class", [](Device& d, const RawEntry& e) { d.classCode = number(e, 0xffffff); }},
    {"revision", [](Device& d, const RawEntry& e) { d.revision = number(e, 0xff); }},
    {"driver", [](Device& d, const RawEntry& e) { d.driver = text(e, true); }},
    {"driver_version", [](Device& d, const RawEntry& e) { d.driverVersion = text(e, true); }},
    {"hwmon_dir", [](Device& d, const RawEntry& e) { d.hwmonDir = name(e, e.value); }},
    {"cfg_dir", [](Device& d, const RawEntry& e) { d.cfgDir = name(e, e.value); }},
    {"vf_index", [](Device& d, const RawEntry& e) { d.vfIndex = static_cast<int>(number(e, 255)); }},
    {"drm_card", [](Device& d, const RawEntry& e) { d.drmCard = name(e, e.value); }},
    {"physfn", [](Device& d, const RawEntry& e) {
         // Parsed into a scratch device to get the normal form: "3:00.0" is stored as
         // "0000:03:00.0" and so compares equal to the bdf of the described function.
         Device pf;
         if (!parseBdf(e.value, pf))
             fail(e.origin, "bad physfn bus id '" + e.value + "'");
         d.physfn = pf.bdf;
     }},
    {"config.caps", [](Device& d, const RawEntry& e) {
         static constexpr std::pair<std::string_view, CapsLayout> kLayouts[] = {
             {"pcie", CapsLayout::Pcie}, {"nopcie", CapsLayout::NoPcie},
             {"loop", CapsLayout::Loop}, {"none", CapsLayout::None}};
         auto it = std::find_if(std::begin(kLayouts), std::end(kLayouts), [&](auto& l) { return l.first == e.value; });
         if (it == std::end(kLayouts))
             fail(e.origin, "config.caps is pcie, nopcie, loop or none");
         d.caps = it->second;
     }},
    {"config.port_type", [](Device& d, const RawEntry& e) { d.portType = number(e, 15); }},
};

// "1920x1080" or "1920x1080@60" -> width, height, refresh.
bool parseSize(std::string_view s, unsigned &w, unsigned &h, unsigned *refresh)
{
    // sscanf needs a terminated string, which a view does not promise. The outputs may be changed
    // even when the result is false, so callers must not use them then.
    std::string t(s);
    unsigned r = 0;
    int n = 0;
    // %n stores how many characters were read, and comparing it with the length rejects trailing
    // text. With a null refresh the "@60" form fails, because the second pattern stops at the "@".
    if (refresh && std::sscanf(t.c_str(), "%ux%u@%u%n", &w, &h, &r, &n) == 3 && n == static_cast<int>(t.size())) {
        *refresh = r;
        return w && h && w <= 16384 && h <= 16384 && r;
    }
    // Without "@" the caller's refresh value is left as it was, so its default holds.
    n = 0;
    return std::sscanf(t.c_str(), "%ux%u%n", &w, &h, &n) == 2 && n == static_cast<int>(t.size()) && w && h &&
           w <= 16384 && h <= 16384;
}

std::vector<std::string> words(std::string_view v)
{
    std::vector<std::string> out;
    std::istringstream in{std::string(v)};
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// kms.fb.NAME = WxH [linear|tiled] [XR24|AR24] [pattern|solid:0xAARRGGBB|ppm:FILE]
void applyFramebuffer(Device &dev, const RawEntry &e, std::string_view fbName)
{
    // Words after the size may come in any order, and for a repeated kind the last one wins.
    DrmFramebuffer fb;
    fb.name = name(e, fbName);
    fb.origin = e.origin;
    auto w = words(e.value);
    if (w.empty() || !parseSize(w[0], fb.width, fb.height, nullptr))
        fail(e.origin, "kms.fb needs WIDTHxHEIGHT first");
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "linear" || w[i] == "tiled")
            fb.tiled = w[i] == "tiled";
        else if (w[i] == "XR24" || w[i] == "AR24")
            fb.format = w[i];
        else if (w[i] == "pattern" || w[i].starts_with("solid:"))
            fb.source = w[i];
        else if (w[i].starts_with("ppm:")) {
            std::filesystem::path p(w[i].substr(4));
            if (p.is_relative()) {
                // Relative to the description file.
                std::string file = e.origin.substr(0, e.origin.rfind(':'));
                // An origin of "boards/a.board:12" loses ":12", so "ppm:img/x.ppm" resolves to
                // "boards/img/x.ppm" whatever the working directory is.
                p = std::filesystem::path(file).parent_path() / p;
            }
            fb.source = "ppm:" + std::filesystem::absolute(p).lexically_normal().string();
        } else
            fail(e.origin, "unknown framebuffer word '" + w[i] + "'");
    }
    // Framebuffers are appended and not replaced, so a device cannot redefine one that came from
    // its template.
    for (const auto &other : dev.drm.framebuffers)
        if (other.name == fb.name)
            fail(e.origin, "framebuffer '" + fb.name + "' is already described");
    dev.drm.framebuffers.push_back(std::move(fb));
}

// kms.output.CONNECTOR = FB [X,Y] [WxH@R]
void applyOutput(Device &dev, const RawEntry &e, std::string_view connector)
{
    DrmOutput out;
    out.connector = name(e, connector);
    out.origin = e.origin;
    auto w = words(e.value);
    if (w.empty())
        fail(e.origin, "kms.output needs a framebuffer name");
    // The name is only stored. checkDrm looks it up after the last entry, so outputs may precede
    // their framebuffers and connectors.
    out.fb = w[0];
    for (size_t i = 1; i < w.size(); ++i) {
        int n = 0, x = 0, y = 0;
        // For "1280x720@60" the pattern reads 1280, stops at the missing comma and returns 1, so
        // the word falls through to parseSize. A negative position falls through too and is
        // rejected there.
        if (std::sscanf(w[i].c_str(), "%d,%d%n", &x, &y, &n) == 2 && n == static_cast<int>(w[i].size()) && x >= 0 &&
            y >= 0) {
            out.x = x;
            out.y = y;
            continue;
        }
        if (!parseSize(w[i], out.width, out.height, &out.refresh))
            fail(e.origin, "kms.output takes X,Y and WIDTHxHEIGHT@REFRESH, not '" + w[i] + "'");
    }
    dev.drm.outputs.push_back(std::move(out));
}

// kms.plane.NAME = overlay|cursor|untyped CONNECTOR [FB]
void applyPlane(Device &dev, const RawEntry &e, std::string_view planeName)
{
    DrmPlane plane;
    plane.name = name(e, planeName);
    plane.origin = e.origin;
    auto w = words(e.value);
    if (w.size() < 2 || w.size() > 3 || (w[0] != "overlay" && w[0] != "cursor" && w[0] != "untyped"))
        fail(e.origin, "kms.plane takes overlay|cursor|untyped, a connector and a framebuffer");
    plane.type = w[0];
    plane.connector = w[1];
    // Without a third word the framebuffer name stays empty, and checkDrm skips its lookup.
    if (w.size() == 3)
        plane.fb = w[2];
    dev.drm.planes.push_back(std::move(plane));
}

// Returns false for keys that are not its own, so applyDeviceEntry goes on with its other
// handlers. A bad value under a known key throws instead.
bool applyDrmEntry(Device &dev, const RawEntry &e)
{
    std::string_view key = e.key;
    if (key == "drm_render")
        dev.drm.render = name(e, e.value);
    else if (key == "drm.caps")
        dev.drm.caps = e.value;
    else if (key == "drm.vblank_us")
        dev.drm.vblankUs = number(e, 10000000);
    else if (key == "kms.crtcs")
        dev.drm.crtcs = number(e, 32);
    else if (key.starts_with("kms.fb."))
        applyFramebuffer(dev, e, key.substr(7));
    else if (key.starts_with("kms.output."))
        applyOutput(dev, e, key.substr(11));
    else if (key.starts_with("kms.plane."))
        applyPlane(dev, e, key.substr(10));
    else if (key.starts_with("kms.modes.")) {
        for (const auto &m : words(e.value)) {
            // Scratch values: the words are checked here, but the original text is what gets
            // stored. A word without "@" passes too.
            unsigned w, h, r = 60;
            if (!parseSize(m, w, h, &r))
                fail(e.origin, "kms.modes takes WIDTHxHEIGHT@REFRESH words");
        }
        dev.drm.modes[name(e, key.substr(10))] = e.value;
    } else
        return false;
    return true;
}

void applyDeviceEntry(Device& dev, const RawEntry& e)
{
    // The exact keys and the more specific prefixes are tried first; applyDeviceAttr comes last
    // and also handles keys with a modifier such as "mode cfg.x".
    if (applyDrmEntry(dev, e))
        return;
    for (const auto& k : kDeviceKeys) {
        if (k.key == e.key) {
            k.set(dev, e);
            return;
        }
    }
    if (e.key.starts_with("connector.")) {
        dev.connectors.emplace_back(name(e, std::string_view(e.key).substr(10)), text(e));
        return;
    }
    if (e.key.starts_with("config.poke.")) {
        // The offset is part of the key, so it is wrapped as an entry to reuse number() and its
        // error text. "config.poke.0x10 = 0x40 0" puts two bytes at offset 16.
        RawEntry off{e.key, e.key.substr(12), e.origin};
        unsigned offset = number(off, 255);
        std::string bytes;
        std::istringstream in(e.value);
        for (std::string b; in >> b;)
            bytes.push_back(static_cast<char>(number(RawEntry{e.key, b, e.origin}, 255)));
        // One byte at offset 255 just fits; two bytes there would reach 257 and are refused.
        if (bytes.empty() || offset + bytes.size() > 256)
            fail(e.origin, "config.poke needs bytes that fit in 256");
        dev.configPokes.emplace_back(offset, bytes);
        return;
    }
    if (!applyDeviceAttr(dev, e))
        fail(e.origin, "unknown device key '" + e.key + "'");
}

void applySystemEntry(System& sys, const RawEntry& e)
{
    auto [modifier, key] = splitModifier(e.key);
    // For keys that may name nested paths. The etc, proc, dev and module keys go through name()
    // instead and allow one component.
    auto path = [&](std::string_view prefix) {
        std::string p(key.substr(prefix.size()));
        if (!validRelPath(p))
            fail(e.origin, "bad path in '" + e.key + "'");
        return p;
    };
    if (key.starts_with("file.")) {
        applyAttr(sys.files[path("file.")], modifier, e);
        return;
    }
    // file.<path> was handled above, so a modifier on any other system key is an error and is not
    // silently dropped.
    if (!modifier.empty())
        fail(e.origin, "modifiers apply to file.<path> keys only");
    if (key.starts_with("module."))
        sys.modules[name(e, key.substr(7))] = e.value;
    else if (key.starts_with("dir."))
        sys.dirs.push_back(path("dir."));
    else if (key.starts_with("link."))
        sys.links[path("link.")] = text(e);
    else if (key.starts_with("etc."))
        sys.etcFiles[name(e, key.substr(4))] = content(e);
    else if (key.starts_with("proc."))
        sys.procFiles[name(e, key.substr(5))] = content(e);
    else if (key.starts_with("dev."))
        sys.devFiles[name(e, key.substr(4))] = content(e);
    else if (key.starts_with("usrlib.")) {
        if (e.value.empty() || e.value.front() != '/')
            fail(e.origin, "'" + e.key + "' needs the absolute path of a host file");
        // The value is the path of a file on the host and is stored without opening it.
        sys.usrLibFiles[path("usrlib.")] = e.value;
    } else if (key == "mdev_bus")
        sys.mdevBus = e.value == "on" || e.value == "1" || e.value == "yes";
    else if (key == "tracefs")
        sys.tracefs = e.value == "on" || e.value == "1" || e.value == "yes";
    else
        fail(e.origin, "unknown system key '" + e.key + "'");
}

// The exact keys come first; what remains must be an hwmon. or attr. attribute of the instance.
void applyMdevEntry(MdevInstance &m, const RawEntry &e)
{
    if (e.key == "parent") {
        Device vf;
        if (!parseBdf(e.value, vf))
            fail(e.origin, "bad parent bus id '" + e.value + "'");
        m.parent = vf.bdf;
        return;
    }
    if (e.key == "type") {
        m.type = name(e, e.value);
        return;
    }
    if (e.key == "busy") {
        m.busy = e.value == "yes" || e.value == "1" || e.value == "on";
        return;
    }
    auto [modifier, key] = splitModifier(e.key);
    for (const auto &p : kAttrPrefixes) {
        // Skipping these two prefixes makes cfg. and mdev. keys end in the unknown key error
        // below.
        if (p.mdev || p.area == Area::Cfg || !key.starts_with(p.prefix))
            continue;
        const std::string path(key.substr(p.prefix.size()));
        if (!validRelPath(path))
            fail(e.origin, "bad attribute path in '" + e.key + "'");
        applyAttr(m.attrs[{p.area, path}], modifier, e);
        return;
    }
    fail(e.origin, "unknown mdev key '" + e.key + "'");
}

// Outputs name described framebuffers and connectors, and need a card.
void checkDrm(const Device &dev)
{
    // Runs once the section is complete, so the order of its lines does not matter.
    for (const auto &out : dev.drm.outputs) {
        auto fb = std::find_if(dev.drm.framebuffers.begin(), dev.drm.framebuffers.end(),
                               [&](const DrmFramebuffer &f) { return f.name == out.fb; });
        if (fb == dev.drm.framebuffers.end())
            fail(out.origin, "unknown framebuffer '" + out.fb + "'");
        auto conn = std::find_if(dev.connectors.begin(), dev.connectors.end(),
                                 [&](const auto &c) { return c.first == out.connector; });
        if (conn == dev.connectors.end())
            fail(out.origin, "unknown connector '" + out.connector + "'");
        // A zero size means the framebuffer's own. With a 1920x1080 framebuffer, 1280x720 at
        // 640,360 ends exactly at the edge and passes, while x = 641 would reach 1921 and fail.
        unsigned w = out.width ? out.width : fb->width, h = out.height ? out.height : fb->height;
        if (out.x + w > fb->width || out.y + h > fb->height)
            fail(out.origin, "the output leaves its framebuffer");
    }
    for (const auto &plane : dev.drm.planes) {
        if (std::none_of(dev.drm.outputs.begin(), dev.drm.outputs.end(),
                         [&](const DrmOutput &o) { return o.connector == plane.connector; }))
            fail(plane.origin, "kms.plane needs a lit output on '" + plane.connector + "'");
        if (!plane.fb.empty() && std::none_of(dev.drm.framebuffers.begin(), dev.drm.framebuffers.end(),
                                              [&](const DrmFramebuffer &f) { return f.name == plane.fb; }))
            fail(plane.origin, "unknown framebuffer '" + plane.fb + "'");
    }
    if ((!dev.drm.outputs.empty() || !dev.drm.framebuffers.empty()) && dev.drmCard.empty())
        fail(dev.origin, "kms keys need drm_card");
    // A count of 0 skips this check; an explicit count needs at least one per output.
    if (dev.drm.crtcs && dev.drm.crtcs < dev.drm.outputs.size())
        fail(dev.origin, "kms.crtcs is less than the outputs");
}

// A section as read, before interpretation. An empty kind means that no header has been seen yet,
// and origin is the header's line.
struct Section {
    std::string kind, arg, origin;
    std::vector<RawEntry> entries;
};

// Template entries are placed ahead of the section's own, wherever the "from" line stands. With
// revision 1 in the template and 2 in the device, the list holds 1 and then 2, and the later
// assignment wins. Copied entries keep their origin, so errors point at the template's line.
std::vector<RawEntry> expand(const Description& desc, const Section& s)
{
    std::vector<RawEntry> out;
    for (const auto& e : s.entries) {
        if (e.key != "from")
            continue;
        auto it = desc.templates.find(e.value);
        if (it == desc.templates.end())
            fail(e.origin, "unknown template '" + e.value + "'");
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    for (const auto& e : s.entries)
        if (e.key != "from")
            out.push_back(e);
    return out;
}

void finishSection(Description& desc, const Section& s)
{
    if (s.kind.empty())
        return;
    if (s.kind == "template") {
        if (s.arg.empty())
            fail(s.origin, "a template needs a name");
        // Stored already expanded, so a template built on another needs no recursion later. It
        // sees just the templates finished before it, which rules out endless inclusion. A
        // repeated name replaces the earlier template.
        desc.templates[s.arg] = expand(desc, s);
    } else if (s.kind == "system") {
        // Entries are used unexpanded, so "from" is an unknown key here. Several [system] sections
        // add to the same System.
        for (const auto& e : s.entries)
            applySystemEntry(desc.system, e);
    } else if (s.kind == "device") {
        Device dev;
        if (!parseBdf(s.arg, dev))
            fail(s.origin, "bad bus id '" + s.arg + "'");
        // Set before the entries so that a vendor key can override it.
        dev.vendor = QZ_PCI_VENDOR_ID;
        dev.origin = s.origin;
        for (const auto& e : expand(desc, s))
            applyDeviceEntry(dev, e);
        // Has to wait for the last entry, since the vendor may change until then.
        if (!dev.subsystemVendorSet)
            dev.subsystemVendor = dev.vendor;
        checkDrm(dev);
        // Both ids are in normal form, so "3:00.0" and "0000:03:00.0" count as the same device.
        for (const auto& other : desc.devices)
            if (other.bdf == dev.bdf)
                fail(s.origin, "device " + dev.bdf + " is already described at " + other.origin);
        desc.devices.push_back(std::move(dev));
    } else if (s.kind == "mdev") {
        MdevInstance m;
        m.uuid = s.arg;
        m.origin = s.origin;
        for (const auto &e : expand(desc, s))
            applyMdevEntry(m, e);
        // Only presence is checked here. Whether the parent is described is settled when the tree
        // is built, so it may appear in a later section.
        if (m.parent.empty() || m.type.empty())
            fail(s.origin, "an mdev needs a parent and a type");
        desc.mdevs.push_back(std::move(m));
    } else {
        fail(s.origin, "unknown section [" + s.kind + "]");
    }
}

} // namespace

// Accepts hex ids with or without a domain and leaves dev untouched on failure. "3:00.0" becomes
// "0000:03:00.0" with domain 0.
bool parseBdf(std::string_view text, Device& dev)
{
    std::string s(text);
    unsigned d = 0, b = 0, sl = 0, f = 0;
    int n = 0;
    if (std::sscanf(s.c_str(), "%x:%x:%x.%x%n", &d, &b, &sl, &f, &n) != 4 || n != static_cast<int>(s.size())) {
        // The first pattern may have stored the bus number in d before it failed, so the domain is
        // reset for the short form.
        d = 0;
        if (std::sscanf(s.c_str(), "%x:%x.%x%n", &b, &sl, &f, &n) != 3 || n != static_cast<int>(s.size()))
            return false;
    }
    // PCI gives a slot 5 bits and a function 3. The limits also keep the text below at 12
    // characters, within buf.
    if (d > 0xffff || b > 0xff || sl > 0x1f || f > 7)
        return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", d, b, sl, f);
    dev.bdf = buf;
    dev.domain = d;
    dev.bus = b;
    dev.slot = sl;
    dev.function = f;
    return true;
}

// The result is relative to the device's directory; plain PCI attributes lie directly in it.
std::string deviceAttrPath(const Device& dev, Area area, const std::string& name)
{
    switch (area) {
    case Area::Hwmon: return dev.hwmonDir + "/" + name;
    case Area::Cfg: return dev.cfgDir + "/" + name;
    case Area::Pci: break;
    }
    return name;
}

// Adds to what into already holds. If an error is thrown, sections finished before it remain
// there.
void parseDescription(std::string_view text, std::string_view origin, Description& into)
{
    Section current;
    int lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank and comment lines are skipped, so reported numbers match the file.
        ++lineNo;
        std::string where = std::string(origin) + ":" + std::to_string(lineNo);
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // A comment must start its line; text after the closing bracket makes the header count
            // as unterminated.
            if (line.back() != ']')
                fail(where, "unterminated section header");
            // The previous section is interpreted before current is replaced, which keeps
            // templates available to the sections that follow them.
            finishSection(into, current);
            std::string_view head = trim(line.substr(1, line.size() - 2));
            size_t sp = head.find_first_of(" \t");
            current = Section{std::string(head.substr(0, sp)),
                              sp == std::string_view::npos ? std::string() : std::string(trim(head.substr(sp))), where, {}};
            continue;
        }
        // Splits at the first "=", so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail(where, "expected 'key = value'");
        if (current.kind.empty())
            fail(where, "key outside a section");
        current.entries.push_back({std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))), where});
    }
    // No header follows the last section, so it is finished here. With no section at all this does
    // nothing.
    finishSection(into, current);
}

Description loadDescriptions(const std::vector<std::string>& paths)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            for (const auto& ent : fs::directory_iterator(p, ec))
                if (ent.path().extension() == ".board")
                    found.push_back(ent.path());
            // Directory iteration has no defined order. Sorting fixes it, so a template file has
            // to sort before the files that use it.
            std::sort(found.begin(), found.end());
            // A directory that cannot be read also ends here, because the iterator takes an error
            // code and then yields no entries.
            if (found.empty())
                throw DescriptionError(p + ": no .board files");
            files.insert(files.end(), found.begin(), found.end());
        } else {
            // A path named directly is taken whatever its extension; a missing file is reported
            // when it is opened.
            files.emplace_back(p);
        }
    }
    Description desc;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in)
            throw DescriptionError(f.string() + ": cannot open");
        std::ostringstream buf;
        buf << in.rdbuf();
        parseDescription(buf.str(), f.string(), desc);
    }
    return desc;
}

} // namespace qzsim
