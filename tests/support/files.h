// Whole-file helpers of the tests.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qztest {

// Reads, writes, probes and splits text without raising I/O errors: a file that cannot be opened
// reads as empty.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the semicolon, so the text is flushed before returning.
    std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A final newline adds no entry: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

} // namespace qztest
