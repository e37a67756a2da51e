/*
 * Builds one JSON object per traced call and appends it to a file as a single line. A TraceLine
 * opens the object when constructed, gathers fields through chained calls, and closes and writes
 * it when destroyed, so its Trace must outlive it. Each open() needs a matching close() before
 * then, or the braces do not balance.
 */
#include "trace.h"

#include <cinttypes>

namespace qzsim::va {

std::string jsonQuote(std::string_view s)
{
    std::string out(1, '"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

Trace::~Trace()
{
    if (file_)
        std::fclose(file_);
}

bool Trace::open(const std::string &path)
{
    // An empty path counts as success and opens no file, so write() does nothing.
    if (path.empty())
        return true;
    file_ = std::fopen(path.c_str(), "ae");
    return file_ != nullptr;
}

void Trace::write(const std::string &line)
{
    if (!file_)
        return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Flushed per line so that finished calls stay in the file if the process dies.
    std::fflush(file_);
}

TraceLine::TraceLine(Trace &t, std::string_view call) : trace_(t)
{
    if (on()) {
        text_.reserve(256);
        text_.push_back('{');
        str("call", call);
    }
}

TraceLine::~TraceLine()
{
    if (on()) {
        text_ += '}';
        trace_.write(text_);
    }
}

bool TraceLine::on() const
{
    return trace_.on();
}

void TraceLine::keyOf(std::string_view key)
{
    if (!first_)
        text_ += ',';
    first_ = false;
    text_ += jsonQuote(key);
    text_ += ':';
}

TraceLine &TraceLine::num(std::string_view key, long long v)
{
    if (on()) {
        keyOf(key);
        text_ += std::to_string(v);
    }
    return *this;
}

TraceLine &TraceLine::hex(std::string_view key, uint32_t v)
{
    if (on()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        str(key, buf);
    }
    return *this;
}

TraceLine &TraceLine::str(std::string_view key, std::string_view v)
{
    if (on()) {
        keyOf(key);
        text_ += jsonQuote(v);
    }
    return *this;
}

// Inserts `json` unquoted, so the caller must pass a valid JSON value.
TraceLine &TraceLine::raw(std::string_view key, std::string_view json)
{
    if (on()) {
        keyOf(key);
        text_ += json;
    }
    return *this;
}

TraceLine &TraceLine::open(std::string_view key)
{
    if (on()) {
        keyOf(key);
        text_ += '{';
        // The nested object's first key takes no comma; close() resets this so the next outer key
        // does.
        first_ = true;
    }
    return *this;
}

TraceLine &TraceLine::close()
{
    if (on()) {
        text_ += '}';
        first_ = false;
    }
    return *this;
}

} // namespace qzsim::va
