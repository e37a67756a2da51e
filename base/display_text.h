// Texts from boards and files made safe for a terminal and an XML document: every control
// character (C0, DEL, C1, U+FFFE, U+FFFF) and every byte that is not part of a well-formed
// UTF-8 character is shown as "?".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

inline bool isUtf8Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 character at the start of s, 0 when there is none.
inline size_t utf8CharacterLength(std::string_view s)
{
    const auto at = [&](size_t i) { return (unsigned char)s[i]; };
    const unsigned char c = at(0);
    if (c < 0x80)
        return 1;
    // Bounds of the second byte by lead byte: no overlong forms, surrogates or values past U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (s.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!isUtf8Continuation(at(i)))
            return 0;
    return length;
}

inline uint32_t utf8CodePoint(std::string_view s, size_t length)
{
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = (unsigned char)s[0] & leadMask[length];
    for (size_t i = 1; i < length; ++i)
        cp = cp << 6 | ((unsigned char)s[i] & 0x3F);
    return cp;
}

// Characters a terminal acts on, and the two that no XML document may hold.
inline bool isControlCharacter(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
}

inline std::string displayText(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        const size_t length = utf8CharacterLength(raw);
        if (length == 0 || isControlCharacter(utf8CodePoint(raw, length)))
            out += '?';
        else
            out.append(raw.substr(0, length));
        raw.remove_prefix(length ? length : 1);
    }
    return out;
}

} // namespace qz
