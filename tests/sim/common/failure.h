// Injected failures of one attribute, kept in a hidden sidecar "<attr>.@fail" of the backing tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qzsim {

inline constexpr std::string_view kFailSuffix = ".@fail";
// Any name containing this marker is hidden from lookups and listings.
inline constexpr std::string_view kHiddenMarker = ".@";

struct Failure {
    int openErr = 0;      // open() fails with this errno
    int readErr = 0;      // read() fails with this errno
    int writeErr = 0;     // write() fails with this errno (nothing stored)
    int shortWrite = -1;  // >= 0: write() reports this many bytes and stores nothing
    int times = -1;       // < 0: forever; else the number of injected failures left

    bool empty() const { return !openErr && !readErr && !writeErr && shortWrite < 0; }
};

// Text form: whitespace-separated "open=EIO read=EACCES write=EINVAL short=1 times=2".
std::optional<Failure> parseFailure(std::string_view text, std::string* error = nullptr);
std::string formatFailure(const Failure& f);

} // namespace qzsim
