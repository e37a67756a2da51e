// Injected failures of one attribute, kept in a hidden sidecar "<attr>.@fail" of the backing tree
// as failure rules (fault_rules.h) on the operations open, read and write.
#pragma once

#include "fault_rules.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim {

inline constexpr std::string_view kFailSuffix = ".@fail";
// Any name containing this marker is hidden from lookups and listings.
inline constexpr std::string_view kHiddenMarker = ".@";

// RESULT of a sidecar rule: an errno, or for write "short=N" (write() reports N bytes and stores
// nothing), decoded as -1 - N.
std::optional<std::vector<FaultRule>> parseAttrFaults(std::string_view text, std::string *error = nullptr);
inline bool isShortWrite(const FaultRule &r)
{
    return r.value < 0;
}
inline size_t shortWriteBytes(const FaultRule &r)
{
    return static_cast<size_t>(-1 - r.value);
}

// What a test injects into one attribute; each field given is one rule, each with `times`.
struct Failure {
    int openErr = 0;     // open() fails with this errno
    int readErr = 0;     // read() fails with this errno
    int writeErr = 0;    // write() fails with this errno (nothing stored)
    int shortWrite = -1; // >= 0: write() reports this many bytes and stores nothing
    int times = -1;      // < 0: every call; else the number of failures of each rule

    bool empty() const { return !openErr && !readErr && !writeErr && shortWrite < 0; }
};

// The sidecar text: "read:EIO", {.shortWrite = 1, .times = 1} "write:short=1:1".
std::string formatFailure(const Failure &f);

} // namespace qzsim
