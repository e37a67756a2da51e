/*
 * Fills fixed-width text templates. replaceTag formats a value, finds the first unfilled
 * placeholder for the tag in the untouched template, fits the value to its width and writes it
 * into the working copy. Searching the untouched text keeps inserted values from being taken for
 * placeholders. Widths count characters while positions count bytes, so each fill also records its
 * extra bytes.
 */
#include "tag_template.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "text.h"

namespace {

constexpr size_t kValueSize = 255;
constexpr std::string_view kEllipsis = "...";

} // namespace

bool TagTemplate::find(const char *tag, size_t *offset, size_t *width) const
{
    const std::string_view text(pristine_);
    const size_t tagLength = strlen(tag);
    for (size_t hit = text.find(tag); hit != std::string_view::npos; hit = text.find(tag, hit + 1)) {
        const size_t end = text.find('>', hit + tagLength);
        assert(end != std::string_view::npos && "tagend");
        if (end == std::string_view::npos)
            return false;
        const std::string_view inside = text.substr(hit + tagLength, end - hit - tagLength);
        // Only blanks may stand between the tag and its '>', so "<T" passes over "<TEM >".
        if (inside.find_first_not_of(' ') != std::string_view::npos)
            continue;
        // Skipping filled places lets a repeated tag be filled from left to right.
        if (std::any_of(filled_.begin(), filled_.end(), [hit](const Filled &f) { return f.offset == hit; }))
            continue;
        *offset = hit;
        *width = end - hit + 1;
        return true;
    }
    return false;
}

size_t TagTemplate::offsetInCopy(size_t offset) const
{
    for (const Filled &f : filled_)
        if (f.offset < offset)
            offset += f.extraBytes;
    return offset;
}

size_t TagTemplate::width(const char *tag) const
{
    size_t offset = 0, width = 0;
    return find(tag, &offset, &width) ? width : 0;
}

void replaceTag(TagTemplate &templ, const char *tag, const char *format, ...)
{
    size_t offset = 0, width = 0;
    const bool found = templ.find(tag, &offset, &width);
    assert(found && "tagstart");
    if (!found)
        return;
    char buffer[kValueSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string field = displayText(buffer);

    size_t characters = utf8Length(field);
    if (characters > width) {
        // With a width of 4, "12345" becomes "1..."; below 3 only dots remain.
        const size_t keep = width > kEllipsis.size() ? width - kEllipsis.size() : 0;
        field.resize(utf8Head(field, keep));
        field.append(kEllipsis.substr(0, width - keep));
        characters = width;
    }
    field.append(width - characters, ' ');
    templ.text_.replace(templ.offsetInCopy(offset), width, field);
    templ.filled_.push_back({offset, field.size() - width});
}
