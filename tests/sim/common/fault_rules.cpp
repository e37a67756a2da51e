#include "fault_rules.h"

#include "errno_names.h"

#include <charconv>

namespace qzsim {
namespace {

template <typename T>
bool decimal(std::string_view s, T &out)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

std::optional<FaultRule> parseRule(std::string_view text, const FaultDecoder &decode)
{
    FaultRule r;
    if (size_t at = text.find('@'); at != std::string_view::npos) {
        uint64_t k = 0;
        if (!decimal(text.substr(at + 1), k) || k == 0)
            return std::nullopt;
        r.skip = k - 1;
        text = text.substr(0, at);
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    r.op = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (size_t second = rest.find(':'); second != std::string_view::npos) {
        if (!decimal(rest.substr(second + 1), r.times) || r.times < 0)
            return std::nullopt;
        rest = rest.substr(0, second);
    }
    if (rest.empty())
        return std::nullopt;
    r.result = rest;
    auto value = decode(r.op, r.result);
    if (!value)
        return std::nullopt;
    r.value = *value;
    return r;
}

} // namespace

bool FaultRule::take()
{
    if (skip > 0) {
        --skip;
        return false;
    }
    if (times == 0)
        return false;
    if (times > 0)
        --times;
    return true;
}

std::optional<std::vector<FaultRule>> parseFaultRules(std::string_view text, const FaultDecoder &decode,
                                                      std::string *error)
{
    std::vector<FaultRule> rules;
    constexpr std::string_view kSeparators = " \t\r\n,";
    size_t pos = 0;
    while ((pos = text.find_first_not_of(kSeparators, pos)) != std::string_view::npos) {
        size_t end = text.find_first_of(kSeparators, pos);
        std::string_view token = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end;
        auto rule = parseRule(token, decode);
        if (!rule) {
            if (error)
                *error = "bad failure rule '" + std::string(token) + "' (OP:RESULT[:N][@K])";
            return std::nullopt;
        }
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::string formatFaultRule(const FaultRule &r)
{
    std::string out = r.op + ":" + r.result;
    if (r.times >= 0)
        out += ":" + std::to_string(r.times);
    if (r.skip > 0)
        out += "@" + std::to_string(r.skip + 1);
    return out;
}

std::string formatFaultRules(const std::vector<FaultRule> &rules)
{
    std::string out;
    for (const FaultRule &r : rules)
        if (!r.spent())
            out += formatFaultRule(r) + "\n";
    return out;
}

FaultRule *takeFault(std::vector<FaultRule> &rules, std::string_view op)
{
    FaultRule *hit = nullptr;
    for (FaultRule &r : rules)
        if (r.op == op && r.take() && !hit)
            hit = &r;
    return hit;
}

std::optional<long> errnoResult(std::string_view result)
{
    auto e = errnoFromName(result);
    if (!e || *e >= 4096)
        return std::nullopt;
    return *e;
}

} // namespace qzsim
