/*
 * Finds the hook that handles a store to an attribute, and holds the two scheduling hooks itself.
 * findHook compares the path with the rows of kHooks from top to bottom and the first match
 * decides; a path without a match gets nullptr. The scheduling hooks parse the text, check the
 * range and store the number in plain decimal form, while the mdev rows lead to hooks that act on
 * the tree.
 */
#include "hooks.h"

#include "mdev.h"

#include <fnmatch.h>

#include <cerrno>
#include <charconv>
#include <climits>

namespace qzsim {
namespace {

// The kernel's decimal parsers: optional sign, digits, nothing else.
bool parseDecimal(std::string_view text, long long& out, bool allowSign)
{
    // std::from_chars takes a minus sign but no plus, so the plus is dropped here.
    if (allowSign && !text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || (!allowSign && text.front() == '-'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

int schedPolicy(const HookContext&, std::string_view text, std::string& stored)
{
    long long v = 0;
    if (!parseDecimal(text, v, false) || v < 0 || v > 2)
        return EINVAL;
    stored = std::to_string(v) + "\n";
    return 0;
}

int schedTime(const HookContext&, std::string_view text, std::string& stored)
{
    long long v = 0;
    if (!parseDecimal(text, v, true) || v < INT_MIN || v > INT_MAX)
        return EINVAL;
    // Storing the parsed value normalises the text: "+05" becomes "5".
    stored = std::to_string(v) + "\n";
    return 0;
}

constexpr HookEntry kHooks[] = {
    {"*/krt410d_cfg/codec_sched_policy", schedPolicy},
    {"*/krt410_cfg/codec_sched_policy", schedPolicy},
    {"*/krt410d_cfg/codec_sched_time", schedTime},
    {"*/krt410_cfg/codec_sched_time", schedTime},
    // the mediated-device framework and the virtualisation driver's per-instance attributes
    // (directories that are not UUIDs keep plain stores)
    {"devices/*/mdev_supported_types/*/create", mdev::createHook},
    {"devices/*/*-*-*-*-*/remove", mdev::removeHook},
    {"devices/*/*-*-*-*-*/krt410d_hwmon/reset", mdev::resetHook},
    {"devices/*/*-*-*-*-*/krt410d_hwmon/heads", mdev::headsHook},
};

} // namespace

StoreHook findHook(std::string_view relPath)
{
    std::string path(relPath);
    for (const auto& h : kHooks)
        if (::fnmatch(std::string(h.pattern).c_str(), path.c_str(), 0) == 0)
            return h.hook;
    return nullptr;
}

} // namespace qzsim
