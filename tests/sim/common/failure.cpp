#include "failure.h"

#include "errno_names.h"

#include <charconv>

namespace qzsim {

std::optional<std::vector<FaultRule>> parseAttrFaults(std::string_view text, std::string *error)
{
    constexpr std::string_view kShort = "short=";
    auto decode = [&](std::string_view op, std::string_view result) -> std::optional<long> {
        if (op == "write" && result.starts_with(kShort)) {
            result.remove_prefix(kShort.size());
            long n = 0;
            auto [end, ec] = std::from_chars(result.data(), result.data() + result.size(), n);
            if (result.empty() || ec != std::errc() || end != result.data() + result.size() || n < 0)
                return std::nullopt;
            return -1 - n;
        }
        if (op != "open" && op != "read" && op != "write")
            return std::nullopt;
        return errnoResult(result);
    };
    return parseFaultRules(text, decode, error);
}

std::string formatFailure(const Failure &f)
{
    std::string out;
    auto add = [&](std::string_view op, const std::string &result) {
        FaultRule r{std::string(op), result};
        r.times = f.times;
        out += formatFaultRule(r) + "\n";
    };
    if (f.openErr)
        add("open", errnoName(f.openErr));
    if (f.readErr)
        add("read", errnoName(f.readErr));
    if (f.writeErr)
        add("write", errnoName(f.writeErr));
    if (f.shortWrite >= 0)
        add("write", "short=" + std::to_string(f.shortWrite));
    return out;
}

} // namespace qzsim
