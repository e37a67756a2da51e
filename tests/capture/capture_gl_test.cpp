// GL textures of captured frames through Debian's Mesa (software KMS driver on the simulated card,
// surfaceless EGL): read back through the library's texture dump, equal to the framebuffer.
#include "capture_fixture.h"
#include "syslog_lines.h"

#include <fstream>
#include <iterator>

using namespace captest;

namespace {

class Gl : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QZFBC_DISPLAY_SERVER", "1", 1);
        setenv("QZFBC_XORG_UTILS", "1", 1);
        setenv("EGL_PLATFORM", "surfaceless", 1);
        setenv("MESA_LOADER_DRIVER_OVERRIDE", "kms_swrast", 1);
        dump = std::string(getenv("QZSIM_STATE")) + "/texture.ppm";
        setenv("QZFBC_DUMP_GL_TEXTURE", dump.c_str(), 1);
    }
    // One session's grab of a crop; the texture name it delivered.
    uint32_t grabCrop(int x, int y, int w, int h)
    {
        Capture cap;
        EXPECT_EQ(cap.open(), 0);
        SessionOptions o;
        o.captureType = QZ_FBC_CAPTURE_TO_DRM | QZ_FBC_CAPTURE_TO_GL;
        o.cropX = x;
        o.cropY = y;
        o.cropWidth = w;
        o.cropHeight = h;
        EXPECT_EQ(cap.session(o), 0);
        EXPECT_EQ(cap.setUp(), 0);
        EXPECT_EQ(cap.grab(), 0);
        const auto tex = static_cast<uint32_t>(cap.grabbed.glTexture);
        EXPECT_EQ(*cap.setup.pGlTexture, tex);
        EXPECT_EQ(cap.grab(QZ_FBC_GRAB_FLAGS_NOWAIT), 0);
        EXPECT_EQ(static_cast<uint32_t>(cap.grabbed.glTexture), tex); // one texture per session
        return tex;
    }
    std::string dump;
};

// The dump's pixels (RGB) against the framebuffer pattern at the crop.
std::string ppmDifference(const std::string &path, int x0, int y0, int w, int h)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (bytes.size() != header.size() + size_t(w) * h * 3 || bytes.compare(0, header.size(), header) != 0)
        return "file of " + std::to_string(bytes.size()) + " bytes";
    const auto *rgb = reinterpret_cast<const uint8_t *>(bytes.data() + header.size());
    return firstDifference(
        unsigned(w), unsigned(h),
        [&](unsigned x, unsigned y) {
            const uint8_t *p = rgb + (size_t(y) * w + x) * 3;
            return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        },
        [&](unsigned x, unsigned y) { return qzsim::drm::sourcePixel("pattern", x + x0, y + y0); });
}

} // namespace

TEST_F(Gl, TexturesHoldTheCapturedRectangle)
{
    // The first import sets up EGL for the process (its device file stays open for good).
    ASSERT_NE(grabCrop(0, 0, 1920, 1080), 0u);
    EXPECT_EQ(ppmDifference(dump, 0, 0, 1920, 1080), "");
    for (const char *line : {"EGL_VERSION = ", "EGL_VENDOR = ", "EGL_EXTENSIONS = ", "EGL_CLIENT_APIS = "})
        EXPECT_TRUE(syslogContains(line)) << line;
    EXPECT_TRUE(qztest::syslogHas("dump a gl texture(1920x1080) to " + dump, LOG_INFO));
    const qzsim_drm_counts settled = qzsim::drm::ctl::counts();
    // An odd width (rows of 999 bytes) at the crop's offset.
    ASSERT_NE(grabCrop(101, 37, 333, 211), 0u);
    EXPECT_EQ(ppmDifference(dump, 101, 37, 333, 211), "");
    const qzsim_drm_counts after = qzsim::drm::ctl::counts();
    EXPECT_EQ(after.files, settled.files);
    EXPECT_EQ(after.handles, settled.handles);
    EXPECT_EQ(after.bos, settled.bos);
    EXPECT_EQ(after.cpu_mappings, settled.cpu_mappings);
}

TEST_F(Gl, WithoutEglTheTextureIsZeroAndTheGrabStillSucceeds)
{
    setenv("EGL_PLATFORM", "x11", 1);
    setenv("DISPLAY", ":999", 1); // nobody answers
    EXPECT_EQ(grabCrop(0, 0, 64, 64), 0u);
    EXPECT_TRUE(qztest::syslogHas("eglInitialize failed", LOG_ERR));
    // No texture, no dump.
    EXPECT_FALSE(syslogContains("dump a gl texture"));
    expectNoDeviceLeak();
}
