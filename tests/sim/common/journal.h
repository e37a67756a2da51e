// The journal: one line per read at offset 0 and per store, so tests can see what touched the board.
//   R <path> <result>
//   W <path> <result> <hex of the exact bytes written>
// <result> is "ok", "short:<n>" or an errno name. Paths are as the kernel resolved them ("/sys/devices/...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qzsim {

struct JournalEntry {
    char op = 'R';       // 'R' read, 'W' write
    std::string path;
    std::string result;  // "ok", "short:N" or an errno name
    std::string bytes;   // exact bytes of a write
};

std::string formatJournalEntry(const JournalEntry& e);
std::optional<JournalEntry> parseJournalLine(std::string_view line);

} // namespace qzsim
