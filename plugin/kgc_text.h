// The one way the plug-in writes a text into a host buffer.
#pragma once

#include <cstdint>
#include <cstdio>

// Formats with the bound size - 1, as every text callback does: at most size - 2 characters and
// a terminating zero; nothing at all for size 1. size must be at least 1.
inline void kgcFormatText(uint32_t size, char *text, const char *value)
{
    std::snprintf(text, size - 1, "%s", value);
}
