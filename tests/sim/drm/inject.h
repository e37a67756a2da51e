// Injected behaviour of the simulated DRM device, from QZSIM_DRM_INJECT and the control file
// $QZSIM_STATE/drm/control (same tokens; the file's tokens win and restart their counts whenever
// the file changes). Grammar in ../README.md.
#pragma once

#include "fault_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzsim::drm {

struct Layer {
    std::vector<FaultRule> fails; // "fail=RULE[,RULE...]", RESULT an errno
    std::optional<std::vector<std::pair<uint64_t, uint64_t>>> reserved;
    std::optional<std::vector<std::pair<uint32_t, uint32_t>>> caps;
    std::optional<uint64_t> delayMs; // UINT64_MAX: never completes
    std::optional<int> poison;
    std::optional<uint32_t> metaLength;
    std::optional<unsigned> vblankUs, vblankTimeoutMs;
    std::optional<bool> fbHandles;
    std::optional<std::pair<std::string, std::string>> desktop; // framebuffer name, XWD file
    std::optional<bool> vblankStep;                             // vertical blanks only when stepped
};

// Parses tokens into a layer; returns false (with a message) for a bad token.
bool parseInjections(std::string_view text, Layer &out, std::string &error);
// "3:1 7:2" -> pairs; false for a bad list.
bool parseCaps(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>> &out);

class Injections {
public:
    void init(const std::string &controlPath); // reads QZSIM_DRM_INJECT once
    void refresh();                            // re-reads the control file when it changed
    // Counts one call of operation `op` in both layers; the errno it fails with, or 0 (the
    // control file's rules first).
    int take(const std::string &op);
    template <typename T>
    std::optional<T> get(std::optional<T> Layer::*field) const
    {
        return (control_.*field) ? control_.*field : env_.*field;
    }

private:
    Layer env_, control_;
    std::string path_;
    struct stat_key {
        uint64_t ino = 0, size = 0;
        int64_t mtime = 0;
        bool operator==(const stat_key &) const = default;
    } seen_;
};

} // namespace qzsim::drm
