// The one grammar of injected failures (sysfs sidecars, the DRM device, the VA driver):
//
//   OP:RESULT[:N][@K]      rules separated by whitespace or commas
//
// Calls K, K+1, ... K+N-1 of OP (counted from 1 since the rule was set; K defaults to 1) fail
// with RESULT; without N every call from the K-th on fails. RESULT is what the layer gives
// back (an errno, a VA status, a byte count), decoded by the layer. README.md has the table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim {

struct FaultRule {
    std::string op;
    std::string result; // as written
    long value = 0;     // the result as the layer decoded it
    long times = -1;    // failures left; < 0: every call
    uint64_t skip = 0;  // calls that still pass before the first failure (K - 1)

    // Counts one call of this rule's operation; true when that call fails.
    bool take();
    bool spent() const { return times == 0; }
};

// Decodes RESULT for OP; nullopt refuses the rule (unknown operation or result).
using FaultDecoder = std::function<std::optional<long>(std::string_view op, std::string_view result)>;

std::optional<std::vector<FaultRule>> parseFaultRules(std::string_view text, const FaultDecoder &decode,
                                                      std::string *error = nullptr);
// The rules as text again (their counts as they stand now; spent rules left out), one per line.
std::string formatFaultRules(const std::vector<FaultRule> &rules);
std::string formatFaultRule(const FaultRule &rule);

// Counts one call of `op` on every rule for it; the first rule that fails the call, or null.
FaultRule *takeFault(std::vector<FaultRule> &rules, std::string_view op);

// RESULT as an errno: a name ("EIO") or a number from 1 to 4095.
std::optional<long> errnoResult(std::string_view result);

} // namespace qzsim
