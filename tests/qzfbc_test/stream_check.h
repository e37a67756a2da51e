// What the end-to-end tests read out of a coded stream: its NAL units (a start-code scan), the
// pictures ffmpeg decodes, the picture types ffprobe reports and header fields of trace_headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fbctest {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string shell(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct Nal {
    size_t offset; // of its start code (00 00 01 or 00 00 00 01)
    int type;
};

inline std::vector<Nal> nalUnits(const std::string &s, bool hevc)
{
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        const uint8_t head = uint8_t(s[i + 3]);
        out.push_back({start, hevc ? (head >> 1) & 0x3f : head & 0x1f});
        i += 2;
    }
    return out;
}

inline std::vector<int> nalTypes(const std::string &s, bool hevc)
{
    std::vector<int> out;
    for (const Nal &n : nalUnits(s, hevc))
        out.push_back(n.type);
    return out;
}

// Decoded pictures as planar 4:2:0 frames (ffmpeg stops at the first damaged unit).
inline std::vector<std::string> decodeFrames(const std::string &path, int width, int height)
{
    const std::string all =
        shell("ffmpeg -nostdin -loglevel error -xerror -i '" + path + "' -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    const size_t frame = size_t(width) * height * 3 / 2;
    std::vector<std::string> out;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        out.push_back(all.substr(at, frame));
    return out;
}

// "I", "P", "B" per decoded frame, with "K" added for key frames: "IK", "P", ...
inline std::vector<std::string> pictureTypes(const std::string &path)
{
    std::istringstream lines(
        shell("ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 '" + path + "'"));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        out.push_back(line.substr(comma + 1, 1) + (line.substr(0, comma) == "1" ? "K" : ""));
    }
    return out;
}

inline std::vector<int> keyFrames(const std::string &path)
{
    std::vector<int> out;
    const std::vector<std::string> types = pictureTypes(path);
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i].size() > 1)
            out.push_back(int(i));
    return out;
}

// Values of one syntax element, in stream order, as trace_headers prints them
// ("[trace_headers @ 0x..] 24  profile_idc  01100100 = 100").
inline std::vector<long> headerValues(const std::string &path, const std::string &element)
{
    std::istringstream log(shell("ffmpeg -nostdin -i '" + path + "' -c:v copy -bsf:v trace_headers -f null - 2>&1"));
    std::vector<long> out;
    for (std::string line; std::getline(log, line);) {
        if (line.find("trace_headers") == std::string::npos)
            continue;
        std::istringstream words(line.substr(line.find(']') + 1));
        std::string position, name, bits, equals;
        long value = 0;
        if (words >> position >> name >> bits >> equals >> value && name == element && equals == "=")
            out.push_back(value);
    }
    return out;
}

} // namespace fbctest
