// Symbolic errno names used in sidecars, descriptions and the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qzsim {

// "EIO" -> 5; a decimal number is accepted as well.
std::optional<int> errnoFromName(std::string_view name);
// 5 -> "EIO"; unknown values come back as their decimal text.
std::string errnoName(int err);

} // namespace qzsim
