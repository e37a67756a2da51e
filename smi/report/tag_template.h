// Fixed-width text templates whose placeholders ("<TAG" and blanks up to ">") are overwritten in
// place. Placeholders are found in the constant text, never in what a value wrote into the copy.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TagTemplate {
public:
    explicit TagTemplate(const char *text) : pristine_(text), text_(text) {}

    const char *c_str() const { return text_.c_str(); }
    // Width in characters of the first placeholder of tag not yet filled; 0 when there is none.
    size_t width(const char *tag) const;

private:
    friend void replaceTag(TagTemplate &templ, const char *tag, const char *format, ...);
    struct Filled {
        size_t offset;     // of the placeholder in the constant text
        size_t extraBytes; // its value's multi-byte characters make the copy this much longer
    };
    // Offset of the first unfilled placeholder of tag in the constant text, and its width.
    bool find(const char *tag, size_t *offset, size_t *width) const;
    // Where that offset of the constant text now stands in the copy.
    size_t offsetInCopy(size_t offset) const;

    const std::string pristine_;
    std::string text_;
    std::vector<Filled> filled_;
};

// Fills the first unfilled placeholder of tag ("<GPUNAME") with the formatted value, left-aligned
// and padded with blanks to the field's width in characters; a longer value is cut after whole
// characters and ends in "...".
void replaceTag(TagTemplate &templ, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
