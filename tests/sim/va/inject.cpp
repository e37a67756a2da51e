/*
 * Decides, call by call, which VA status the simulated driver must fail with, from a list of fault
 * rules. Injector::parse hands the rule text to parseFaultRules with parseStatus as the reader of
 * the RESULT part, and stores the list only when the text parsed. Injector::check then asks that
 * list through takeFault, so a successful parse has to come first for any failure to be injected.
 * One table serves both directions, name to status for the rules and status to name for
 * statusName, so the two spellings cannot drift apart.
 */
#include "inject.h"

#include <cstdint>
#include <cstdlib>

namespace qzsim::va {
namespace {

struct StatusName {
    VAStatus status;
    const char *name;
};

// Searched linearly in both directions, with names compared exactly, case included. The last entry
// needs its cast: the libva macro is the unsigned 0xFFFFFFFF while VAStatus is a signed int, and
// braces refuse that narrowing.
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

// Tries the names first and a number second, so ERROR_TIMEDOUT and 0x26 give the same status.
// Anything else gives nullopt, which makes the rule invalid.
std::optional<long> parseStatus(std::string_view text)
{
    for (auto &s : kStatuses)
        if (text == s.name)
            return s.status;
    // A number only in hex, so that a call count where a status belongs is refused.
    std::string t(text);
    char *end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, 16);
    // strtoul alone would also take leading blanks, a sign or bare digits, so the prefix is
    // demanded separately. "1" fails on the prefix, "0x1G" leaves end on the G, and 0x100000000 is
    // too wide for a status.
    if (!t.starts_with("0x") || t.size() == 2 || *end != '\0' || v > UINT32_MAX)
        return std::nullopt;
    // The step through VAStatus turns 0xffffffff into the same negative value the table holds for
    // ERROR_UNKNOWN; a direct conversion to a 64-bit long would give 4294967295.
    return long(VAStatus(v));
}

} // namespace

// The result is a string literal, so callers may keep the pointer. UNKNOWN_STATUS means the value
// is not in the table, unlike ERROR_UNKNOWN, which is a status of its own.
const char *statusName(VAStatus s)
{
    for (auto &n : kStatuses)
        if (n.status == s)
            return n.name;
    return "UNKNOWN_STATUS";
}

bool Injector::parse(std::string_view rules, std::string &error)
{
    // The reader ignores its first argument, so parseStatus accepts the same results whatever call
    // a rule names.
    auto parsed = parseFaultRules(
        rules, [](std::string_view, std::string_view result) { return parseStatus(result); }, &error);
    if (!parsed) {
        error = "QZSIM_VA_FAIL: " + error;
        return false;
    }
    // Reached only on success: a failed parse leaves the earlier rules as they were.
    rules_ = std::move(*parsed);
    return true;
}

// Success doubles as "nothing to inject", so a rule whose RESULT is SUCCESS returns the same as no
// rule at all.
VAStatus Injector::check(std::string_view call)
{
    FaultRule *hit = takeFault(rules_, call);
    return hit ? VAStatus(hit->value) : VA_STATUS_SUCCESS;
}

} // namespace qzsim::va
