// Formatted texts, and texts from the boards made safe for a terminal, a fixed-width row,
// a CSV line and an XML document.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// nullopt when memory runs out
std::optional<std::string> vstrprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
std::optional<std::string> strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The text with every control character (C0, DEL, C1) and every byte that is not part of a
// well-formed UTF-8 character shown as "?".
std::string displayText(std::string_view raw);

// Of well-formed UTF-8 text: its number of characters, and the byte length of its first n.
size_t utf8Length(std::string_view text);
size_t utf8Head(std::string_view text, size_t n);
