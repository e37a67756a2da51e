/*
 * Writes and reads journal lines, with fields split by single spaces and written bytes in hex so
 * that they cannot break the line.
 */
#include "journal.h"

#include "fileio.h"

namespace qzsim {

std::string formatJournalEntry(const JournalEntry& e)
{
    std::string line(1, e.op);
    line.append(" ").append(e.path).append(" ").append(e.result);
    if (e.op == 'W')
        line.append(" ").append(hexBytes(e.bytes));
    line += '\n';
    return line;
}

std::optional<JournalEntry> parseJournalLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (line.size() < 3 || (line[0] != 'R' && line[0] != 'W') || line[1] != ' ')
        return std::nullopt;
    JournalEntry e;
    e.op = line[0];
    line.remove_prefix(2);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return std::nullopt;
    e.path = line.substr(0, sp);
    line.remove_prefix(sp + 1);
    // Without a further space sp is npos and the rest is the result. "W /sys/a ok 310a" gives path
    // "/sys/a", result "ok" and the bytes "1\n"; missing hex gives empty bytes.
    sp = line.find(' ');
    e.result = line.substr(0, sp);
    if (e.op == 'W') {
        auto bytes = unhexBytes(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
        if (!bytes)
            return std::nullopt;
        e.bytes = std::move(*bytes);
    }
    return e;
}

} // namespace qzsim
