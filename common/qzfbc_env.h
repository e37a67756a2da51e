// The media library's switches: environment variables that hold an integer, read with atoi.
#pragma once

#include <cstdlib>

namespace qzfbc {

// The value, or fallback when the variable is not set.
inline int envInt(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// Whether the variable is set; its value into value when it is.
inline bool envIntIfSet(const char *name, int &value)
{
    const char *v = std::getenv(name);
    if (!v)
        return false;
    value = std::atoi(v);
    return true;
}

} // namespace qzfbc
