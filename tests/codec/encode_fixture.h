// A client of the encode API inside the simulated machine: the shared library's function list,
// one encoder on the simulated device and VA driver, frames made as raw uploads or as DMA-BUFs of
// the simulated DRM device, the coded stream read back, decoded by ffmpeg and probed by ffprobe,
// and the VA driver's leak report and the device's counts checked after every case.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "drmctl.h"
#include "qzenc_api.h"
#include "simctl.h"

namespace qztest {

// A picture of 32-bit pixels 0xAARRGGBB.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint32_t> px;

    Image() = default;
    Image(unsigned w, unsigned h, std::function<uint32_t(unsigned, unsigned)> f) : width(w), height(h), px(w * h)
    {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                px[y * w + x] = f(x, y);
    }
    uint32_t at(unsigned x, unsigned y) const { return px[y * width + x]; }
    // The bytes R, G, B, A of each pixel, as the raw RGBA upload takes them.
    std::vector<uint8_t> rgba() const
    {
        std::vector<uint8_t> b(px.size() * 4);
        for (size_t i = 0; i < px.size(); ++i) {
            b[4 * i] = uint8_t(px[i] >> 16);
            b[4 * i + 1] = uint8_t(px[i] >> 8);
            b[4 * i + 2] = uint8_t(px[i]);
            b[4 * i + 3] = uint8_t(px[i] >> 24);
        }
        return b;
    }
    // What a decoder gives back: the driver's conversion to planar 4:2:0.
    std::vector<uint8_t> yuv() const
    {
        std::vector<uint8_t> out(width * height * 3 / 2);
        uint8_t *y = out.data(), *u = y + width * height, *v = u + width * height / 4;
        qzsim::va::colour::toYuv420(
            int(width), int(height),
            [this](int x, int yy) {
                const uint32_t p = at(unsigned(x), unsigned(yy));
                return qzsim::va::colour::Rgb{int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
            },
            y, u, v);
        return out;
    }
};

// Position-coded content, different per frame (any content decodes exactly in H.264).
inline Image patternFrame(unsigned w, unsigned h, unsigned frame)
{
    return Image(w, h, [frame](unsigned x, unsigned y) {
        return 0xff000000u | (((x * 7 + frame * 13) & 255) << 16) | (((y * 5 + frame) & 255) << 8) | ((x ^ y) & 255);
    });
}

// Grey content flat per 32x32 block with large luma steps, which HEVC gives back exactly.
inline Image flatFrame(unsigned w, unsigned h, unsigned frame)
{
    return Image(w, h, [frame](unsigned x, unsigned y) {
        const uint32_t v = ((x / 32 + y / 32 + frame) & 1) ? 160 : 40;
        return 0xff000000u | v << 16 | v << 8 | v;
    });
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Standard output of a shell command, and its exit status.
inline std::string run(const std::string &command, int *status = nullptr)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int st = pclose(p);
        if (status)
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (status) {
        *status = -1;
    }
    return out;
}

// NAL unit types of an Annex B stream in order.
inline std::vector<int> nalTypes(const std::string &s, bool hevc)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const auto b = uint8_t(s[i + 3]);
            types.push_back(hevc ? (b >> 1) & 0x3f : b & 0x1f);
            i += 2;
        }
    return types;
}

// Whether text has the shape of pattern: "%d" stands for digits, "%f" for digits '.' digits,
// "%w" for letters; everything else for itself. The digits of each "%d" are captured.
inline bool shaped(const std::string &text, const std::string &pattern, std::vector<std::string> *captures = nullptr)
{
    size_t t = 0;
    auto run = [&](auto accept) {
        const size_t from = t;
        while (t < text.size() && accept(text[t]))
            ++t;
        return t > from ? text.substr(from, t - from) : std::string();
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '%' && p + 1 < pattern.size()) {
            const char kind = pattern[++p];
            if (kind == 'd') {
                const std::string n = run(digit);
                if (n.empty())
                    return false;
                if (captures)
                    captures->push_back(n);
            } else if (kind == 'f') {
                if (run(digit).empty() || t >= text.size() || text[t++] != '.' || run(digit).empty())
                    return false;
            } else if (kind == 'w') {
                if (run([](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }).empty())
                    return false;
            }
            continue;
        }
        if (t >= text.size() || text[t++] != pattern[p])
            return false;
    }
    return t == text.size();
}

// The values trace_headers printed for one syntax element, in order.
inline std::vector<std::string> headerValues(const std::string &trace, const std::string &element)
{
    std::vector<std::string> values;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" " + element + " ");
        const size_t eq = line.rfind(" = ");
        if (at != std::string::npos && eq != std::string::npos && eq > at)
            values.push_back(line.substr(eq + 3));
    }
    return values;
}

// Where two 4:2:0 pictures of w x h first differ ("" when equal), for failure messages.
inline std::string firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, unsigned w, unsigned h)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    const size_t luma = size_t(w) * h;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        const bool chroma = i >= luma;
        const size_t j = chroma ? (i - luma) % (luma / 4) : i;
        const unsigned cw = chroma ? w / 2 : w;
        return std::string(chroma ? (i - luma < luma / 4 ? "U" : "V") : "Y") + " at (" + std::to_string(j % cw) + "," +
               std::to_string(j / cw) + "): " + std::to_string(a[i]) + " instead of " + std::to_string(b[i]);
    }
    return "";
}

class EncodeSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qzenc-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("LIBVA_DRIVERS_PATH", QZSIM_VA_DRIVERS_PATH, 1);
        setenv("LIBVA_MESSAGING_LEVEL", "0", 1);
        setenv("QZSIM_VA_TRACE", (dir_ + "/trace").c_str(), 1);
        setenv("QZSIM_VA_REPORT", (dir_ + "/report").c_str(), 1);
        syslogStart_ = qzsim::ctl::syslogEntries().size();
        api.version = QZ_ENC_API_VERSION;
        ASSERT_EQ(qzEncodeAPICreateInstance(&api), 0);
    }

    void TearDown() override
    {
        finish();
        // Nothing of the driver outlives the encoder, nor of the device once its files are closed.
        EXPECT_EQ(slurp(dir_ + "/report"), "") << "VA driver leak report";
        const qzsim_drm_counts c = qzsim::drm::ctl::counts();
        EXPECT_EQ(c.files, 0u);
        EXPECT_EQ(c.bos, 0u);
        EXPECT_EQ(c.faults, 0u);
        run("rm -rf " + dir_);
    }

    // Encoder, session, preset (default), initialisation and a bitstream buffer. tweak edits the
    // configuration before initialisation.
    int32_t start(bool hevc, unsigned w, unsigned h, const std::function<void(QZ_ENC_CONFIG &)> &tweak = {},
                  uint32_t bufferSize = 8 << 20, uint32_t asyncOutput = 0)
    {
        hevc_ = hevc;
        width = w;
        height = h;
        EXPECT_EQ(api.qzEncCreateHandle(&enc, nullptr), 0);
        QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open{};
        open.version = QZ_ENC_API_VERSION;
        open.deviceType = 1;
        open.apiVersion = 0x10100;
        EXPECT_EQ(api.qzEncOpenEncodeSession(enc, &open), 0);
        preset = QZ_ENC_PRESET_CONFIG{};
        preset.version = preset.presetConfig.version = QZ_ENC_API_VERSION;
        EXPECT_EQ(api.qzEncGetEncodePresetConfig(enc, codecId(), qzEncGuidTable[QZ_ENC_GUID_PRESET_DEFAULT], &preset),
                  0);
        if (tweak)
            tweak(preset.presetConfig);
        init = QZ_ENC_INITIALIZE_PARAMS{};
        init.version = QZ_ENC_API_VERSION;
        init.width = w;
        init.height = h;
        init.fpsNumerator = 30;
        init.fpsDenominator = 1;
        init.asyncOutput = asyncOutput;
        init.config = &preset.presetConfig;
        init.codecId = codecId();
        const int32_t ret = api.qzEncInitializeEncoder(enc, &init);
        if (ret != 0)
            return ret;
        QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
        bb.version = QZ_ENC_API_VERSION;
        bb.size = bufferSize;
        EXPECT_EQ(api.qzEncCreateBitstreamBuffer(enc, &bb), 0);
        buffer = bb.buffer;
        return ret;
    }

    QZ_ENC_GUID codecId() const { return qzEncGuidTable[hevc_ ? QZ_ENC_GUID_CODEC_HEVC : QZ_ENC_GUID_CODEC_H264]; }

    // Encodes one registered handle and reads the frame back; the coded bytes join the stream.
    int32_t encodeHandle(void *handle, uint32_t picFlags = 0, int32_t frameKind = 0,
                         QZ_ENC_LOCK_BITSTREAM *out = nullptr)
    {
        QZ_ENC_PIC_PARAMS pic{};
        pic.version = QZ_ENC_API_VERSION;
        pic.width = width;
        pic.height = height;
        pic.picFlags = picFlags;
        pic.frameKind = frameKind;
        pic.streamBuffer = buffer;
        pic.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        pic.inputHandle = handle;
        if (picture)
            picture(pic);
        const int32_t ret = api.qzEncEncodePicture(enc, &pic);
        QZ_ENC_LOCK_BITSTREAM lock{};
        lock.version = QZ_ENC_API_VERSION;
        lock.streamBuffer = buffer;
        const int32_t locked = api.qzEncLockBitstream(enc, &lock);
        EXPECT_EQ(locked, ret == 0 ? 0 : locked);
        if (ret == 0 && locked == 0 && lock.data)
            stream.append(static_cast<const char *>(lock.data), lock.size);
        EXPECT_EQ(api.qzEncUnlockBitstream(enc, buffer), 0);
        if (out)
            *out = lock;
        return ret;
    }

    // A raw RGBA frame through the encoder's upload.
    int32_t encodeRaw(const Image &img, uint32_t picFlags = 0, int32_t frameKind = 0,
                      QZ_ENC_LOCK_BITSTREAM *out = nullptr)
    {
        const std::vector<uint8_t> bytes = img.rgba();
        QZ_ENC_RAW_INPUT_PARAMS raw{};
        raw.format = QZ_ENC_RAW_FORMAT_RGBA;
        raw.data = bytes.data();
        raw.width = img.width;
        raw.height = img.height;
        const int32_t up = api.qzEncReadRawInput(enc, &raw);
        if (up != 0)
            return up;
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = 0x10100;
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
        reg.resourceToRegister = reinterpret_cast<uintptr_t>(raw.surface);
        EXPECT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
        const int32_t ret = encodeHandle(reg.resourceHandle, picFlags, frameKind, out);
        EXPECT_EQ(api.qzEncUnregisterResource(enc, reg.resourceHandle), 0);
        return ret;
    }

    // A DMA-BUF frame of the simulated device with img drawn into it; the encoder takes the
    // descriptor over.
    int32_t encodeDmabuf(const Image &img, bool tiled, int *fdOut = nullptr)
    {
        const int fd = dmabufOf(img, tiled);
        if (fdOut)
            *fdOut = fd;
        void *handle = registerDmabuf(fd, img.width, img.height, tiled);
        const int32_t ret = encodeHandle(handle);
        EXPECT_EQ(api.qzEncUnregisterResource(enc, handle), 0);
        return ret;
    }

    void *registerDmabuf(int fd, unsigned w, unsigned h, bool tiled)
    {
        const qzsim::drm::FrameGeometry g = qzsim::drm::frameGeometry(w, h, tiled);
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = 0x10100;
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        reg.width = w;
        reg.height = h;
        reg.pitch = g.pitch;
        reg.bpp = 32;
        reg.resourceToRegister = uint64_t(fd);
        reg.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        reg.regionWidth = w;
        reg.regionHeight = h;
        EXPECT_EQ(api.qzEncRegisterResource(enc, &reg), 0);
        return reg.resourceHandle;
    }

    // A frame of the device with img's pixels (through a ppm source).
    int dmabufOf(const Image &img, bool tiled)
    {
        const std::string ppm = dir_ + "/frame.ppm";
        std::string data = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
        for (uint32_t p : img.px) {
            data += char(p >> 16);
            data += char(p >> 8);
            data += char(p);
        }
        std::ofstream(ppm, std::ios::binary) << data;
        return qzsim::drm::ctl::makeFrame(img.width, img.height, tiled, "ppm:" + ppm);
    }

    // Destroys the bitstream buffer, the encoder and the handle (the leak report is then due).
    void finish()
    {
        if (!enc)
            return;
        if (buffer) {
            EXPECT_EQ(api.qzEncDestroyBitstreamBuffer(enc, buffer), 0);
        }
        buffer = nullptr;
        EXPECT_EQ(api.qzEncDestroyEncoder(enc), 0);
        EXPECT_EQ(api.qzEncDestroyHandle(enc, nullptr), 0);
        enc = nullptr;
    }

    std::string streamPath() const { return dir_ + (hevc_ ? "/out.hevc" : "/out.h264"); }
    void writeStream() const { std::ofstream(streamPath(), std::ios::binary) << stream; }

    // The decoded frames (yuv420p at the encoder's size), or none when ffmpeg refused the stream.
    std::vector<std::vector<uint8_t>> decode()
    {
        writeStream();
        int status = -1;
        const std::string yuv = dir_ + "/out.yuv";
        run("ffmpeg -nostdin -v error -xerror -i " + streamPath() + " -f rawvideo -pix_fmt yuv420p -y " + yuv + " 2>" +
                dir_ + "/ffmpeg.log",
            &status);
        EXPECT_EQ(status, 0) << slurp(dir_ + "/ffmpeg.log");
        const std::string all = slurp(yuv);
        const size_t frame = size_t(width) * height * 3 / 2;
        std::vector<std::vector<uint8_t>> frames;
        for (size_t off = 0; frame && off + frame <= all.size(); off += frame)
            frames.emplace_back(all.begin() + long(off), all.begin() + long(off + frame));
        return frames;
    }

    // Picture types in display order ("I", "P", "B"), an IDR/key frame marked with "K".
    std::string pictureTypes()
    {
        writeStream();
        const std::string csv =
            run("ffprobe -v error -show_frames -show_entries frame=key_frame,pict_type -of csv=p=0 " + streamPath());
        std::string types;
        std::istringstream in(csv);
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 3)
                continue;
            types += line[0] == '1' ? "K" : "";
            types += line.substr(2, 1);
        }
        return types;
    }

    // The header elements ffmpeg's trace_headers prints.
    std::string traceHeaders()
    {
        writeStream();
        return run("ffmpeg -nostdin -i " + streamPath() + " -c:v copy -bsf:v trace_headers -f null - 2>&1");
    }

    // Messages of this program since the case began, at a severity, whose text begins with prefix.
    std::vector<std::string> syslogStarting(const std::string &prefix, int severity = -1) const
    {
        std::vector<std::string> found;
        const auto entries = qzsim::ctl::syslogEntries();
        for (size_t i = syslogStart_; i < entries.size(); ++i) {
            const qzsim::ctl::SyslogEntry &e = entries[i];
            if ((e.ident == program_invocation_short_name || e.ident == "qzfbc") && e.message.rfind(prefix, 0) == 0 &&
                (severity < 0 || (e.priority & 7) == severity))
                found.push_back(e.message);
        }
        return found;
    }

    std::string vaTrace() const { return slurp(dir_ + "/trace"); }
    const std::string &dir() const { return dir_; }

    // Number of VA calls of a name in the driver's trace so far.
    int vaCalls(const std::string &call) const
    {
        const std::string t = vaTrace(), key = "\"call\":\"" + call + "\"";
        int n = 0;
        for (size_t p = t.find(key); p != std::string::npos; p = t.find(key, p + 1))
            ++n;
        return n;
    }

    QZ_ENC_API_FUNCTION_LIST api{};
    QZ_ENC_HANDLE enc = nullptr;
    QZ_ENC_PRESET_CONFIG preset{};
    QZ_ENC_INITIALIZE_PARAMS init{};
    void *buffer = nullptr;
    // Edits every picture record before it is encoded.
    std::function<void(QZ_ENC_PIC_PARAMS &)> picture;
    unsigned width = 0, height = 0;
    std::string stream;

private:
    std::string dir_;
    bool hevc_ = false;
    size_t syslogStart_ = 0;
};

} // namespace qztest
