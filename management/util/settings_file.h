// Whole-file access for the small settings files below /etc: a bounded read that takes only
// regular files, and a replacement that keeps the file's owner, group and mode and writes
// through a symbolic link to its target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qzml {

enum class FileRead {
    Read,       // the whole content is in the buffer
    Absent,     // no file (nor a link) of that name
    Unreadable, // it exists but is no regular file, is larger than the bound, or reading failed
};

// needWrite: an existing file the caller may not write counts as unreadable.
FileRead readSettingsFile(const char *path, size_t maxSize, bool needWrite, std::string *content);

// Replaces the file (its target when it is a symbolic link) with text through a temporary file
// beside it and a rename; false (errno set) when anything fails, and then nothing changed.
bool replaceSettingsFile(const char *path, std::string_view text);

// The advisory lock of the settings files' rewrites (on their directory), held
// across a whole read-modify-write. Nested holds in one process are one hold; other threads
// of the process wait as other processes do. false (errno set) when it cannot be taken.
bool lockSettingsFiles();
void unlockSettingsFiles();

class SettingsFilesLock {
public:
    SettingsFilesLock() : held_(lockSettingsFiles()) {}
    ~SettingsFilesLock()
    {
        if (held_)
            unlockSettingsFiles();
    }
    SettingsFilesLock(const SettingsFilesLock &) = delete;
    SettingsFilesLock &operator=(const SettingsFilesLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Calls line(text, complete) for each line without its newline; complete is false only for a
// last line without one.
template <class Line>
void forEachLine(std::string_view content, Line line)
{
    while (!content.empty()) {
        const size_t nl = content.find('\n');
        const bool complete = nl != std::string_view::npos;
        line(content.substr(0, complete ? nl : content.size()), complete);
        content.remove_prefix(complete ? nl + 1 : content.size());
    }
}

} // namespace qzml
