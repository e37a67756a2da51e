// Kernel reactions to stores: a table of attribute patterns and the hook that validates or acts.
#pragma once

#include <string>
#include <string_view>

namespace qzsim {

struct HookContext {
    int rootFd;               // backing tree root
    std::string_view relPath; // attribute path below the root, e.g. "devices/.../krt410d_cfg/codec_sched_policy"
};

// text: the written bytes up to the first NUL, without one trailing newline.
// Returns 0 to accept (stored holds the new file content, preset to text + "\n") or an errno to refuse.
// A hook that consumes the store (the attribute acts, or is gone) clears stored: nothing is written.
using StoreHook = int (*)(const HookContext& ctx, std::string_view text, std::string& stored);

struct HookEntry {
    std::string_view pattern;  // fnmatch() pattern on relPath; '*' also matches '/'
    StoreHook hook;
};

// The first matching hook, or nullptr for a plain store.
StoreHook findHook(std::string_view relPath);

} // namespace qzsim
