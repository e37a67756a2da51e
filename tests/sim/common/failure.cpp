/*
 * Converts between the text of a failure sidecar and a Failure. Parsing starts from a default
 * Failure and lets each token overwrite one field, so whatever the text leaves out stays switched
 * off. Formatting leaves those same defaults out.
 */
#include "failure.h"

#include "errno_names.h"

#include <charconv>

namespace qzsim {
namespace {

// The end check refuses "2x", where from_chars stops early, and the sign check refuses "-1", so
// text cannot spell the negative "off" value. Empty and overflowing input fail too.
bool parseInt(std::string_view s, int& out)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

} // namespace

std::optional<Failure> parseFailure(std::string_view text, std::string* error)
{
    Failure f;
    auto fail = [&](std::string_view token) -> std::optional<Failure> {
        if (error)
            *error = "bad failure token '" + std::string(token) + "'";
        return std::nullopt;
    };
    constexpr std::string_view kSpace = " \t\r\n";
    size_t pos = 0;
    // After the last token pos is npos, which makes this search fail and ends the loop. Empty text
    // therefore gives a default Failure, and a repeated key keeps its last value.
    while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
        size_t end = text.find_first_of(kSpace, pos);
        std::string_view token = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end;
        size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            return fail(token);
        std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
        int* errField = key == "open" ? &f.openErr : key == "read" ? &f.readErr : key == "write" ? &f.writeErr : nullptr;
        if (errField) {
            auto e = errnoFromName(value);
            if (!e)
                return fail(token);
            *errField = *e;
        } else if (key == "short") {
            if (!parseInt(value, f.shortWrite))
                return fail(token);
        } else if (key == "times") {
            if (!parseInt(value, f.times))
                return fail(token);
        } else {
            return fail(token);
        }
    }
    return f;
}

std::string formatFailure(const Failure& f)
{
    std::string out;
    auto add = [&](std::string_view key, const std::string& value) {
        if (!out.empty())
            out += ' ';
        out.append(key).append("=").append(value);
    };
    if (f.openErr)
        add("open", errnoName(f.openErr));
    if (f.readErr)
        add("read", errnoName(f.readErr));
    if (f.writeErr)
        add("write", errnoName(f.writeErr));
    // Zero is a real setting here, a write that reports 0 bytes, so the test is against the
    // negative default.
    if (f.shortWrite >= 0)
        add("short", std::to_string(f.shortWrite));
    if (f.times >= 0)
        add("times", std::to_string(f.times));
    out += '\n';
    return out;
}

} // namespace qzsim
