/*
 * Turns the rule text into a list and decides, call by call, which status a named call must
 * return. Injector::parse fills rules_ in text order and has to run before the calls that are to
 * be counted; Injector::check then advances a per-name counter and compares it with the rules. One
 * status table serves both directions: parseStatus reads names from it for the rules, and
 * statusName gives names back for output.
 */
#include "inject.h"

#include <cstdlib>

namespace qzsim::va {
namespace {

struct StatusName {
    VAStatus status;
    const char *name;
};

// Names must match exactly, prefix left off. An entry added here becomes usable in rules and
// readable in the trace at once.
constexpr StatusName kStatuses[] = {
    {VA_STATUS_SUCCESS, "SUCCESS"},
    {VA_STATUS_ERROR_OPERATION_FAILED, "ERROR_OPERATION_FAILED"},
    {VA_STATUS_ERROR_ALLOCATION_FAILED, "ERROR_ALLOCATION_FAILED"},
    {VA_STATUS_ERROR_INVALID_DISPLAY, "ERROR_INVALID_DISPLAY"},
    {VA_STATUS_ERROR_INVALID_CONFIG, "ERROR_INVALID_CONFIG"},
    {VA_STATUS_ERROR_INVALID_CONTEXT, "ERROR_INVALID_CONTEXT"},
    {VA_STATUS_ERROR_INVALID_SURFACE, "ERROR_INVALID_SURFACE"},
    {VA_STATUS_ERROR_INVALID_BUFFER, "ERROR_INVALID_BUFFER"},
    {VA_STATUS_ERROR_INVALID_IMAGE, "ERROR_INVALID_IMAGE"},
    {VA_STATUS_ERROR_INVALID_SUBPICTURE, "ERROR_INVALID_SUBPICTURE"},
    {VA_STATUS_ERROR_ATTR_NOT_SUPPORTED, "ERROR_ATTR_NOT_SUPPORTED"},
    {VA_STATUS_ERROR_MAX_NUM_EXCEEDED, "ERROR_MAX_NUM_EXCEEDED"},
    {VA_STATUS_ERROR_UNSUPPORTED_PROFILE, "ERROR_UNSUPPORTED_PROFILE"},
    {VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT, "ERROR_UNSUPPORTED_ENTRYPOINT"},
    {VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT, "ERROR_UNSUPPORTED_RT_FORMAT"},
    {VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE, "ERROR_UNSUPPORTED_BUFFERTYPE"},
    {VA_STATUS_ERROR_SURFACE_BUSY, "ERROR_SURFACE_BUSY"},
    {VA_STATUS_ERROR_FLAG_NOT_SUPPORTED, "ERROR_FLAG_NOT_SUPPORTED"},
    {VA_STATUS_ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED, "ERROR_RESOLUTION_NOT_SUPPORTED"},
    {VA_STATUS_ERROR_UNIMPLEMENTED, "ERROR_UNIMPLEMENTED"},
    {VA_STATUS_ERROR_SURFACE_IN_DISPLAYING, "ERROR_SURFACE_IN_DISPLAYING"},
    {VA_STATUS_ERROR_INVALID_IMAGE_FORMAT, "ERROR_INVALID_IMAGE_FORMAT"},
    {VA_STATUS_ERROR_DECODING_ERROR, "ERROR_DECODING_ERROR"},
    {VA_STATUS_ERROR_ENCODING_ERROR, "ERROR_ENCODING_ERROR"},
    {VA_STATUS_ERROR_INVALID_VALUE, "ERROR_INVALID_VALUE"},
    {VA_STATUS_ERROR_UNSUPPORTED_FILTER, "ERROR_UNSUPPORTED_FILTER"},
    {VA_STATUS_ERROR_INVALID_FILTER_CHAIN, "ERROR_INVALID_FILTER_CHAIN"},
    {VA_STATUS_ERROR_HW_BUSY, "ERROR_HW_BUSY"},
    {VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE, "ERROR_UNSUPPORTED_MEMORY_TYPE"},
    {VA_STATUS_ERROR_NOT_ENOUGH_BUFFER, "ERROR_NOT_ENOUGH_BUFFER"},
    {VA_STATUS_ERROR_TIMEDOUT, "ERROR_TIMEDOUT"},
    {VAStatus(VA_STATUS_ERROR_UNKNOWN), "ERROR_UNKNOWN"},
};

bool parseStatus(std::string_view text, VAStatus &out)
{
    for (auto &s : kStatuses)
        if (text == s.name) {
            out = s.status;
            return true;
        }
    std::string t(text);
    char *end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x18" gives 24. The empty check
    // below is needed because strtoul on an empty string also stops at the terminator.
    unsigned long v = std::strtoul(t.c_str(), &end, 0);
    if (t.empty() || *end != '\0')
        return false;
    out = VAStatus(v);
    return true;
}

} // namespace

// A status given by number may be absent from the table and then prints as UNKNOWN_STATUS. The
// returned strings are literals, so callers need not free them.
const char *statusName(VAStatus s)
{
    for (auto &n : kStatuses)
        if (n.status == s)
            return n.name;
    return "UNKNOWN_STATUS";
}

// For "vaCreateBuffer:3,vaEndPicture:*=ERROR_ENCODING_ERROR" the first pass stores nth 3 with the
// default status, the second nth 0 with the encoding error. On failure the rules already read stay
// in rules_, and the driver entry discards the whole Driver.
bool Injector::parse(std::string_view rules, std::string &error)
{
    while (!rules.empty()) {
        size_t comma = rules.find(',');
        std::string_view rule = rules.substr(0, comma);
        rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
        // Doubled or trailing commas leave empty pieces, which are skipped. Spaces are not trimmed
        // and would become part of the name.
        if (rule.empty())
            continue;
        Rule r{{}, 0, VA_STATUS_ERROR_OPERATION_FAILED};
        // The status is cut off first, so the call number below is parsed without it.
        size_t eq = rule.find('=');
        if (eq != std::string_view::npos) {
            if (!parseStatus(rule.substr(eq + 1), r.status)) {
                error = "QZSIM_VA_FAIL: unknown status in '" + std::string(rule) + "'";
                return false;
            }
            rule = rule.substr(0, eq);
        }
        size_t colon = rule.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            error = "QZSIM_VA_FAIL: expected NAME:N in '" + std::string(rule) + "'";
            return false;
        }
        r.call = rule.substr(0, colon);
        std::string n(rule.substr(colon + 1));
        if (n != "*") {
            char *end = nullptr;
            unsigned long v = std::strtoul(n.c_str(), &end, 10);
            // Zero is refused because nth 0 is the stored form of "*".
            if (n.empty() || *end != '\0' || v == 0) {
                error = "QZSIM_VA_FAIL: call number must be 1 or more in '" + std::string(rule) + "'";
                return false;
            }
            r.nth = unsigned(v);
        }
        rules_.push_back(std::move(r));
    }
    return true;
}

VAStatus Injector::check(std::string_view call)
{
    if (rules_.empty())
        return VA_STATUS_SUCCESS;
    // The map's transparent comparator lets a string_view be looked up directly; a std::string is
    // built only for a name's first call.
    auto it = counts_.find(call);
    if (it == counts_.end())
        it = counts_.emplace(std::string(call), 0).first;
    // Counted before matching, so a call that is made to fail still uses up its number. With nth
    // 3, calls 1 and 2 pass, 3 fails and 4 passes again.
    unsigned n = ++it->second;
    // The first matching rule in text order wins, so a "*" rule hides later rules for the same
    // name.
    for (auto &r : rules_)
        if (r.call == call && (r.nth == 0 || r.nth == n))
            return r.status;
    return VA_STATUS_SUCCESS;
}

} // namespace qzsim::va
