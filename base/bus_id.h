// PCI bus ids as "%x" reads their parts (leading blanks, an optional "0x", hexadecimal digits),
// without its wrap: a part with a sign or beyond 32 bits is refused, so "100000003:00.0" never
// reads as bus 3.
#pragma once

#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qz {

enum class BusIdRead {
    Parsed,
    Malformed, // not one of the forms
    Unfit,     // a part has a sign or does not fit 32 bits: it names no device
};

struct BusId {
    unsigned int domain = 0, bus = 0, device = 0, function = 0;
};

namespace busid {

inline bool isHex(char c)
{
    return isxdigit((unsigned char)c) != 0;
}

// One part at the front of text, taken off it.
inline BusIdRead part(std::string_view &text, unsigned int *value)
{
    while (!text.empty() && isspace((unsigned char)text.front()))
        text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        return BusIdRead::Unfit;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && isHex(text[2]))
        text.remove_prefix(2);
    if (text.empty() || !isHex(text.front()))
        return BusIdRead::Malformed;
    uint64_t v = 0;
    bool fits = true;
    while (!text.empty() && isHex(text.front())) {
        const char c = text.front();
        v = v * 16 + (uint64_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        fits = fits && v <= UINT32_MAX;
        if (!fits)
            v = 0;
        text.remove_prefix(1);
    }
    if (!fits)
        return BusIdRead::Unfit;
    *value = (unsigned int)v;
    return BusIdRead::Parsed;
}

// Parts with these separators and nothing after the last; an unfit part wins over a bad form.
inline BusIdRead parts(std::string_view text, std::string_view separators, unsigned int *const *values, bool whole)
{
    for (size_t i = 0; i <= separators.size(); ++i) {
        const BusIdRead r = part(text, values[i]);
        if (r == BusIdRead::Unfit)
            return r;
        if (r != BusIdRead::Parsed)
            return BusIdRead::Malformed;
        if (i < separators.size()) {
            if (text.empty() || text.front() != separators[i])
                return BusIdRead::Malformed;
            text.remove_prefix(1);
        }
    }
    return whole && !text.empty() ? BusIdRead::Malformed : BusIdRead::Parsed;
}

} // namespace busid

// "domain:bus:device.function", "domain:bus:device" (function 0) or "bus:device.function"
// (domain 0), nothing after it.
inline BusIdRead parseBusId(std::string_view text, BusId *id)
{
    BusId v;
    unsigned int *const full[] = {&v.domain, &v.bus, &v.device, &v.function};
    unsigned int *const noFunction[] = {&v.domain, &v.bus, &v.device};
    unsigned int *const noDomain[] = {&v.bus, &v.device, &v.function};
    BusIdRead result = BusIdRead::Malformed;
    for (const auto &[separators, values] :
         {std::pair{std::string_view("::."), full}, std::pair{std::string_view("::"), noFunction},
          std::pair{std::string_view(":."), noDomain}}) {
        v = BusId{};
        const BusIdRead r = busid::parts(text, separators, values, true);
        if (r == BusIdRead::Parsed) {
            *id = v;
            return r;
        }
        if (r == BusIdRead::Unfit)
            result = r;
    }
    return result;
}

// The domain and bus at the front of text ("domain:bus", anything after it).
inline BusIdRead parseDomainBus(std::string_view text, unsigned int *domain, unsigned int *bus)
{
    unsigned int *const values[] = {domain, bus};
    return busid::parts(text, ":", values, false);
}

} // namespace qz
