/*
 * Builds, counts and removes mediated-device instances as directories, links and files in the
 * backing tree. The hooks split the attribute path into virtual function, type or instance, and
 * the state of the instances is read back from the tree on each call instead of being kept in
 * memory. create notes the capacities, builds the instance and then refreshes what the types
 * offer; removeHook deletes the instance first and refreshes afterwards. On success both end in
 * updateAvailability, which compares the instance links it finds with the noted capacities.
 */
#include "mdev.h"

#include "fileio.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qzsim::mdev {
namespace {

constexpr std::string_view kTypesDir = "/mdev_supported_types/";
constexpr std::string_view kBusDevices = "bus/mdev/devices";
constexpr std::string_view kEngineAttrs[] = {"usage_3d", "usage_2d", "usage_enc", "usage_dec"};

std::string parentOf(std::string_view rel)
{
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string lastOf(std::string_view rel)
{
    return std::string(rel.substr(rel.rfind('/') + 1));
}

// A path that reaches the backing tree through the server's root descriptor.
std::string viaRoot(int rootFd, std::string_view rel)
{
    return "/proc/self/fd/" + std::to_string(rootFd) + "/" + std::string(rel);
}

bool isDir(int rootFd, const std::string &rel)
{
    struct stat st;
    return ::fstatat(rootFd, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool exists(int rootFd, const std::string &rel)
{
    struct stat st;
    return ::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The kernel's number parser for stores: optional base prefix, digits, nothing after.
std::optional<unsigned long> storeNumber(std::string_view text)
{
    // strtoul would skip blanks and accept a sign, so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    const std::string s(text);
    char *end = nullptr;
    errno = 0;
    // Base 0 reads the prefix: "0x10" is 16 and "010" is 8. Overflow is reported through errno,
    // which is why it is cleared first.
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

std::optional<unsigned long> numberAt(int rootFd, const std::string &rel)
{
    auto text = readFileAt(rootFd, rel);
    if (!text)
        return std::nullopt;
    while (!text->empty() && text->back() == '\n')
        text->pop_back();
    return storeNumber(*text);
}

// "key=value" inside a type description ("id=1, framebuffer=1024, ..., num_heads=1").
unsigned long descriptionField(const std::optional<std::string> &text, std::string_view key)
{
    if (!text)
        return 0;
    // The first match of key= is used and strtoul stops at the comma: "framebuffer=1024, ..."
    // gives 1024. A missing key gives 0, like a missing text.
    const size_t at = text->find(std::string(key) + "=");
    return at == std::string::npos ? 0 : std::strtoul(text->c_str() + at + key.size() + 1, nullptr, 10);
}

bool node(int rootFd, const std::string &rel, std::string_view content, mode_t mode)
{
    return writeFileAt(rootFd, rel, content, mode) && ::fchmodat(rootFd, rel.c_str(), mode, 0) == 0;
}

bool dirNode(int rootFd, const std::string &rel)
{
    return makeDirs(viaRoot(rootFd, rel));
}

// A link with the kernel's relative text from the link's directory to a path below the root.
bool linkNode(int rootFd, const std::string &rel, const std::string &targetRel)
{
    // One "../" for each directory level above the link: the parent path bus/mdev/devices has two
    // slashes, plus one more step, so the text starts with "../../../".
    std::string up;
    for (char c : parentOf(rel))
        if (c == '/')
            up += "../";
    if (!parentOf(rel).empty())
        up += "../";
    return ::symlinkat((up + targetRel).c_str(), rootFd, rel.c_str()) == 0;
}

std::vector<std::string> entries(int rootFd, const std::string &rel)
{
    std::vector<std::string> out;
    UniqueFd fd(::openat(rootFd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return out;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir)
        return out;
    fd.release();
    while (dirent *de = ::readdir(dir.get())) {
        std::string_view name = de->d_name;
        if (name != "." && name != "..")
            out.emplace_back(name);
    }
    return out;
}

// Type directory name of each instance below a virtual function.
std::map<std::string, unsigned long> instanceCounts(int rootFd, const std::string &vfRel, unsigned long &total)
{
    std::map<std::string, unsigned long> counts;
    total = 0;
    for (const auto &name : entries(rootFd, vfRel)) {
        if (!isUuid(name))
            continue;
        char target[512];
        const ssize_t n = ::readlinkat(rootFd, (vfRel + "/" + name + "/mdev_type").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // The last component of the link is the type name. Instances without a readable link were
        // skipped above and count neither for a type nor in total.
        ++counts[lastOf(target)];
        ++total;
    }
    return counts;
}

// Capacity of every type of the virtual function, noted the first time it is needed.
std::map<std::string, unsigned long> capacities(int rootFd, const std::string &vfRel,
                                                const std::map<std::string, unsigned long> &counts)
{
    std::map<std::string, unsigned long> caps;
    const std::string types = vfRel + std::string(kTypesDir);
    for (const auto &t : entries(rootFd, types)) {
        const std::string dir = types + t;
        if (!isDir(rootFd, dir))
            continue;
        auto cap = numberAt(rootFd, dir + "/" + std::string(kCapacity));
        if (!cap) {
            auto it = counts.find(t);
            // available_instances shows what is still free, so instances that already exist are
            // added back: 3 free and 1 present give a capacity of 4. The result goes to its own
            // file, which later calls read instead, since available_instances changes with each
            // refresh.
            cap = numberAt(rootFd, dir + "/available_instances").value_or(0) + (it == counts.end() ? 0 : it->second);
            node(rootFd, dir + "/" + std::string(kCapacity), std::to_string(*cap) + "\n", 0644);
        }
        caps[t] = *cap;
    }
    return caps;
}

bool buildInstance(int rootFd, const std::string &vfRel, const std::string &type, const std::string &id)
{
    const std::string inst = vfRel + "/" + id;
    const auto description = readFileAt(rootFd, vfRel + std::string(kTypesDir) + type + "/description");
    const std::string heads = std::to_string(descriptionField(description, "num_heads")) + "\n";
    // A shift by 20 multiplies by 1048576: framebuffer=1024 becomes 1073741824.
    const std::string fbTotal = std::to_string(descriptionField(description, "framebuffer") << 20) + "\n";
    // The virtualisation driver keeps every instance value in krt410d_hwmon, on a QZ5500 too.
    bool ok = dirNode(rootFd, inst + "/krt410d_hwmon") &&
              linkNode(rootFd, inst + "/mdev_type", vfRel + std::string(kTypesDir) + type) &&
              linkNode(rootFd, inst + "/subsystem", "bus/mdev") && node(rootFd, inst + "/remove", "", 0200);
    const std::string h = inst + "/krt410d_hwmon/";
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"alive", "0\n"},
                               {"drv_version", "0\n"},
                               {"fb_memory_total", fbTotal},
                               {"fb_memory_used", "0\n"}})
        ok = ok && node(rootFd, h + std::string(name), value, 0444);
    for (auto name : kEngineAttrs)
        ok = ok && node(rootFd, h + std::string(name), "0\n", 0444);
    ok = ok && node(rootFd, h + "reset", "", 0200) && node(rootFd, h + "heads", heads, 0644);
    // The bus link comes last, so an instance appears on the bus once its files are there. After a
    // failure the && chain creates nothing more, which leaves errno for create to read.
    ok = ok && dirNode(rootFd, std::string(kBusDevices)) && linkNode(rootFd, std::string(kBusDevices) + "/" + id, inst);
    return ok;
}

} // namespace

bool isUuid(std::string_view text)
{
    // The dashes follow groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18 and 23.
    static constexpr size_t kDashes[] = {8, 13, 18, 23};
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

int create(int rootFd, const std::string &vfRel, const std::string &type, std::string_view uuid)
{
    if (!isUuid(uuid))
        return EINVAL;
    // Lower case gives one name for each UUID, so the same UUID in capitals is found as a
    // duplicate below.
    std::string id(uuid);
    for (auto &c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string typeRel = vfRel + std::string(kTypesDir) + type;
    if (!isDir(rootFd, typeRel))
        return EINVAL;
    if (exists(rootFd, std::string(kBusDevices) + "/" + id) || exists(rootFd, vfRel + "/" + id))
        return EEXIST;
    if (numberAt(rootFd, typeRel + "/available_instances").value_or(0) == 0)
        return ENOSPC;
    unsigned long total = 0;
    // The capacities must be noted before the build. With 4 free and none present they come to 4;
    // afterwards the new instance would be added to the old 4 and give 5.
    capacities(rootFd, vfRel, instanceCounts(rootFd, vfRel, total));
    if (!buildInstance(rootFd, vfRel, type, id)) {
        // errno is saved before the clean-up calls can change it.
        const int err = errno ? errno : EIO;
        removeTree(viaRoot(rootFd, vfRel + "/" + id));
        ::unlinkat(rootFd, (std::string(kBusDevices) + "/" + id).c_str(), 0);
        return err;
    }
    updateAvailability(rootFd, vfRel);
    return 0;
}

void updateAvailability(int rootFd, const std::string &vfRel)
{
    unsigned long total = 0;
    const auto counts = instanceCounts(rootFd, vfRel, total);
    for (const auto &[type, cap] : capacities(rootFd, vfRel, counts)) {
        auto it = counts.find(type);
        const unsigned long mine = it == counts.end() ? 0 : it->second;
        // mine == total holds when there are no instances or all are of this type. With a capacity
        // of 4 and two instances of type A, A offers 2; type B has mine 0 against total 2 and
        // offers 0. The cap > mine test keeps the unsigned subtraction from wrapping.
        const unsigned long avail = mine == total && cap > mine ? cap - mine : 0;
        writeFileAt(rootFd, vfRel + std::string(kTypesDir) + type + "/available_instances",
                    std::to_string(avail) + "\n");
    }
}

int createHook(const HookContext &ctx, std::string_view text, std::string &stored)
{
    const std::string rel(ctx.relPath);
    const size_t at = rel.find(kTypesDir);
    if (at == std::string::npos)
        return EINVAL;
    stored.clear();
    // For devices/x/mdev_supported_types/T/create the type is T, and the part before kTypesDir,
    // devices/x, is the virtual function.
    const std::string type = lastOf(parentOf(rel));
    return create(ctx.rootFd, rel.substr(0, at), type, text);
}

int removeHook(const HookContext &ctx, std::string_view text, std::string &stored)
{
    // The table pattern asks just for four dashes, so other directories can get here too;
    // returning 0 with stored untouched makes it a plain store.
    if (!isUuid(lastOf(parentOf(ctx.relPath))))
        return 0;
    const auto v = storeNumber(text);
    if (!v)
        return EINVAL;
    stored.clear();
    if (*v == 0)
        return 0;
    const std::string inst = parentOf(ctx.relPath);
    if (exists(ctx.rootFd, inst + "/" + std::string(kBusyMarker)))
        return EBUSY;
    const std::string id = lastOf(inst);
    if (!removeTree(viaRoot(ctx.rootFd, inst)))
        return EIO;
    ::unlinkat(ctx.rootFd, (std::string(kBusDevices) + "/" + id).c_str(), 0);
    // This has to follow the removal, because instances are counted from the directories still
    // there.
    updateAvailability(ctx.rootFd, parentOf(inst));
    return 0;
}

int resetHook(const HookContext &ctx, std::string_view, std::string &stored)
{
    if (!isUuid(lastOf(parentOf(parentOf(ctx.relPath)))))
        return 0;
    // The written text is ignored: a store adds one whatever it holds, and a missing counter
    // starts from 0.
    const std::string counter = parentOf(ctx.relPath) + "/" + std::string(kResetCount);
    const unsigned long n = numberAt(ctx.rootFd, counter).value_or(0) + 1;
    stored.clear();
    return node(ctx.rootFd, counter, std::to_string(n) + "\n", 0644) ? 0 : EIO;
}

int headsHook(const HookContext &ctx, std::string_view text, std::string &stored)
{
    const std::string inst = parentOf(parentOf(ctx.relPath));
    if (!isUuid(lastOf(inst)))
        return 0;
    const unsigned long max = descriptionField(readFileAt(ctx.rootFd, inst + "/mdev_type/description"), "num_heads");
    const auto v = storeNumber(text);
    // A missing description gives max 0, so every number is refused.
    if (!v || *v == 0 || *v > max)
        return EINVAL;
    stored = std::to_string(*v) + "\n";
    return 0;
}

} // namespace qzsim::mdev
