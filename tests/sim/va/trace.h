// JSON-lines trace of every call and buffer the driver sees (QZSIM_VA_TRACE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qzsim::va {

class Trace;

// One JSON object; written as one line when it goes out of scope.
class TraceLine {
public:
    TraceLine(Trace &t, std::string_view call);
    TraceLine(const TraceLine &) = delete;
    TraceLine &operator=(const TraceLine &) = delete;
    ~TraceLine();
    TraceLine &num(std::string_view key, long long v);
    TraceLine &hex(std::string_view key, uint32_t v);
    TraceLine &str(std::string_view key, std::string_view v);
    TraceLine &raw(std::string_view key, std::string_view json); // an already formed value
    // Nested objects: open("rc") ... close().
    TraceLine &open(std::string_view key);
    TraceLine &close();
    bool on() const;

private:
    void keyOf(std::string_view key);
    Trace &trace_;
    std::string text_;
    bool first_ = true;
};

class Trace {
public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();
    bool open(const std::string &path); // empty path: tracing off
    bool on() const { return file_ != nullptr; }
    void write(const std::string &line);

private:
    FILE *file_ = nullptr;
};

std::string jsonQuote(std::string_view s);

} // namespace qzsim::va
