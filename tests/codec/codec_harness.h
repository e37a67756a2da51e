// Drives one codec context as the encode API does (reorder, slot, output claim, import, frame,
// counter), on the simulated render node through real libva and the simulated VA driver, and
// checks what comes out with ffmpeg: trace_headers, the decoded pictures, ffprobe's frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec_context.h"

namespace qzcodec::test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Settings {
    int codec = QZGPU_CODEC_H264;
    uint32_t width = 128, height = 64;
    VAProfile profile = VAProfileH264ConstrainedBaseline;
    uint32_t level = 42;
    int entropy = 2; // CAVLC
    uint32_t intraPeriod = 150, idrInterval = 600;
    int ipPeriod = 1;
    int pocType = 0;
    uint32_t rcMode = VA_RC_CQP;
    int qp = 26;
    int async = 0;
    bool repeatHeaders = false; // parameter sets before every IDR, as picFlags bit 0
    uint32_t refCount = 1;
    uint32_t capacity = 4 << 20; // bytes of the bitstream buffer
};

// RGBA pixels of one source picture, rows of width x 4 bytes.
using Picture = std::vector<uint8_t>;
// A picture whose content tells the frame index apart (a few blocks of colours from i).
Picture testPicture(uint32_t w, uint32_t h, unsigned i);

struct Yuv {
    std::vector<uint8_t> bytes; // planar 4:2:0, frame after frame
};
// The driver's conversion of RGBA pictures (as the decoder must give them back).
Yuv expectedYuv(const std::vector<Picture> &pics, uint32_t w, uint32_t h);

struct CallOutput {
    std::vector<uint8_t> bytes;
    uint64_t frameIndex = 0;
    int picType = 0;
    int result = 0;
    int overflow = 0;
};

class Encoder {
public:
    // Sets the driver's knobs (trace and report in a fresh directory) and sets the codec up.
    explicit Encoder(const Settings &s, const Env &env = {});
    ~Encoder();
    int setupResult() const { return setup_; }
    // One encode call with a raw RGBA picture, or with a DMA-BUF of the simulated device
    // (ownership passes on a successful import). forceIdr as frameKind 3.
    CallOutput encodeRaw(const Picture &p, bool forceIdr = false);
    // (x, y): where the coded region starts inside the buffer.
    CallOutput encodeDmaBuf(int fd, uint32_t pitch, uint32_t bufHeight, bool forceIdr = false, uint32_t x = 0,
                            uint32_t y = 0);
    // Ends the codec; the stream of every call so far, in call order.
    void finish();
    const std::vector<uint8_t> &stream() const { return stream_; }
    std::string report() const; // the driver's leak report
    std::string trace() const;
    std::string dir() const { return dir_; }
    qzgpuCodecContext &ctx() { return ctx_; }
    const Settings &settings() const { return s_; }

private:
    CallOutput encode(bool raw, const Picture *p, int fd, uint32_t pitch, uint32_t bufHeight, bool forceIdr,
                      uint32_t x = 0, uint32_t y = 0);
    qzgpuCodecContext ctx_{};
    const qzgpuEncoder *table_ = nullptr;
    Settings s_;
    std::string dir_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> stream_;
    int setup_ = -1;
    bool ended_ = false;
};

// One NAL unit as trace_headers shows it: its title and its elements (the last value of a name).
struct Unit {
    std::string title;
    std::map<std::string, int64_t> e;
};
// Units of the packets (the extradata copy left out), in stream order.
std::vector<Unit> traceHeaders(const std::string &path, const std::string &format = "h264");
// Frames as ffprobe shows them in output order: pict_type letter and key flag.
std::vector<std::pair<char, int>> probeFrames(const std::string &path);
// ffmpeg -xerror decode to planar 4:2:0; false when ffmpeg fails.
bool decode(const std::string &path, Yuv &out, std::string &log);

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
// Runs a shell command, its stdout and stderr together; the exit status in *status.
std::string run(const std::string &cmd, int *status);
// The stream so far in a file of the encoder's directory; its path.
std::string streamFile(Encoder &e);
// Encodes n pictures of the size of s made by make(width, height, index), an IDR forced at the indices of idrAt
// (gtest failures for failed calls); returns them.
std::vector<Picture> encodePictures(Encoder &e, const Settings &s, unsigned n,
                                    Picture (*make)(uint32_t, uint32_t, unsigned),
                                    const std::vector<unsigned> &idrAt = {});

// Three DMA-BUF frames of the simulated device with B pictures (ipPeriod 2): frame 1, a B picture
// (frame type bType) held for its anchor, carries an opaque 16x8 watermark during its own call
// only, as the encode API attaches it, and every buffer is redrawn after its call. The pictures
// the decoder must give back land in pics. Gtest failures; run in ASSERT_NO_FATAL_FAILURE.
void encodeHeldWithWatermark(Encoder &e, const qzgpuEncoder *table, int bType, std::vector<Picture> &pics);

} // namespace qzcodec::test
