// Comparing and printing dirty rectangles in the tests (global, where the record lives).
#pragma once

#include "qzfbc_api.h"

#include <ostream>

inline bool operator==(const QZ_FBC_RECT &a, const QZ_FBC_RECT &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream &operator<<(std::ostream &o, const QZ_FBC_RECT &r)
{
    return o << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
