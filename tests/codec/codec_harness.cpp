// The codec test harness: a codec context driven as the encode API drives it, and ffmpeg's views
// of the stream.
#include "codec_harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "codec/va/va_layer.h"
#include "colour.h"
#include "drmctl.h"

namespace qzcodec::test {

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        throw std::runtime_error("popen " + cmd);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return out;
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string streamFile(Encoder &e)
{
    const std::string path = e.dir() + "/out.h264"; // the harness removes this name
    writeFile(path, e.stream());
    return path;
}

std::vector<Picture> encodePictures(Encoder &e, const Settings &s, unsigned n,
                                    Picture (*make)(uint32_t, uint32_t, unsigned), const std::vector<unsigned> &idrAt)
{
    std::vector<Picture> pics;
    for (unsigned i = 0; i < n; ++i) {
        pics.push_back(make(s.width, s.height, i));
        const bool force = std::find(idrAt.begin(), idrAt.end(), i) != idrAt.end();
        EXPECT_EQ(e.encodeRaw(pics.back(), force).result, 0) << "frame " << i;
    }
    return pics;
}

Picture testPicture(uint32_t w, uint32_t h, unsigned i)
{
    Picture p(size_t(w) * h * 4);
    // Blocks of 16x16 whose colours depend on the block and the frame: every frame differs, and
    // most blocks stay the same between neighbours (so P pictures skip some).
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const unsigned bx = x / 16, by = y / 16;
            const bool moving = bx == (i % ((w + 15) / 16));
            uint8_t *px = &p[(size_t(y) * w + x) * 4];
            px[0] = uint8_t(moving ? 40 + 20 * i : 30 * bx);
            px[1] = uint8_t(moving ? 200 - 10 * i : 40 * by);
            px[2] = uint8_t(moving ? 90 + 7 * i : 17 * (bx + by));
            px[3] = 0xff;
        }
    return p;
}

Yuv expectedYuv(const std::vector<Picture> &pics, uint32_t w, uint32_t h)
{
    namespace colour = qzsim::va::colour;
    Yuv out;
    const size_t ys = size_t(w) * h, cs = ys / 4;
    for (const auto &p : pics) {
        std::vector<uint8_t> y(ys), u(cs), v(cs);
        colour::toYuv420(
            int(w), int(h),
            [&](int x, int yy) {
                const uint8_t *px = &p[(size_t(yy) * w + size_t(x)) * 4];
                return colour::Rgb{px[0], px[1], px[2]};
            },
            y.data(), u.data(), v.data());
        out.bytes.insert(out.bytes.end(), y.begin(), y.end());
        out.bytes.insert(out.bytes.end(), u.begin(), u.end());
        out.bytes.insert(out.bytes.end(), v.begin(), v.end());
    }
    return out;
}

Encoder::Encoder(const Settings &s, const Env &env) : s_(s)
{
    char dir[] = "/tmp/qzcodec.XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("mkdtemp");
    dir_ = dir;
    setenv("LIBVA_DRIVERS_PATH", QZSIM_VA_DRIVERS_PATH, 1);
    setenv("LIBVA_MESSAGING_LEVEL", "0", 1);
    setenv("QZSIM_VA_TRACE", (dir_ + "/trace").c_str(), 1);
    setenv("QZSIM_VA_REPORT", (dir_ + "/report").c_str(), 1);
    for (const char *k : {"QZSIM_VA_PROFILES", "QZSIM_VA_RC", "QZSIM_VA_PACKED", "QZSIM_VA_MAX_REF", "QZSIM_VA_FAIL",
                          "QZSIM_VA_PITCH_PAD", "QZSIM_VA_RT_FORMAT", "QZSIM_VA_SYNC_DELAY_US", "QZSIM_VA_SEGMENTS",
                          "QZFBC_PP", "QZFBC_STATISTIC", "QZFBC_FPSI", "QZFBC_VA_BACKEND", "TO_DEL"})
        unsetenv(k);
    for (auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);

    qzgpuInitCodecContext(&ctx_);
    ctx_.drmFd = open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    ctx_.width = s.width;
    ctx_.height = s.height;
    ctx_.profile = s.profile;
    ctx_.level = s.level;
    ctx_.refCount = s.refCount;
    ctx_.rcMode = s.rcMode;
    ctx_.bitrate = 4000000;
    ctx_.peakBitrate = 8000000;
    ctx_.qpI = ctx_.qpP = ctx_.qpB = s.qp;
    ctx_.initQp = s.qp;
    ctx_.minQp = 0;
    ctx_.maxQp = 51;
    ctx_.intraPeriod = s.intraPeriod;
    ctx_.idrInterval = s.idrInterval;
    ctx_.ipPeriod = s.ipPeriod;
    ctx_.frameRate = 30;
    ctx_.entropy = s.entropy;
    ctx_.pocType = s.pocType;
    ctx_.asyncOutput = s.async;
    buffer_.resize(s.capacity);
    if (qzgpuSetupVa(&ctx_, s.codec, &table_) != 0)
        return;
    setup_ = qzgpuSetupEncode(&ctx_, table_);
}

Encoder::~Encoder()
{
    finish();
    if (ctx_.drmFd >= 0)
        close(ctx_.drmFd);
    std::remove((dir_ + "/trace").c_str());
    std::remove((dir_ + "/report").c_str());
    std::remove((dir_ + "/out.h264").c_str());
    rmdir(dir_.c_str());
}

void Encoder::finish()
{
    if (ended_ || !table_)
        return;
    ended_ = true;
    qzgpuEncodeEnd(&ctx_, table_);
}

CallOutput Encoder::encodeRaw(const Picture &p, bool forceIdr)
{
    return encode(true, &p, -1, 0, 0, forceIdr);
}

CallOutput Encoder::encodeDmaBuf(int fd, uint32_t pitch, uint32_t bufHeight, bool forceIdr, uint32_t x, uint32_t y)
{
    return encode(false, nullptr, fd, pitch, bufHeight, forceIdr, x, y);
}

CallOutput Encoder::encode(bool raw, const Picture *p, int fd, uint32_t pitch, uint32_t bufHeight, bool forceIdr,
                           uint32_t x, uint32_t y)
{
    CallOutput out;
    qzgpuEncodeReorder(&ctx_, table_);
    if (forceIdr || ctx_.forceIdr == 1) {
        ctx_.frameType = QZGPU_H264_IDR;
        ctx_.displayIndex = ctx_.encodeCounter;
        ctx_.forceIdr = 0;
    }
    if (!s_.repeatHeaders && ctx_.displayIndex != 0)
        ctx_.packedHeaders = 0;
    const int slot = int(ctx_.displayIndex % QZGPU_SLOTS);
    qzgpuClaimOutput(&ctx_, slot, buffer_.data(), uint32_t(buffer_.size()));
    if (raw) {
        VASurfaceID s = VA_INVALID_SURFACE;
        out.result = uploadRawFrame(ctx_.vaDpy, p->data(), s_.width, s_.height, 2, &s);
        if (out.result == 0) {
            qzgpuReleaseSlot(&ctx_, slot);
            ctx_.srcSurface[slot] = s;
        }
    } else {
        qzgpuDmaBufFrame f{fd, s_.width, bufHeight, pitch, 32, x, y, 2, 0};
        drmFrameDescriptor d;
        genFrameDescriptor(&f, &d);
        out.result = qzgpuMapFromDrm(nullptr, &d, &ctx_, slot);
    }
    if (out.result == 0)
        out.result = qzgpuEncodeFrame(&ctx_, table_);
    ++ctx_.encodeCounter;
    qzgpuWaitOutput(&ctx_, slot);
    const QZ_ENC_OUTPUT_SLOT &o = ctx_.out[slot];
    out.bytes.assign(o.buffer, o.buffer + o.size);
    out.frameIndex = o.frameIndex;
    out.picType = o.picType;
    out.overflow = o.overflow;
    stream_.insert(stream_.end(), out.bytes.begin(), out.bytes.end());
    return out;
}

std::string Encoder::report() const
{
    return slurp(dir_ + "/report");
}

std::string Encoder::trace() const
{
    return slurp(dir_ + "/trace");
}

std::vector<Unit> traceHeaders(const std::string &path, const std::string &format)
{
    int st = 0;
    const std::string out = run(
        "ffmpeg -hide_banner -nostdin -f " + format + " -i " + path + " -c:v copy -bsf:v trace_headers -f null -", &st);
    std::vector<Unit> units;
    std::istringstream in(out);
    std::string line;
    bool inPackets = false;
    while (std::getline(in, line)) {
        const auto tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos)
            continue;
        const auto close = line.find("] ", tag);
        if (close == std::string::npos)
            continue;
        const std::string body = line.substr(close + 2);
        if (body.rfind("Packet:", 0) == 0) {
            inPackets = true;
            continue;
        }
        if (!inPackets)
            continue;
        if (body.empty() || !isdigit(static_cast<unsigned char>(body[0]))) {
            units.push_back({body, {}});
            continue;
        }
        std::istringstream f(body);
        std::string pos, name, bits, eq;
        int64_t value = 0;
        if (f >> pos >> name >> bits >> eq >> value && !units.empty())
            units.back().e[name] = value;
    }
    return units;
}

std::vector<std::pair<char, int>> probeFrames(const std::string &path)
{
    int st = 0;
    const std::string out =
        run("ffprobe -v error -select_streams v -show_entries frame=pict_type,key_frame -of csv " + path, &st);
    std::vector<std::pair<char, int>> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // frame,KEY,TYPE
        int key = 0;
        char type = '?';
        if (sscanf(line.c_str(), "frame,%d,%c", &key, &type) == 2)
            frames.push_back({type, key});
    }
    return frames;
}

bool decode(const std::string &path, Yuv &out, std::string &log)
{
    const std::string yuv = path + ".yuv";
    int st = 0;
    log = run("ffmpeg -hide_banner -nostdin -v error -xerror -i " + path + " -f rawvideo -pix_fmt yuv420p -y " + yuv,
              &st);
    const std::string bytes = slurp(yuv);
    std::remove(yuv.c_str());
    out.bytes.assign(bytes.begin(), bytes.end());
    return st == 0;
}

void encodeHeldWithWatermark(Encoder &e, const qzgpuEncoder *table, int bType, std::vector<Picture> &pics)
{
    const Settings &s = e.settings();
    const auto g = qzsim::drm::frameGeometry(s.width, s.height, false);
    std::vector<uint8_t> mark(16 * 8 * 4);
    for (size_t i = 0; i < mark.size(); i += 4) {
        mark[i] = 250;
        mark[i + 1] = 20;
        mark[i + 2] = 60;
        mark[i + 3] = 255;
    }
    qzgpuWatermarkSubpicture *wm = createWatermarkSubpicture(e.ctx().vaDpy, mark.data(), 16, 8);
    ASSERT_NE(wm, nullptr);
    for (unsigned i = 0; i < 3; ++i) {
        const std::string src = i == 1 ? "solid:0xff00ff00" : "pattern";
        const int fd = qzsim::drm::ctl::makeFrame(s.width, s.height, false, src);
        ASSERT_GE(fd, 0);
        const int mine = dup(fd);
        Picture p(size_t(s.width) * s.height * 4);
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint32_t v = qzsim::drm::sourcePixel(src, x, y);
                const bool marked = i == 1 && x < 16 && y < 8;
                uint8_t *px = &p[(size_t(y) * s.width + x) * 4];
                px[0] = marked ? 250 : uint8_t(v >> 16);
                px[1] = marked ? 20 : uint8_t(v >> 8);
                px[2] = marked ? 60 : uint8_t(v);
                px[3] = 0xff;
            }
        pics.push_back(p);
        if (i == 1) {
            // The call of the B picture as the encode API makes it: import, associate, encode,
            // deassociate.
            e.ctx().displayIndex = 1; // what the reorder gives it
            qzgpuDmaBufFrame f{fd, s.width, s.height, g.pitch, 32, 0, 0, 2, 0};
            drmFrameDescriptor d;
            genFrameDescriptor(&f, &d);
            qzgpuEncodeReorder(&e.ctx(), table);
            ASSERT_EQ(e.ctx().frameType, bType);
            qzgpuClaimOutput(&e.ctx(), 1, nullptr, 0);
            ASSERT_EQ(qzgpuMapFromDrm(nullptr, &d, &e.ctx(), 1), 0);
            VASurfaceID surface = e.ctx().srcSurface[1];
            ASSERT_EQ(vaAssociateSubpicture(e.ctx().vaDpy, wm->subpicture, &surface, 1, 0, 0, 16, 8, 0, 0, 16, 8, 0),
                      VA_STATUS_SUCCESS);
            EXPECT_EQ(qzgpuEncodeFrame(&e.ctx(), table), 0);
            vaDeassociateSubpicture(e.ctx().vaDpy, wm->subpicture, &surface, 1);
            ++e.ctx().encodeCounter;
            EXPECT_EQ(e.ctx().numHeld, 1);
        } else {
            EXPECT_EQ(e.encodeDmaBuf(fd, g.pitch, s.height).result, 0);
        }
        // Redraw the buffer after its call, as a live desktop would.
        void *m = mmap(nullptr, g.size, PROT_READ | PROT_WRITE, MAP_SHARED, mine, 0);
        ASSERT_NE(m, MAP_FAILED);
        memset(m, 0x7f, g.size);
        munmap(m, g.size);
        close(mine);
    }
    destroyWatermarkSubpicture(e.ctx().vaDpy, wm);
}

} // namespace qzcodec::test
