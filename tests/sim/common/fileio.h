// Small whole-file helpers over raw descriptors (no stdio buffering surprises).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qzsim {

// Reads a whole file relative to dirfd (AT_FDCWD for plain paths); nullopt with errno set on failure.
std::optional<std::string> readFileAt(int dirfd, const std::string& path);
// Replaces the file's content (created with mode when missing); false with errno set on failure.
bool writeFileAt(int dirfd, const std::string& path, std::string_view data, mode_t mode = 0644);
bool appendFile(int fd, std::string_view data);
// Creates every missing directory of path (like mkdir -p).
bool makeDirs(const std::string& path, mode_t mode = 0755);
// Removes a tree without following symbolic links; true when nothing is left.
bool removeTree(const std::string& path);

// Throws std::runtime_error("<what>: <strerror(errno)>").
[[noreturn]] void throwErrno(const std::string& what);

std::string hexBytes(std::string_view data);
std::optional<std::string> unhexBytes(std::string_view hex);

} // namespace qzsim
