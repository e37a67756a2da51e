// Formatting and display-safe text.
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "display_text.h"

std::optional<std::string> vstrprintf(const char *format, va_list args)
{
    try {
        std::string text(100, '\0');
        for (;;) {
            va_list copy;
            // vsnprintf uses up its list, and a second pass may be needed, so each pass gets a
            // copy.
            va_copy(copy, args);
            const int n = vsnprintf(text.data(), text.size(), format, copy);
            va_end(copy);
            // n leaves out the terminator, so 100 characters do not fit the first buffer; it grows
            // to 101 and the text is formatted again.
            if (n >= 0 && (size_t)n < text.size()) {
                text.resize((size_t)n);
                return text;
            }
            text.resize(n >= 0 ? (size_t)n + 1 : text.size() * 2);
        }
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> strprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = vstrprintf(format, args);
    va_end(args);
    return text;
}

std::string displayText(std::string_view raw)
{
    return qz::displayText(raw);
}

size_t utf8Length(std::string_view text)
{
    size_t n = 0;
    for (const char c : text)
        n += !qz::isUtf8Continuation((unsigned char)c);
    return n;
}

size_t utf8Head(std::string_view text, size_t n)
{
    size_t at = 0;
    for (; at < text.size(); ++at)
        if (!qz::isUtf8Continuation((unsigned char)text[at]) && n-- == 0)
            break;
    return at;
}
