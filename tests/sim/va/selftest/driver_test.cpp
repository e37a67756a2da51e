// The driver's own edge cases, through real libva: refused configs, knobs, injected failures,
// DMA-BUF import clamping, RGB conversion with subpictures, RGB encode sources and the leak report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <va/va.h>
#include <va/va_drm.h>
#include <va/va_drmcommon.h>
#include <va/va_str.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "colour.h"
#include "drmctl.h"

namespace {

namespace colour = qzsim::va::colour;
using Env = std::vector<std::pair<const char *, std::string>>;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One libva display on the driver, with its knobs set before initialisation.
class Display {
public:
    // The driver reads its knobs during initialisation, so all variables have to be in place
    // before vaInitialize. Failures are not raised here: tests look at initStatus, since some of
    // them want initialisation to fail.
    explicit Display(const Env &env = {})
    {
        // mkdtemp replaces the X characters in place, which takes a writable array and not a
        // literal. A directory per Display keeps one trace or report from mixing with another's.
        char dir[] = "/tmp/qzsim-va.XXXXXX";
        dir_ = mkdtemp(dir);
        setenv("LIBVA_DRIVERS_PATH", QZSIM_VA_DRIVERS_PATH, 1);
        setenv("LIBVA_MESSAGING_LEVEL", "0", 1);
        setenv("QZSIM_VA_TRACE", (dir_ + "/trace").c_str(), 1);
        setenv("QZSIM_VA_REPORT", (dir_ + "/report").c_str(), 1);
        // Environment variables outlive a Display, so the names listed are unset before env is
        // applied; the other way round would erase what the test asked for. env comes last and
        // could even replace the trace and report paths.
        for (const char *k :
             {"QZSIM_VA_PROFILES", "QZSIM_VA_RC", "QZSIM_VA_PACKED", "QZSIM_VA_MAX_REF", "QZSIM_VA_MAX_SLICES",
              "QZSIM_VA_FAIL", "QZSIM_VA_PITCH_PAD", "QZSIM_VA_RT_FORMAT", "QZSIM_VA_SYNC_DELAY_US"})
            unsetenv(k);
        for (auto &[k, v] : env)
            setenv(k, v.c_str(), 1);
        // If the render node does not open, fd_ is -1 and libva gives no display. The next lines
        // then record an invalid display instead of passing null to vaInitialize.
        fd_ = open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
        dpy = vaGetDisplayDRM(fd_);
        int major = 0, minor = 0;
        initStatus = dpy ? vaInitialize(dpy, &major, &minor) : VA_STATUS_ERROR_INVALID_DISPLAY;
    }
    // The display goes before the descriptor it works on is closed, and the two files go before
    // rmdir, which removes only an empty directory.
    ~Display()
    {
        terminate();
        if (fd_ >= 0)
            close(fd_);
        std::remove((dir_ + "/trace").c_str());
        std::remove((dir_ + "/report").c_str());
        rmdir(dir_.c_str());
    }
    // Public so that a test can end the display early and then read the report, which lists what
    // was still alive at that point. Clearing dpy makes the second call, from the destructor, do
    // nothing.
    void terminate()
    {
        if (dpy)
            vaTerminate(dpy); // also frees the display after a failed initialisation
        dpy = nullptr;
    }
    std::string report() const { return slurp(dir_ + "/report"); }
    std::string trace() const { return slurp(dir_ + "/trace"); }

    VADisplay dpy = nullptr;
    // Starts as an error so that a display cannot pass for initialised by default.
    VAStatus initStatus = VA_STATUS_ERROR_UNKNOWN;

private:
    std::string dir_;
    int fd_ = -1;
};

// Takes the attributes by value so that call sites can write a braced list, and because
// vaCreateConfig wants a pointer to non-const. An empty list passes a count of 0.
VAStatus createConfig(VADisplay dpy, VAProfile p, VAEntrypoint e, std::vector<VAConfigAttrib> attribs, VAConfigID *id)
{
    return vaCreateConfig(dpy, p, e, attribs.data(), int(attribs.size()), id);
}

TEST(VaDriver, RefusesConfigsThatWereNotOffered)
{
    struct Row {
        const char *what;
        Env env;
        VAProfile profile;
        VAEntrypoint entrypoint;
        std::vector<VAConfigAttrib> attribs;
        VAStatus expected;
    };
    // The knob values are libva's own flag bits. 0x10 is VA_RC_CQP alone, so asking for VBR falls
    // outside it, and packed value 1 is the sequence header alone, so a request for sequence and
    // slice together fails on the slice. With rate control 0 the encode config is refused even
    // though the row asks for no attribute at all.
    const std::vector<Row> rows = {
        {"offered",
         {},
         VAProfileH264ConstrainedBaseline,
         VAEntrypointEncSlice,
         {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420}, {VAConfigAttribRateControl, VA_RC_CQP}},
         VA_STATUS_SUCCESS},
        {"10-bit surfaces on Main",
         {},
         VAProfileHEVCMain,
         VAEntrypointEncSlice,
         {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420_10}},
         VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT},
        {"mode outside the knob",
         {{"QZSIM_VA_RC", "0x10"}},
         VAProfileH264Main,
         VAEntrypointEncSlice,
         {{VAConfigAttribRateControl, VA_RC_VBR}},
         VA_STATUS_ERROR_ATTR_NOT_SUPPORTED},
        {"two modes at once",
         {},
         VAProfileH264Main,
         VAEntrypointEncSlice,
         {{VAConfigAttribRateControl, VA_RC_CBR | VA_RC_CQP}},
         VA_STATUS_ERROR_ATTR_NOT_SUPPORTED},
        {"no rate control offered",
         {{"QZSIM_VA_RC", "0"}},
         VAProfileH264Main,
         VAEntrypointEncSlice,
         {},
         VA_STATUS_ERROR_ATTR_NOT_SUPPORTED},
        {"packed slice not offered",
         {{"QZSIM_VA_PACKED", "1"}},
         VAProfileH264High,
         VAEntrypointEncSlice,
         {{VAConfigAttribEncPackedHeaders, VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_SLICE}},
         VA_STATUS_ERROR_ATTR_NOT_SUPPORTED},
        {"interlaced",
         {},
         VAProfileH264High,
         VAEntrypointEncSlice,
         {{VAConfigAttribEncInterlaced, VA_ENC_INTERLACED_FRAME}},
         VA_STATUS_ERROR_ATTR_NOT_SUPPORTED},
        {"decoding", {}, VAProfileH264High, VAEntrypointVLD, {}, VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT},
        {"profile hidden by the knob",
         {{"QZSIM_VA_PROFILES", "h264cb,vpp"}},
         VAProfileHEVCMain,
         VAEntrypointEncSlice,
         {},
         VA_STATUS_ERROR_UNSUPPORTED_PROFILE},
        {"RGB processing",
         {},
         VAProfileNone,
         VAEntrypointVideoProc,
         {{VAConfigAttribRTFormat, VA_RT_FORMAT_RGB32}},
         VA_STATUS_SUCCESS},
    };
    for (const Row &r : rows) {
        // A display for each row, because the knobs are read once at initialisation and cannot
        // change afterwards.
        Display d(r.env);
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS) << r.what;
        VAConfigID id = VA_INVALID_ID;
        EXPECT_EQ(createConfig(d.dpy, r.profile, r.entrypoint, r.attribs, &id), r.expected) << r.what;
        // A refused config left no id to destroy, so cleanup is limited to the rows that succeed.
        if (r.expected == VA_STATUS_SUCCESS) {
            EXPECT_EQ(vaDestroyConfig(d.dpy, id), VA_STATUS_SUCCESS) << r.what;
        }
    }
}

TEST(VaDriver, KnobsSwitchEachAttribute)
{
    struct Row {
        Env env;
        VAProfile profile;
        VAConfigAttribType type;
        uint32_t expected;
    };
    // The reference limit packs two counts, list 0 in the low half and list 1 in the high half: 1
    // | 1 << 16 is one of each, 0x20002 two of each, and Constrained Baseline, which has no B
    // pictures, has 1 for list 0 alone. Zero is treated differently per knob: no packed headers is
    // reported as the value 0, while a slice limit of 0 makes the attribute unsupported.
    const std::vector<Row> rows = {
        {{}, VAProfileH264ConstrainedBaseline, VAConfigAttribEncMaxRefFrames, 1},
        {{}, VAProfileH264High, VAConfigAttribEncMaxRefFrames, 1 | 1 << 16},
        {{{"QZSIM_VA_MAX_REF", "0x20002"}}, VAProfileHEVCMain, VAConfigAttribEncMaxRefFrames, 0x20002},
        {{}, VAProfileH264Main, VAConfigAttribRateControl, VA_RC_CQP | VA_RC_CBR | VA_RC_VBR | VA_RC_QVBR},
        {{{"QZSIM_VA_RC", "0x10"}}, VAProfileH264Main, VAConfigAttribRateControl, VA_RC_CQP},
        {{{"QZSIM_VA_PACKED", "0"}}, VAProfileH264Main, VAConfigAttribEncPackedHeaders, 0},
        {{{"QZSIM_VA_MAX_SLICES", "0"}}, VAProfileH264Main, VAConfigAttribEncMaxSlices, VA_ATTRIB_NOT_SUPPORTED},
        {{{"QZSIM_VA_RT_FORMAT", "0x20000"}}, VAProfileHEVCMain, VAConfigAttribRTFormat, VA_RT_FORMAT_RGB32},
        {{}, VAProfileH264Main, VAConfigAttribEncMacroblockInfo, VA_ATTRIB_NOT_SUPPORTED},
    };
    for (const Row &r : rows) {
        Display d(r.env);
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        // The value starts at 0 and the driver fills it in. An attribute it does not offer still
        // returns success from the query, with VA_ATTRIB_NOT_SUPPORTED as the value.
        VAConfigAttrib a{r.type, 0};
        ASSERT_EQ(vaGetConfigAttributes(d.dpy, r.profile, VAEntrypointEncSlice, &a, 1), VA_STATUS_SUCCESS);
        EXPECT_EQ(a.value, r.expected) << vaConfigAttribTypeStr(r.type);
    }
}

TEST(VaDriver, BadKnobsFailInitialisation)
{
    // One bad value per display: text where a number belongs, a rule with no result, a decimal
    // result (parseStatus takes numbers only with 0x), an unknown status name, the same name after
    // an equals sign, a start position of 0, and a segment count below the range. In the 1@0 rule
    // the status 0x1 is well formed, which leaves the count part as the one to refuse.
    for (Env env : {Env{{"QZSIM_VA_RC", "fast"}}, Env{{"QZSIM_VA_FAIL", "vaCreateConfig"}},
                    Env{{"QZSIM_VA_FAIL", "vaCreateConfig:1"}}, Env{{"QZSIM_VA_FAIL", "vaEndPicture:NOPE"}},
                    Env{{"QZSIM_VA_FAIL", "vaEndPicture:1=NOPE"}}, Env{{"QZSIM_VA_FAIL", "init:0x1:1@0"}},
                    Env{{"QZSIM_VA_SEGMENTS", "0"}}}) {
        Display d(env);
        EXPECT_NE(d.initStatus, VA_STATUS_SUCCESS) << env[0].second;
    }
}

// A small picture cycle through most entries; returns the name of the first call that failed.
struct Outcome {
    // Empty means that no call failed, which is what the run without rules expects.
    std::string call;
    VAStatus status = VA_STATUS_SUCCESS;
};

// After a failure the cycle skips the calls that depend on the failed one but goes on with the
// rest and with the cleanup. A refused vaDeriveImage, for example, still lets the subpicture and
// conversion parts run, so the driver is also exercised after the failure.
Outcome runCycle(VADisplay dpy)
{
    Outcome o;
    // Keeps only the first failure, so knock-on errors from later calls cannot hide the injected
    // one. The boolean result guards the calls nested under it.
    auto check = [&](const char *call, VAStatus s) {
        if (s != VA_STATUS_SUCCESS && o.call.empty()) {
            o.call = call;
            o.status = s;
        }
        return s == VA_STATUS_SUCCESS;
    };
    VAConfigID cfg;
    VAConfigAttrib rt{VAConfigAttribRTFormat, VA_RT_FORMAT_RGB32};
    if (!check("vaCreateConfig", vaCreateConfig(dpy, VAProfileNone, VAEntrypointVideoProc, &rt, 1, &cfg)))
        return o;
    VASurfaceID src, dst;
    VASurfaceAttrib nv12{VASurfaceAttribPixelFormat, VA_SURFACE_ATTRIB_SETTABLE, {VAGenericValueTypeInteger, {}}};
    // The attribute value is a union, so its integer member is set by name once the braces have
    // zeroed it.
    nv12.value.value.i = VA_FOURCC_NV12;
    // Both creations are recorded under the same name, so the outcome tells that vaCreateSurfaces
    // failed but not which of the two. The source is RGB32 and the target NV12, which makes the
    // picture below a colour conversion.
    if (check("vaCreateSurfaces", vaCreateSurfaces(dpy, VA_RT_FORMAT_RGB32, 32, 16, &src, 1, nullptr, 0)) &&
        check("vaCreateSurfaces", vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, 32, 16, &dst, 1, &nv12, 1))) {
        VAImage img;
        if (check("vaDeriveImage", vaDeriveImage(dpy, src, &img))) {
            void *p = nullptr;
            // Unmapping is tried only after a successful map, but the image is destroyed either
            // way since it exists by now.
            if (check("vaMapBuffer", vaMapBuffer(dpy, img.buf, &p)))
                check("vaUnmapBuffer", vaUnmapBuffer(dpy, img.buf));
            check("vaDestroyImage", vaDestroyImage(dpy, img.image_id));
        }
        // 32 bits per pixel at depth 32. With the least significant byte first, the masks put red
        // in byte 0, green in 1, blue in 2 and alpha in 3.
        VAImageFormat rgba{VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0xff, 0xff00, 0xff0000, 0xff000000, {}};
        VAImage sub;
        if (check("vaCreateImage", vaCreateImage(dpy, &rgba, 8, 8, &sub))) {
            VASubpictureID sp;
            if (check("vaCreateSubpicture", vaCreateSubpicture(dpy, sub.image_id, &sp))) {
                // The whole 8x8 image goes unscaled to (4,4), covering columns and rows 4 to 11 of
                // the 32x16 source.
                if (check("vaAssociateSubpicture", vaAssociateSubpicture(dpy, sp, &src, 1, 0, 0, 8, 8, 4, 4, 8, 8, 0)))
                    check("vaDeassociateSubpicture", vaDeassociateSubpicture(dpy, sp, &src, 1));
                // Released in reverse order of creation: the association, the subpicture, then the
                // image it was made from.
                check("vaDestroySubpicture", vaDestroySubpicture(dpy, sp));
            }
            check("vaDestroyImage", vaDestroyImage(dpy, sub.image_id));
        }
        VAContextID ctx;
        if (check("vaCreateContext", vaCreateContext(dpy, cfg, 32, 16, VA_PROGRESSIVE, nullptr, 0, &ctx))) {
            // Zeroed, so both region pointers are null, which stands for the whole source and the
            // whole target.
            VAProcPipelineParameterBuffer pp{};
            pp.surface = src;
            VABufferID buf;
            if (check("vaCreateBuffer",
                      vaCreateBuffer(dpy, ctx, VAProcPipelineParameterBufferType, sizeof pp, 1, &pp, &buf))) {
                // A failure at one step keeps the later steps of the picture from running. Sync
                // and destroy run regardless, and check ignores their status once a failure is
                // recorded.
                if (check("vaBeginPicture", vaBeginPicture(dpy, ctx, dst)) &&
                    check("vaRenderPicture", vaRenderPicture(dpy, ctx, &buf, 1)))
                    check("vaEndPicture", vaEndPicture(dpy, ctx));
                check("vaSyncSurface", vaSyncSurface(dpy, dst));
                check("vaDestroyBuffer", vaDestroyBuffer(dpy, buf));
            }
            check("vaDestroyContext", vaDestroyContext(dpy, ctx));
        }
    }
    vaDestroySurfaces(dpy, &src, 1);
    vaDestroySurfaces(dpy, &dst, 1);
    check("vaDestroyConfig", vaDestroyConfig(dpy, cfg));
    return o;
}

TEST(VaDriver, InjectedFailuresReachTheCallerByNameAndNumber)
{
    {
        // Proves first that the cycle passes with no rules; without this a failure in a row below
        // could come from the cycle itself and not from its rule.
        Display clean;
        ASSERT_EQ(clean.initStatus, VA_STATUS_SUCCESS);
        Outcome o = runCycle(clean.dpy);
        EXPECT_EQ(o.call, "") << vaErrorStr(o.status);
    }
    struct Row {
        const char *rule;
        const char *call;
        VAStatus status;
    };
    // Rules with :1 fail one call, and the one without a count applies with no limit given. The
    // vaSyncSurface row gives its status as a number, 0x26, and expects it back as
    // VA_STATUS_ERROR_TIMEDOUT, which covers the numeric branch of parseStatus.
    const Row rows[] = {
        {"vaCreateConfig:ERROR_OPERATION_FAILED:1", "vaCreateConfig", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaCreateSurfaces:ERROR_ALLOCATION_FAILED:1@2", "vaCreateSurfaces", VA_STATUS_ERROR_ALLOCATION_FAILED},
        {"vaDeriveImage:ERROR_OPERATION_FAILED", "vaDeriveImage", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaMapBuffer:ERROR_INVALID_BUFFER:1", "vaMapBuffer", VA_STATUS_ERROR_INVALID_BUFFER},
        {"vaCreateImage:ERROR_OPERATION_FAILED:1", "vaCreateImage", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaCreateSubpicture:ERROR_MAX_NUM_EXCEEDED:1", "vaCreateSubpicture", VA_STATUS_ERROR_MAX_NUM_EXCEEDED},
        {"vaAssociateSubpicture:ERROR_OPERATION_FAILED:1", "vaAssociateSubpicture", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaCreateContext:ERROR_OPERATION_FAILED:1", "vaCreateContext", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaCreateBuffer:ERROR_ALLOCATION_FAILED:1", "vaCreateBuffer", VA_STATUS_ERROR_ALLOCATION_FAILED},
        {"vaBeginPicture:ERROR_SURFACE_BUSY:1", "vaBeginPicture", VA_STATUS_ERROR_SURFACE_BUSY},
        {"vaRenderPicture:ERROR_OPERATION_FAILED:1", "vaRenderPicture", VA_STATUS_ERROR_OPERATION_FAILED},
        {"vaEndPicture:ERROR_ENCODING_ERROR:1", "vaEndPicture", VA_STATUS_ERROR_ENCODING_ERROR},
        {"vaSyncSurface:0x26:1", "vaSyncSurface", VA_STATUS_ERROR_TIMEDOUT},
        {"vaDestroyBuffer:ERROR_OPERATION_FAILED:1", "vaDestroyBuffer", VA_STATUS_ERROR_OPERATION_FAILED},
    };
    for (const Row &r : rows) {
        // Rules are parsed at initialisation and their calls counted from there, so each row
        // starts with a new display.
        Display d(Env{{"QZSIM_VA_FAIL", r.rule}});
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS) << r.rule;
        Outcome o = runCycle(d.dpy);
        EXPECT_EQ(o.call, r.call) << r.rule;
        EXPECT_EQ(o.status, r.status) << r.rule;
        // Read while the display is still open: the driver has to have its trace lines in the file
        // by now, not just at termination.
        EXPECT_NE(d.trace().find("\"injected\""), std::string::npos) << r.rule;
    }
    // init is not a libva call name but stands for the driver's own initialisation, so this
    // failure shows in initStatus and no cycle can run.
    Display failingInit(Env{{"QZSIM_VA_FAIL", "init:ERROR_OPERATION_FAILED:1"}});
    EXPECT_NE(failingInit.initStatus, VA_STATUS_SUCCESS);
}

// A memfd standing in for an exported buffer, filled with 32-bit pixels.
struct Memfd {
    int fd = -1;
    // ftruncate gives the object its size, and the bytes not written later read as zero. EXPECT is
    // used because a fatal ASSERT returns from the function, which googletest does not allow in a
    // constructor.
    explicit Memfd(size_t size) : fd(memfd_create("qzsim-va-test", MFD_CLOEXEC))
    {
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    }
    ~Memfd() { close(fd); }
    // pwrite at offset 0 leaves the file position alone. Writing more bytes than the object holds
    // would make it grow, so callers testing a short object cut their data first.
    void write(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
};

// Wraps a descriptor in a 32-bit RGB surface by way of two attributes: one says the memory is a
// PRIME descriptor, the other points to its layout. handle and ext are locals, so the driver has
// to take what it needs before vaCreateSurfaces returns. dataSize is passed on as declared, even
// when the object is smaller, which is what the clamping test depends on.
VAStatus importRgb(VADisplay dpy, int fd, int w, int h, uint32_t pitch, uint32_t dataSize, VASurfaceID *out)
{
    // libva takes buffer handles as an array of uintptr_t, so the descriptor is widened into a
    // variable whose address can be given.
    uintptr_t handle = uintptr_t(fd);
    VASurfaceAttribExternalBuffers ext{};
    ext.pixel_format = VA_FOURCC_BGRX;
    ext.width = uint32_t(w);
    ext.height = uint32_t(h);
    ext.data_size = dataSize;
    ext.num_planes = 1;
    ext.pitches[0] = pitch;
    ext.buffers = &handle;
    ext.num_buffers = 1;
    VASurfaceAttrib attribs[2] = {};
    attribs[0].type = VASurfaceAttribMemoryType;
    attribs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[0].value.type = VAGenericValueTypeInteger;
    attribs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME;
    attribs[1].type = VASurfaceAttribExternalBufferDescriptor;
    attribs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribs[1].value.type = VAGenericValueTypePointer;
    attribs[1].value.value.p = &ext;
    return vaCreateSurfaces(dpy, VA_RT_FORMAT_RGB32, unsigned(w), unsigned(h), out, 1, attribs, 2);
}

// Runs the VPP conversion of `src` into a new NV12 surface and returns its planes as I420.
std::vector<uint8_t> convert(VADisplay dpy, VASurfaceID src, int w, int h)
{
    // Stays empty when the target cannot be read back, so the comparison in the caller fails as
    // well.
    std::vector<uint8_t> out;
    VAConfigID cfg;
    // The config names the format of the target, not that of the RGB source.
    VAConfigAttrib rt{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
    EXPECT_EQ(vaCreateConfig(dpy, VAProfileNone, VAEntrypointVideoProc, &rt, 1, &cfg), VA_STATUS_SUCCESS);
    VASurfaceID dst;
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, unsigned(w), unsigned(h), &dst, 1, nullptr, 0),
              VA_STATUS_SUCCESS);
    VAContextID ctx;
    EXPECT_EQ(vaCreateContext(dpy, cfg, w, h, VA_PROGRESSIVE, nullptr, 0, &ctx), VA_STATUS_SUCCESS);
    VAProcPipelineParameterBuffer pp{};
    pp.surface = src;
    VABufferID buf;
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAProcPipelineParameterBufferType, sizeof pp, 1, &pp, &buf), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaBeginPicture(dpy, ctx, dst), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaRenderPicture(dpy, ctx, &buf, 1), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaEndPicture(dpy, ctx), VA_STATUS_SUCCESS);
    VAImage img;
    void *p = nullptr;
    if (vaDeriveImage(dpy, dst, &img) == VA_STATUS_SUCCESS && vaMapBuffer(dpy, img.buf, &p) == VA_STATUS_SUCCESS) {
        auto *b = static_cast<const uint8_t *>(p);
        // Copies w bytes per row and steps by the driver's pitch, which drops any padding at the
        // end of a row.
        for (int y = 0; y < h; ++y)
            out.insert(out.end(), b + img.offsets[0] + size_t(y) * img.pitches[0],
                       b + img.offsets[0] + size_t(y) * img.pitches[0] + w);
        // NV12 stores U and V as pairs in its second plane. The outer loop collects all U bytes
        // first and all V bytes after them; a 32x16 picture gives 512 luma, 128 U and 128 V bytes,
        // 768 in all.
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x)
                    out.push_back(b[img.offsets[1] + size_t(y) * img.pitches[1] + size_t(x) * 2 + c]);
        vaUnmapBuffer(dpy, img.buf);
        vaDestroyImage(dpy, img.image_id);
    } else {
        ADD_FAILURE() << "no image of the target";
    }
    // The objects are local to this function, so tests that expect an empty leak report depend on
    // this cleanup.
    vaDestroyBuffer(dpy, buf);
    vaDestroyContext(dpy, ctx);
    vaDestroySurfaces(dpy, &dst, 1);
    vaDestroyConfig(dpy, cfg);
    return out;
}

// Computes the answer a conversion must match byte for byte, in the same plane order that convert
// returns. For 32x16 the Y plane starts at 0, U at 512 and V at 640. Width and height have to be
// even for the chroma sizes to come out.
std::vector<uint8_t> expectedYuv(int w, int h, const std::function<colour::Rgb(int, int)> &at)
{
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    uint8_t *y = out.data();
    colour::toYuv420(w, h, at, y, y + w * h, y + w * h + w * h / 4);
    return out;
}

// The mask keeps channels within 0 to 255: x = 7 gives 259, which becomes 3. A step to the right
// changes red and blue, a step down changes green and blue, so a picture shifted by a row or a
// column does not match.
colour::Rgb patternAt(int x, int y)
{
    return {(x * 37) & 255, (y * 53) & 255, ((x + y) * 11) & 255};
}

// Lays pixels out in memory order blue, green, red, filler, in rows of pitch bytes. pitch must be
// at least w * 4; the bytes beyond that stay zero.
std::vector<uint8_t> bgrx(int w, int h, uint32_t pitch, const std::function<colour::Rgb(int, int)> &at)
{
    std::vector<uint8_t> b(size_t(pitch) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            colour::Rgb p = at(x, y);
            uint8_t *q = &b[size_t(y) * pitch + size_t(x) * 4];
            q[0] = uint8_t(p.b), q[1] = uint8_t(p.g), q[2] = uint8_t(p.r), q[3] = 0xff;
        }
    return b;
}

TEST(VaDriver, ImportReadsStayInsideTheDeclaredSize)
{
    const int w = 32, h = 16;
    // 128 bytes of pixels plus 64 of padding make 192. A reader that assumed tightly packed rows
    // would pick up the wrong pixels from the second row on.
    const uint32_t pitch = w * 4 + 64;
    struct Row {
        const char *what;
        size_t objectSize;
        uint32_t declared;
        int visibleRows; // rows the conversion may read; the rest read as black
        bool overrun;
    };
    // The whole picture is 192 * 16 = 3072 bytes. Declaring 1536 leaves 8 readable rows, and an
    // object of 768 bytes leaves 4 however much is declared, so the smaller of the two sizes sets
    // the limit.
    const Row rows[] = {
        {"exact", pitch * h, pitch * h, h, false},
        {"declared half the rows", pitch * h, pitch * h / 2, h / 2, true},
        {"object smaller than declared", pitch * h / 4, pitch * h, h / 4, true},
    };
    for (const Row &r : rows) {
        Display d;
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        Memfd buf(r.objectSize);
        std::vector<uint8_t> pixels = bgrx(w, h, pitch, patternAt);
        // Cut to the object's size, because writing all 3072 bytes would enlarge the memfd and
        // undo the short-object case.
        pixels.resize(r.objectSize);
        buf.write(pixels);
        VASurfaceID s;
        ASSERT_EQ(importRgb(d.dpy, buf.fd, w, h, pitch, r.declared, &s), VA_STATUS_SUCCESS) << r.what;
        std::vector<uint8_t> got = convert(d.dpy, s, w, h);
        // Rows beyond the limit are expected as black before conversion, so the expected bytes are
        // those of black in YUV and not zeros.
        auto clamped = [&](int x, int y) { return y < r.visibleRows ? patternAt(x, y) : colour::Rgb{0, 0, 0}; };
        EXPECT_EQ(got, expectedYuv(w, h, clamped)) << r.what;
        // Compares both ways: the trace must mention an overrun in the clamped rows and must not
        // in the exact one.
        EXPECT_EQ(d.trace().find("\"overrun\"") != std::string::npos, r.overrun) << r.what;
        vaDestroySurfaces(d.dpy, &s, 1);
    }
}

TEST(VaDriver, ImportKeepsItsOwnDescriptorAndNeverWritesTheBuffer)
{
    const int w = 16, h = 16;
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    std::vector<uint8_t> pixels = bgrx(w, h, w * 4, patternAt);
    VASurfaceID s;
    {
        // Lives only in this block: its destructor closes the descriptor before the conversion
        // below, which then works only if the surface holds a descriptor of its own.
        Memfd buf(pixels.size());
        buf.write(pixels);
        ASSERT_EQ(importRgb(d.dpy, buf.fd, w, h, w * 4, uint32_t(pixels.size()), &s), VA_STATUS_SUCCESS);
        // The client closes its descriptor; the surface lives on.
    }
    EXPECT_EQ(convert(d.dpy, s, w, h), expectedYuv(w, h, patternAt));
    VAImage img;
    // Deriving an image would give the client a mapping of the imported memory, so the driver has
    // to refuse it.
    EXPECT_NE(vaDeriveImage(d.dpy, s, &img), VA_STATUS_SUCCESS) << "an imported buffer is never handed out";
    // The surface is left undestroyed on purpose, so that termination has an import to report as
    // leaked.
    d.terminate();
    EXPECT_NE(d.report().find("\"leak\":\"import\""), std::string::npos) << d.report();
}

// A frame exported by the DRM device, imported at the aligned height a client declares: rows the
// object does not hold read as black and the overrun is reported.
TEST(VaDriver, ImportsAFrameExportedByTheDevice)
{
    struct Row {
        unsigned width, height, declaredHeight;
    };
    // The second frame holds 30 rows but is declared with 32, as a client that aligns heights
    // would do; rows 30 and 31 are the ones beyond the frame.
    for (const Row &r : {Row{64, 32, 32}, Row{48, 30, 32}}) {
        Display d;
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        // The pitch and size come from the device's own geometry and are not computed here. The
        // last argument is false for a linear frame; the tiled test passes true.
        qzsim::drm::FrameGeometry g = qzsim::drm::frameGeometry(r.width, r.height, false);
        int fd = qzsim::drm::ctl::makeFrame(r.width, r.height, false);
        VASurfaceID s;
        ASSERT_EQ(importRgb(d.dpy, fd, int(r.width), int(r.declaredHeight), g.pitch, g.pitch * r.declaredHeight, &s),
                  VA_STATUS_SUCCESS);
        // Closed right after the import, so the reads below go through the surface's own
        // reference.
        close(fd);
        auto frame = [&](int x, int y) {
            if (unsigned(y) >= r.height)
                return colour::Rgb{0, 0, 0};
            // The pixel is a packed number with red in bits 16 to 23, green in 8 to 15 and blue in
            // 0 to 7, taken apart to compare with the colour code.
            uint32_t v = qzsim::drm::sourcePixel("pattern", unsigned(x), unsigned(y));
            return colour::Rgb{int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
        };
        EXPECT_EQ(convert(d.dpy, s, int(r.width), int(r.declaredHeight)),
                  expectedYuv(int(r.width), int(r.declaredHeight), frame));
        // Worked out from the real object size instead of the row count, since an object may be
        // larger than pitch times height. The product is taken in 64 bits so that it cannot wrap.
        bool overrun = g.size < uint64_t(g.pitch) * r.declaredHeight;
        EXPECT_EQ(d.trace().find("\"overrun\"") != std::string::npos, overrun) << r.height;
        vaDestroySurfaces(d.dpy, &s, 1);
        // Ended before the report is read, with the surface already destroyed, so an empty report
        // shows that the import was released.
        d.terminate();
        EXPECT_EQ(d.report(), "");
    }
}

TEST(VaDriver, SubpicturesAreBlendedAtTheirDestination)
{
    const int w = 32, h = 16;
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    VASurfaceID s;
    ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_RGB32, w, h, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
    VAImage img;
    void *p = nullptr;
    ASSERT_EQ(vaDeriveImage(d.dpy, s, &img), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaMapBuffer(d.dpy, img.buf, &p), VA_STATUS_SUCCESS);
    // Built with the pitch the driver chose for the surface, so the rows line up and one memcpy
    // can fill it.
    std::vector<uint8_t> pixels = bgrx(w, h, img.pitches[0], patternAt);
    std::memcpy(p, pixels.data(), pixels.size());
    vaUnmapBuffer(d.dpy, img.buf);
    vaDestroyImage(d.dpy, img.image_id);
    // An 8x4 RGBA overlay: opaque white on the left half, transparent on the right.
    VAImageFormat rgba{VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0xff, 0xff00, 0xff0000, 0xff000000, {}};
    VAImage sub;
    ASSERT_EQ(vaCreateImage(d.dpy, &rgba, 8, 4, &sub), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaMapBuffer(d.dpy, sub.buf, &p), VA_STATUS_SUCCESS);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t *q = static_cast<uint8_t *>(p) + sub.offsets[0] + size_t(y) * sub.pitches[0] + size_t(x) * 4;
            // The colour is white in the transparent half too. A blend that ignored alpha would
            // paint all 16 columns white instead of the first 8.
            q[0] = q[1] = q[2] = 255;
            q[3] = x < 4 ? 255 : 0;
        }
    vaUnmapBuffer(d.dpy, sub.buf);
    VASubpictureID sp;
    ASSERT_EQ(vaCreateSubpicture(d.dpy, sub.image_id, &sp), VA_STATUS_SUCCESS);
    // Scaled 2x onto (4,2)-(20,10).
    ASSERT_EQ(vaAssociateSubpicture(d.dpy, sp, &s, 1, 0, 0, 8, 4, 4, 2, 16, 8, 0), VA_STATUS_SUCCESS);
    auto blended = [](int x, int y) {
        // Scaling by 2 turns the 4 opaque columns into x 4 to 11 and the 4 rows into y 2 to 9. The
        // transparent half covers x 12 to 19, where the pattern must show through.
        bool white = x >= 4 && x < 12 && y >= 2 && y < 10;
        return white ? colour::Rgb{255, 255, 255} : patternAt(x, y);
    };
    EXPECT_EQ(convert(d.dpy, s, w, h), expectedYuv(w, h, blended));
    ASSERT_EQ(vaDeassociateSubpicture(d.dpy, sp, &s, 1), VA_STATUS_SUCCESS);
    // The plain pattern has to come back once the association is gone, which shows that blending
    // takes place during the conversion and does not alter the source surface.
    EXPECT_EQ(convert(d.dpy, s, w, h), expectedYuv(w, h, patternAt));
    // The subpicture goes before the image it was created from, and both go before the empty
    // report is expected.
    vaDestroySubpicture(d.dpy, sp);
    vaDestroyImage(d.dpy, sub.image_id);
    vaDestroySurfaces(d.dpy, &s, 1);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

// One packed header as a test describes it. hasEmulationBytes tells the driver that the bytes are
// escaped already and must go out as they are.
struct Packed {
    uint32_t type;
    bool hasEmulationBytes;
    std::vector<uint8_t> bytes;
    uint32_t bits = 0; // bit_length; 0: all of `bytes`
};

// Every 00 00 0x (x <= 2) in the stream begins a start code.
bool wellEscaped(const std::vector<uint8_t> &s)
{
    // Written as i + 2 < size so that streams shorter than three bytes skip the loop without the
    // unsigned size wrapping.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] || s[i + 1] || s[i + 2] > 2)
            continue;
        // Accepts the start codes 00 00 01 and 00 00 00 01 and steps past their zeros. An escaped
        // 00 00 03 01 never gets here because 3 is above 2, while a bare 00 00 02 or a longer run
        // of zeros in the data is refused.
        if (s[i + 2] == 1 || (s[i + 2] == 0 && i + 3 < s.size() && s[i + 3] == 1))
            i += 2;
        else
            return false;
    }
    return true;
}

// Codes `source` as one 16x16 IDR picture of Constrained Baseline, with the packed headers given
// (rendered before the parameters), and returns the coded bytes.
std::vector<uint8_t> encodeMacroblock(VADisplay dpy, VASurfaceID source, const std::vector<Packed> &packed = {})
{
    std::vector<uint8_t> stream;
    VAConfigID cfg;
    EXPECT_EQ(createConfig(dpy, VAProfileH264ConstrainedBaseline, VAEntrypointEncSlice,
                           {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420}}, &cfg),
              VA_STATUS_SUCCESS);
    VAContextID ctx;
    EXPECT_EQ(vaCreateContext(dpy, cfg, 16, 16, VA_PROGRESSIVE, nullptr, 0, &ctx), VA_STATUS_SUCCESS);
    VABufferID coded;
    // Far more than one macroblock needs: its raw samples are 384 bytes, plus headers and escape
    // bytes.
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAEncCodedBufferType, 65536, 1, nullptr, &coded), VA_STATUS_SUCCESS);
    VAEncSequenceParameterBufferH264 seq{};
    // One macroblock each way is 16x16 pixels, the same size the context is created with. Frame
    // macroblocks only means progressive coding, and chroma format 1 is 4:2:0.
    seq.picture_width_in_mbs = 1;
    seq.picture_height_in_mbs = 1;
    seq.seq_fields.bits.frame_mbs_only_flag = 1;
    seq.seq_fields.bits.chroma_format_idc = 1;
    VAEncPictureParameterBufferH264 pic{};
    pic.CurrPic.picture_id = source;
    pic.coded_buf = coded;
    pic.pic_init_qp = 26;
    pic.pic_fields.bits.idr_pic_flag = 1;
    pic.pic_fields.bits.reference_pic_flag = 1;
    VAEncSliceParameterBufferH264 slice{};
    slice.num_macroblocks = 1;
    slice.slice_type = 2;
    // A zeroed entry would name surface 0, so unused reference entries are marked invalid
    // explicitly.
    for (auto &r : slice.RefPicList0)
        r.picture_id = VA_INVALID_SURFACE;
    std::vector<VABufferID> bufs;
    // Collects ids in the order of creation, and that is the order they are rendered in. The cast
    // is needed because vaCreateBuffer takes a pointer to non-const data.
    auto add = [&](VABufferType type, unsigned size, const void *data) {
        VABufferID id = VA_INVALID_ID;
        EXPECT_EQ(vaCreateBuffer(dpy, ctx, type, size, 1, const_cast<void *>(data), &id), VA_STATUS_SUCCESS);
        bufs.push_back(id);
    };
    // Each parameter buffer is followed directly by its data, the pairing that collect in the
    // driver requires.
    for (const Packed &h : packed) {
        VAEncPackedHeaderParameterBuffer param{};
        param.type = h.type;
        // A bit length of 0 in the row means the bytes are used in full: 7 bytes give 56 bits.
        param.bit_length = h.bits ? h.bits : uint32_t(h.bytes.size() * 8);
        param.has_emulation_bytes = h.hasEmulationBytes;
        add(VAEncPackedHeaderParameterBufferType, sizeof param, &param);
        add(VAEncPackedHeaderDataBufferType, unsigned(h.bytes.size()), h.bytes.data());
    }
    // Added after the packed headers so that a packed slice header is already waiting when the
    // slice parameters arrive and can be paired with them.
    add(VAEncSequenceParameterBufferType, sizeof seq, &seq);
    add(VAEncPictureParameterBufferType, sizeof pic, &pic);
    add(VAEncSliceParameterBufferType, sizeof slice, &slice);
    EXPECT_EQ(vaBeginPicture(dpy, ctx, source), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaRenderPicture(dpy, ctx, bufs.data(), int(bufs.size())), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaEndPicture(dpy, ctx), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaSyncBuffer(dpy, coded, 0), VA_STATUS_SUCCESS);
    void *p = nullptr;
    if (vaMapBuffer(dpy, coded, &p) == VA_STATUS_SUCCESS) {
        // Coded data is a linked list of segments, more than one when QZSIM_VA_SEGMENTS splits it,
        // so the pieces are joined until next is null. This has to finish before the unmap, after
        // which the pointers may not be used.
        for (auto *seg = static_cast<VACodedBufferSegment *>(p); seg;
             seg = static_cast<VACodedBufferSegment *>(seg->next))
            stream.insert(stream.end(), static_cast<uint8_t *>(seg->buf), static_cast<uint8_t *>(seg->buf) + seg->size);
        vaUnmapBuffer(dpy, coded);
    }
    for (VABufferID b : bufs)
        vaDestroyBuffer(dpy, b);
    vaDestroyBuffer(dpy, coded);
    vaDestroyContext(dpy, ctx);
    vaDestroyConfig(dpy, cfg);
    return stream;
}

// An imported RGB32 surface is the source of an H.264 encode with no packed headers at all: the
// driver writes its own slice header, and the I_PCM samples are the fixed conversion of the source.
TEST(VaDriver, RgbSurfaceIsTheSourceOfAYuvEncode)
{
    const int w = 16, h = 16;
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    auto bright = [](int x, int y) { return colour::Rgb{64 + x * 8, 64 + y * 8, 200}; }; // no zero bytes in YUV
    std::vector<uint8_t> pixels = bgrx(w, h, w * 4, bright);
    // Imported as it is, with no padding: the pitch is 64 bytes and the object 1024 bytes, exactly
    // 16 rows.
    Memfd buf(pixels.size());
    buf.write(pixels);
    VASurfaceID s;
    ASSERT_EQ(importRgb(d.dpy, buf.fd, w, h, w * 4, uint32_t(pixels.size()), &s), VA_STATUS_SUCCESS);
    std::vector<uint8_t> stream = encodeMacroblock(d.dpy, s);
    // One IDR NAL (start code, header 0x65) ending with the 384 PCM bytes and the stop byte.
    std::vector<uint8_t> yuv = expectedYuv(w, h, bright);
    // 5 bytes of start code and NAL header plus 256 luma and 128 chroma bytes. Strictly greater,
    // because the slice header and macroblock type lie in between.
    ASSERT_GT(stream.size(), 5 + yuv.size());
    // 0x65 is a reference NAL of type 5, an IDR slice, after a four-byte start code.
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
    // The last 385 bytes are the 384 samples and the stop byte, which this range leaves out.
    // Counting from the end works only because the source has no zero bytes after conversion, so
    // no escape byte can fall among the samples.
    EXPECT_EQ(std::vector<uint8_t>(stream.end() - 385, stream.end() - 1), yuv);
    EXPECT_EQ(stream.back(), 0x80);
    // No packed slice header was given, so the trace has to say that the driver wrote this one.
    EXPECT_NE(d.trace().find("\"header\":\"driver\""), std::string::npos);
    // Reads the object back through the test's own descriptor to show that encoding left the
    // client's memory as it was.
    std::vector<uint8_t> after(pixels.size());
    ASSERT_EQ(pread(buf.fd, after.data(), after.size(), 0), ssize_t(after.size()));
    EXPECT_EQ(after, pixels) << "the imported buffer was written";
    vaDestroySurfaces(d.dpy, &s, 1);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

// Packed headers come out in render order; those without emulation-prevention bytes get them,
// a packed slice header is continued by the slice data and the unit escaped as a whole.
TEST(VaDriver, PackedHeadersAreEscapedUnlessTheySayTheyAre)
{
    using Bytes = std::vector<uint8_t>;
    // After the NAL header the payload holds 00 00 01 and 00 00 02, both of which need an escape.
    // The 03 goes in before the 01 and before the 02, giving the escaped form below, while the
    // start code in front stays untouched.
    const Bytes sps = {0, 0, 0, 1, 0x67, 0, 0, 1, 0, 0, 2};
    const Bytes spsEscaped = {0, 0, 0, 1, 0x67, 0, 0, 3, 1, 0, 0, 3, 2};
    const Bytes sei = {0, 0, 0, 1, 0x06, 5, 0x80};
    // The driver does not read a packed slice header: any bits do, here 67 of them ending in "111".
    const Bytes slice = {0, 0, 0, 1, 0x65, 0, 0, 1, 0xe0};
    // Holds only the whole bytes of the header: 64 of the 67 bits, with an escape before the final
    // 01. The other three bits share their byte with slice data, so that byte is checked
    // separately in the loop.
    const Bytes sliceEscaped = {0, 0, 0, 1, 0x65, 0, 0, 3, 1};
    struct Row {
        const char *what;
        std::vector<Packed> packed;
        Bytes prefix; // what the stream starts with
    };
    const std::vector<Row> rows = {
        {"escaped by the driver", {{VAEncPackedHeaderSequence, false, sps}}, spsEscaped},
        {"already escaped", {{VAEncPackedHeaderSequence, true, spsEscaped}}, spsEscaped},
        {"render order",
         {{VAEncPackedHeaderRawData, true, sei}, {VAEncPackedHeaderSequence, false, sps}},
         [&] {
             // Builds the expected start from both headers in the order rendered, SEI first,
             // although a sequence header would more usually lead.
             Bytes b = sei;
             b.insert(b.end(), spsEscaped.begin(), spsEscaped.end());
             return b;
         }()},
        {"packed slice header", {{VAEncPackedHeaderSlice, false, slice, 67}}, sliceEscaped},
    };
    for (const Row &r : rows) {
        Display d;
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        VASurfaceID s;
        ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, 16, 16, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
        // The surface was never written. Its zero samples make the macroblock a long run that
        // needs many escapes, which the check below relies on.
        Bytes stream = encodeMacroblock(d.dpy, s, r.packed);
        ASSERT_GE(stream.size(), r.prefix.size()) << r.what;
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + long(r.prefix.size())), r.prefix) << r.what;
        // A fresh CPU surface holds zeros, which its PCM samples carry: they come out escaped.
        EXPECT_TRUE(wellEscaped(stream)) << r.what;
        // The 384 samples have to follow the headers; escapes and the slice header make the stream
        // longer still.
        EXPECT_GT(stream.size(), r.prefix.size() + 384) << r.what;
        if (r.packed[0].type == VAEncPackedHeaderSlice) {
            // The top three bits of the next byte are the ends of the packed header, 111, or 7
            // after the shift. If the driver had padded the header to a full byte, or restarted
            // it, the slice data would not join on here.
            EXPECT_EQ(stream[r.prefix.size()] >> 5, 7) << "slice data continues after bit 67";
            EXPECT_NE(d.trace().find("\"header\":\"packed\""), std::string::npos);
        }
        vaDestroySurfaces(d.dpy, &s, 1);
    }
}

TEST(VaDriver, LeakReportListsWhatIsStillAlive)
{
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    VAConfigID cfg;
    ASSERT_EQ(createConfig(d.dpy, VAProfileH264High, VAEntrypointEncSlice, {}, &cfg), VA_STATUS_SUCCESS);
    VASurfaceID s;
    ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, 16, 16, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
    VAContextID ctx;
    ASSERT_EQ(vaCreateContext(d.dpy, cfg, 16, 16, VA_PROGRESSIVE, &s, 1, &ctx), VA_STATUS_SUCCESS);
    VABufferID b;
    ASSERT_EQ(vaCreateBuffer(d.dpy, ctx, VAEncCodedBufferType, 4096, 1, nullptr, &b), VA_STATUS_SUCCESS);
    // Nothing has been destroyed on purpose: one object of each of four kinds is still alive, and
    // termination has to list them all.
    d.terminate();
    std::string report = d.report();
    for (const char *kind : {"surface", "buffer", "context", "config"})
        EXPECT_NE(report.find(std::string("\"leak\":\"") + kind + "\""), std::string::npos) << kind << "\n" << report;
}

TEST(VaDriver, SurfacePitchFollowsTheKnob)
{
    // 64 pixels of 4 bytes make 256 bytes per row without padding and 448 with a pad of 192. The
    // pad is counted in bytes, not pixels.
    for (auto [pad, pitch] : {std::pair{"0", 64u * 4}, std::pair{"192", 64u * 4 + 192}}) {
        Display d(Env{{"QZSIM_VA_PITCH_PAD", pad}});
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        VASurfaceID s;
        ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_RGB32, 64, 8, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
        VAImage img;
        ASSERT_EQ(vaDeriveImage(d.dpy, s, &img), VA_STATUS_SUCCESS);
        EXPECT_EQ(img.pitches[0], pitch);
        // The padding belongs to the storage of each of the 8 rows, so the size grows from 2048 to
        // 3584 bytes.
        EXPECT_EQ(img.data_size, pitch * 8);
        vaDestroyImage(d.dpy, img.image_id);
        vaDestroySurfaces(d.dpy, &s, 1);
    }
}

} // namespace

namespace {

TEST(VaDriver, DerivedImageOutlivesItsSurface)
{
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    VASurfaceID s;
    ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, 16, 16, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
    VAImage img;
    void *p = nullptr;
    ASSERT_EQ(vaDeriveImage(d.dpy, s, &img), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaMapBuffer(d.dpy, img.buf, &p), VA_STATUS_SUCCESS);
    // Fills the whole derived image, so the byte read back after the surface is gone has a known
    // value.
    std::memset(p, 0x5a, img.data_size);
    vaUnmapBuffer(d.dpy, img.buf);
    // Destroyed while the derived image still exists. The image shares the surface's storage, so
    // the driver has to keep that storage alive until the image goes as well.
    ASSERT_EQ(vaDestroySurfaces(d.dpy, &s, 1), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaMapBuffer(d.dpy, img.buf, &p), VA_STATUS_SUCCESS);
    // The last byte is the one that would be out of reach if the storage had been released or
    // shortened.
    EXPECT_EQ(static_cast<uint8_t *>(p)[img.data_size - 1], 0x5a);
    vaUnmapBuffer(d.dpy, img.buf);
    // Has to release the shared storage in the end, or the report below would not be empty.
    EXPECT_EQ(vaDestroyImage(d.dpy, img.image_id), VA_STATUS_SUCCESS);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

} // namespace

namespace {

// A created image of `fourcc` with every byte set by `fill(offset)`.
VAImage makeImage(VADisplay dpy, uint32_t fourcc, int w, int h, const std::function<uint8_t(size_t)> &fill)
{
    // Only the fourcc is filled in; the masks and depth stay zero, so the driver has to recognise
    // the format by its code alone.
    VAImageFormat f{};
    f.fourcc = fourcc;
    VAImage img{};
    EXPECT_EQ(vaCreateImage(dpy, &f, w, h, &img), VA_STATUS_SUCCESS);
    void *p = nullptr;
    if (vaMapBuffer(dpy, img.buf, &p) == VA_STATUS_SUCCESS) {
        // Runs over data_size and not over the visible pixels, which sets chroma and any padding
        // too.
        for (size_t i = 0; i < img.data_size; ++i)
            static_cast<uint8_t *>(p)[i] = fill(i);
        vaUnmapBuffer(dpy, img.buf);
    }
    return img;
}

// Copies the bytes out before unmapping, since the mapped pointer may not be used afterwards.
std::vector<uint8_t> imageBytes(VADisplay dpy, const VAImage &img)
{
    void *p = nullptr;
    EXPECT_EQ(vaMapBuffer(dpy, img.buf, &p), VA_STATUS_SUCCESS);
    std::vector<uint8_t> out(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + img.data_size);
    vaUnmapBuffer(dpy, img.buf);
    return out;
}

TEST(VaDriver, ImagesPutAndGetRectangles)
{
    const int w = 32, h = 16;
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    VASurfaceID s;
    ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, w, h, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
    // Gives neighbouring bytes different values: offsets 0, 1 and 2 hold 1, 8 and 15. The sequence
    // wraps at 256 and repeats only after 256 bytes, so a misplaced copy shows.
    VAImage src = makeImage(d.dpy, VA_FOURCC_NV12, w, h, [](size_t i) { return uint8_t(i * 7 + 1); });
    VAImage back = makeImage(d.dpy, VA_FOURCC_NV12, w, h, [](size_t) { return 0; });
    // The whole picture there and back.
    ASSERT_EQ(vaPutImage(d.dpy, s, src.image_id, 0, 0, w, h, 0, 0, w, h), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaGetImage(d.dpy, s, 0, 0, w, h, back.image_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(imageBytes(d.dpy, back), imageBytes(d.dpy, src));
    // A 16x8 corner of the image lands at (8,4): luma rows and the interleaved chroma pairs move.
    VAImage blank = makeImage(d.dpy, VA_FOURCC_NV12, w, h, [](size_t) { return 0; });
    // Clears the surface first, so that bytes outside the rectangle put next are known to be 0.
    ASSERT_EQ(vaPutImage(d.dpy, s, blank.image_id, 0, 0, w, h, 0, 0, w, h), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaPutImage(d.dpy, s, src.image_id, 0, 0, 16, 8, 8, 4, 16, 8), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaGetImage(d.dpy, s, 0, 0, w, h, back.image_id), VA_STATUS_SUCCESS);
    // The full surface is read back, so the checks below can look both inside and outside the
    // rectangle.
    std::vector<uint8_t> got = imageBytes(d.dpy, back), want = imageBytes(d.dpy, src);
    // The first pixel of the rectangle, (8,4) on the surface, holds (0,0) of the image.
    EXPECT_EQ(got[back.offsets[0] + 4 * back.pitches[0] + 8], want[src.offsets[0]]);
    // The last pixel: row 4 + 7 = 11 and column 8 + 15 = 23 hold (15,7) of the image.
    EXPECT_EQ(got[back.offsets[0] + 11 * back.pitches[0] + 23], want[src.offsets[0] + 7 * src.pitches[0] + 15]);
    // One row above the rectangle must still be 0 from the blank image.
    EXPECT_EQ(got[back.offsets[0] + 3 * back.pitches[0] + 8], 0);
    // Chroma has half the rows, so luma row 4 is chroma row 2. Column 8 is the fifth pair of two
    // bytes each, which puts it at byte 8 again; the next line checks the other half of the pair.
    EXPECT_EQ(got[back.offsets[1] + 2 * back.pitches[1] + 8], want[src.offsets[1]]);
    EXPECT_EQ(got[back.offsets[1] + 2 * back.pitches[1] + 9], want[src.offsets[1] + 1]);

    VAImage rgba = makeImage(d.dpy, VA_FOURCC_RGBA, w, h, [](size_t) { return 0; });
    // got holds the status of a call made while the table is being built, so all of the calls have
    // run before the loop starts comparing.
    struct Refusal {
        const char *what;
        VAStatus got, expected;
    };
    // The first put would end at column 24 + 16 = 40 and the first get at 1 + 32 = 33, both past
    // the width of 32. The other rows give an image of a different format and ids that no call
    // here returned.
    const Refusal refusals[] = {
        {"put beyond the surface", vaPutImage(d.dpy, s, src.image_id, 0, 0, 16, 8, 24, 0, 16, 8),
         VA_STATUS_ERROR_INVALID_PARAMETER},
        {"get beyond the surface", vaGetImage(d.dpy, s, 1, 0, w, h, back.image_id), VA_STATUS_ERROR_INVALID_PARAMETER},
        {"other format", vaGetImage(d.dpy, s, 0, 0, w, h, rgba.image_id), VA_STATUS_ERROR_INVALID_IMAGE_FORMAT},
        {"no such image", vaPutImage(d.dpy, s, 0x7777, 0, 0, w, h, 0, 0, w, h), VA_STATUS_ERROR_INVALID_IMAGE},
        {"no such surface", vaGetImage(d.dpy, 0x7777, 0, 0, w, h, back.image_id), VA_STATUS_ERROR_INVALID_SURFACE},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.got, r.expected) << r.what;
    for (const VAImage &img : {src, back, blank, rgba})
        vaDestroyImage(d.dpy, img.image_id);
    vaDestroySurfaces(d.dpy, &s, 1);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

} // namespace

namespace {

using Bytes = std::vector<uint8_t>;

// VPS, SPS and PPS of a 64x64 Main stream as ffmpeg's hevc_vaapi writes them (escaped).
const Bytes kHevcVps = {0,    0,    0, 1,    0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0,
                        0,    0x03, 0, 0xb0, 0,    0,    0x03, 0,    0,    0x03, 0,    0x1e, 0x2c,
                        0x0c, 0,    0, 0x03, 0,    0x04, 0,    0,    0x03, 0,    0x2b, 0xa0};
const Bytes kHevcSps = {0,    0,    0,    1,    0x42, 0x01, 0x01, 0x01, 0x60, 0,    0,    0x03, 0,    0xb0, 0,    0,
                        0x03, 0,    0,    0x03, 0,    0x1e, 0xa0, 0x20, 0x81, 0x05, 0x89, 0x2e, 0xe4, 0x21, 0x12, 0x30,
                        0x16, 0x80, 0x80, 0,    0,    0x03, 0,    0x80, 0,    0,    0x05, 0x6b, 0xe1, 0,    0x82};
const Bytes kHevcPps = {0, 0, 0, 1, 0x44, 0x01, 0xc0, 0x6c, 0x60, 0x44, 0x80};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two 64x64 HEVC pictures, an IDR with `packed` before its parameters and a P picture with no
// packed header at all, so the driver writes both slice headers from what it gathered.
struct HevcPair {
    // Both start as errors, so a picture that never reaches vaEndPicture cannot count as coded.
    VAStatus first = VA_STATUS_ERROR_UNKNOWN, second = VA_STATUS_ERROR_UNKNOWN;
    Bytes stream;
};

// The statuses of vaEndPicture are returned and not checked here, because some rows expect the
// first picture to be refused. The other calls have to succeed either way.
HevcPair encodeHevcPair(VADisplay dpy, const std::vector<Packed> &packed)
{
    HevcPair out;
    const int w = 64, h = 64;
    VAConfigID cfg;
    EXPECT_EQ(createConfig(dpy, VAProfileHEVCMain, VAEntrypointEncSlice,
                           {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420}}, &cfg),
              VA_STATUS_SUCCESS);
    VASurfaceID src[2];
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, w, h, src, 2, nullptr, 0), VA_STATUS_SUCCESS);
    VAContextID ctx;
    EXPECT_EQ(vaCreateContext(dpy, cfg, w, h, VA_PROGRESSIVE, nullptr, 0, &ctx), VA_STATUS_SUCCESS);
    VABufferID coded[2];
    for (VABufferID &c : coded)
        EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAEncCodedBufferType, 65536, 1, nullptr, &c), VA_STATUS_SUCCESS);
    VAEncSequenceParameterBufferHEVC seq{};
    seq.general_profile_idc = 1;
    seq.general_level_idc = 30;
    seq.pic_width_in_luma_samples = w;
    seq.pic_height_in_luma_samples = h;
    seq.seq_fields.bits.chroma_format_idc = 1;
    seq.seq_fields.bits.amp_enabled_flag = 1;
    // With the minimum sizes left at 0, the smallest coding block is 8x8 and a difference of 2
    // makes the largest 32x32. A 64x64 picture then has 2 by 2 of them, the 4 units the slice
    // declares below.
    seq.log2_diff_max_min_luma_coding_block_size = 2;
    seq.log2_diff_max_min_transform_block_size = 3;
    for (int i = 0; i < 2; ++i) {
        VAEncPictureParameterBufferHEVC pic{};
        // The picture order count equals the index: 0 for the IDR, 1 for the P picture. The source
        // surface also serves as the reconstructed picture.
        pic.decoded_curr_pic = {src[i], i, 0, 0, {}};
        // Unused references carry both an invalid surface and the invalid flag, because a zeroed
        // entry would look like surface 0. The P picture then replaces the first entry with the
        // IDR.
        for (auto &r : pic.reference_frames)
            r = {VA_INVALID_SURFACE, 0, VA_PICTURE_HEVC_INVALID, 0, {}};
        if (i)
            pic.reference_frames[0] = {src[0], 0, 0, 0, {}};
        pic.coded_buf = coded[i];
        pic.pic_init_qp = 25; // the PPS's init_qp_minus26 is -1
        // HEVC NAL type 19 is an IDR picture and type 1 an ordinary trailing picture that may be
        // referenced.
        pic.nal_unit_type = i ? 1 : 19;
        pic.pic_fields.bits.idr_pic_flag = !i;
        pic.pic_fields.bits.coding_type = i ? 2 : 1;
        pic.pic_fields.bits.reference_pic_flag = 1;
        VAEncSliceParameterBufferHEVC slice{};
        slice.num_ctu_in_slice = 4;
        slice.slice_type = i ? 1 : 2;
        slice.max_num_merge_cand = 5;
        // Both lists have 15 entries and are emptied for both pictures; only list 0 of the P
        // picture gets a reference.
        for (auto *list : {slice.ref_pic_list0, slice.ref_pic_list1})
            for (int k = 0; k < 15; ++k)
                list[k] = {VA_INVALID_SURFACE, 0, VA_PICTURE_HEVC_INVALID, 0, {}};
        if (i)
            slice.ref_pic_list0[0] = {src[0], 0, 0, 0, {}};
        std::vector<VABufferID> bufs;
        auto add = [&](VABufferType type, unsigned size, const void *data) {
            VABufferID id = VA_INVALID_ID;
            EXPECT_EQ(vaCreateBuffer(dpy, ctx, type, size, 1, const_cast<void *>(data), &id), VA_STATUS_SUCCESS);
            bufs.push_back(id);
        };
        // The second picture sends neither sequence parameters nor packed headers, so it can be
        // coded only from what the context kept of the first.
        if (!i) {
            add(VAEncSequenceParameterBufferType, sizeof seq, &seq);
            for (const Packed &p : packed) {
                VAEncPackedHeaderParameterBuffer param{p.type, uint32_t(p.bytes.size() * 8), p.hasEmulationBytes, {}};
                add(VAEncPackedHeaderParameterBufferType, sizeof param, &param);
                add(VAEncPackedHeaderDataBufferType, unsigned(p.bytes.size()), p.bytes.data());
            }
        }
        add(VAEncPictureParameterBufferType, sizeof pic, &pic);
        add(VAEncSliceParameterBufferType, sizeof slice, &slice);
        EXPECT_EQ(vaBeginPicture(dpy, ctx, src[i]), VA_STATUS_SUCCESS);
        EXPECT_EQ(vaRenderPicture(dpy, ctx, bufs.data(), int(bufs.size())), VA_STATUS_SUCCESS);
        (i ? out.second : out.first) = vaEndPicture(dpy, ctx);
        void *p = nullptr;
        // For a refused picture this may yield no bytes. The caller checks the statuses before it
        // looks at the stream.
        if (vaSyncSurface(dpy, src[i]) == VA_STATUS_SUCCESS && vaMapBuffer(dpy, coded[i], &p) == VA_STATUS_SUCCESS) {
            for (auto *seg = static_cast<VACodedBufferSegment *>(p); seg;
                 seg = static_cast<VACodedBufferSegment *>(seg->next))
                out.stream.insert(out.stream.end(), static_cast<uint8_t *>(seg->buf),
                                  static_cast<uint8_t *>(seg->buf) + seg->size);
            vaUnmapBuffer(dpy, coded[i]);
        }
        // Done inside the loop because the ids are collected anew for each picture; the coded
        // buffers live until both pictures are done.
        for (VABufferID b : bufs)
            vaDestroyBuffer(dpy, b);
    }
    for (VABufferID c : coded)
        vaDestroyBuffer(dpy, c);
    vaDestroyContext(dpy, ctx);
    vaDestroySurfaces(dpy, src, 2);
    vaDestroyConfig(dpy, cfg);
    return out;
}

// ffmpeg decodes the stream with -xerror; returns the number of decoded frames (-1: refused).
int decodedFrames(const Bytes &stream, const char *format)
{
    // Works in a directory of its own because ffmpeg reads and writes files. The frame count
    // assumes 64x64 pictures.
    char dir[] = "/tmp/qzsim-va-dec.XXXXXX";
    std::string d = mkdtemp(dir);
    std::string in = d + "/in", out = d + "/out.yuv";
    // The stream object is a temporary and closes at the end of this statement, so the file is
    // complete before ffmpeg opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(stream.data()), long(stream.size()));
    std::string cmd = std::string("ffmpeg -nostdin -loglevel error -xerror -f ") + format + " -i " + in +
                      " -f rawvideo -pix_fmt yuv420p " + out;
    int rc = std::system(cmd.c_str());
    // Read before the files are removed. A 64x64 picture in 4:2:0 takes 6144 bytes, so two frames
    // make 12288; anything but exit code 0 counts as refused, whatever was written.
    long size = long(slurp(out).size());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(d.c_str());
    return rc == 0 ? int(size / (64 * 64 * 3 / 2)) : -1;
}

// The SPS may come in a sequence header of its own and the PPS in a picture header; a P picture
// without packed headers then still gets the driver's own slice header from the last of each.
TEST(VaDriver, HevcParameterSetsAreGatheredAcrossPackedHeaders)
{
    struct Row {
        const char *what;
        std::vector<Packed> packed;
        bool coded;
    };
    const Packed vpsAndSps{VAEncPackedHeaderSequence, true, concat({kHevcVps, kHevcSps})};
    // The last two rows must be refused: one has no PPS at all, and the other carries its SPS in a
    // picture header, where the driver does not accept one. The three before them spread the same
    // sets over one, three and two headers and must all code.
    const Row rows[] = {
        {"one sequence header", {{VAEncPackedHeaderSequence, true, concat({kHevcVps, kHevcSps, kHevcPps})}}, true},
        {"VPS, SPS and PPS apart",
         {{VAEncPackedHeaderSequence, true, kHevcVps},
          {VAEncPackedHeaderSequence, true, kHevcSps},
          {VAEncPackedHeaderPicture, true, kHevcPps}},
         true},
        {"PPS in a picture header after the SPS", {vpsAndSps, {VAEncPackedHeaderPicture, true, kHevcPps}}, true},
        {"no PPS anywhere", {vpsAndSps}, false},
        {"SPS only in a picture header",
         {{VAEncPackedHeaderSequence, true, kHevcVps}, {VAEncPackedHeaderPicture, true, concat({kHevcSps, kHevcPps})}},
         false},
    };
    for (const Row &r : rows) {
        Display d;
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        HevcPair got = encodeHevcPair(d.dpy, r.packed);
        // A refused first picture is the whole expectation here; the second one and the stream are
        // not looked at, and the display ends through its destructor.
        if (!r.coded) {
            EXPECT_NE(got.first, VA_STATUS_SUCCESS) << r.what;
            continue;
        }
        EXPECT_EQ(got.first, VA_STATUS_SUCCESS) << r.what;
        EXPECT_EQ(got.second, VA_STATUS_SUCCESS) << r.what;
        // The driver wrote both slice headers itself, so they must agree with the parameter sets
        // in the stream for a strict decoder to return both frames.
        EXPECT_EQ(decodedFrames(got.stream, "hevc"), 2) << r.what;
        d.terminate();
        EXPECT_EQ(d.report(), "") << r.what;
    }
}

} // namespace

namespace {

// One 16x16 Constrained Baseline IDR picture of `source` into `coded`, left for the caller to sync.
void renderIdr(VADisplay dpy, VAContextID ctx, VASurfaceID source, VABufferID coded)
{
    // The same parameters as encodeMacroblock uses, but the context and the coded buffer belong to
    // the caller and there is no sync, so the state before completion can be observed.
    VAEncSequenceParameterBufferH264 seq{};
    seq.picture_width_in_mbs = 1;
    seq.picture_height_in_mbs = 1;
    seq.seq_fields.bits.frame_mbs_only_flag = 1;
    seq.seq_fields.bits.chroma_format_idc = 1;
    VAEncPictureParameterBufferH264 pic{};
    pic.CurrPic.picture_id = source;
    pic.coded_buf = coded;
    pic.pic_init_qp = 26;
    pic.pic_fields.bits.idr_pic_flag = 1;
    pic.pic_fields.bits.reference_pic_flag = 1;
    VAEncSliceParameterBufferH264 slice{};
    slice.num_macroblocks = 1;
    slice.slice_type = 2;
    for (auto &r : slice.RefPicList0)
        r.picture_id = VA_INVALID_SURFACE;
    VABufferID bufs[3];
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAEncSequenceParameterBufferType, sizeof seq, 1, &seq, &bufs[0]),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAEncPictureParameterBufferType, sizeof pic, 1, &pic, &bufs[1]),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAEncSliceParameterBufferType, sizeof slice, 1, &slice, &bufs[2]),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(vaBeginPicture(dpy, ctx, source), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaRenderPicture(dpy, ctx, bufs, 3), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaEndPicture(dpy, ctx), VA_STATUS_SUCCESS);
    // Destroyed before any sync, even when completion is delayed. That works because the driver
    // copied their contents in vaRenderPicture.
    for (VABufferID b : bufs)
        vaDestroyBuffer(dpy, b);
}

// Adds up the sizes of the linked segments. A buffer whose picture is still pending maps
// successfully and adds up to 0, so emptiness is seen in the count and not in the status.
size_t codedBytes(VADisplay dpy, VABufferID coded)
{
    size_t n = 0;
    void *p = nullptr;
    EXPECT_EQ(vaMapBuffer(dpy, coded, &p), VA_STATUS_SUCCESS);
    for (auto *seg = static_cast<VACodedBufferSegment *>(p); seg; seg = static_cast<VACodedBufferSegment *>(seg->next))
        n += seg->size;
    vaUnmapBuffer(dpy, coded);
    return n;
}

// With QZSIM_VA_SYNC_DELAY_US a picture completes only at a sync of its render target (or of its
// coded buffer): a map before that finds it empty, and a target destroyed first loses the output.
TEST(VaDriver, DelayedCompletionWaitsForTheSync)
{
    enum class Sync { Surface, Buffer, DestroyFirst };
    for (Sync how : {Sync::Surface, Sync::Buffer, Sync::DestroyFirst}) {
        // A delay of 20000 microseconds, 20 milliseconds. Setting the knob at all is what makes
        // the driver hold back the output.
        Display d(Env{{"QZSIM_VA_SYNC_DELAY_US", "20000"}});
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        VAConfigID cfg;
        ASSERT_EQ(createConfig(d.dpy, VAProfileH264ConstrainedBaseline, VAEntrypointEncSlice, {}, &cfg),
                  VA_STATUS_SUCCESS);
        VAContextID ctx;
        ASSERT_EQ(vaCreateContext(d.dpy, cfg, 16, 16, VA_PROGRESSIVE, nullptr, 0, &ctx), VA_STATUS_SUCCESS);
        VABufferID coded;
        ASSERT_EQ(vaCreateBuffer(d.dpy, ctx, VAEncCodedBufferType, 65536, 1, nullptr, &coded), VA_STATUS_SUCCESS);
        VASurfaceID s;
        ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, 16, 16, &s, 1, nullptr, 0), VA_STATUS_SUCCESS);
        renderIdr(d.dpy, ctx, s, coded);
        VASurfaceStatus status{};
        EXPECT_EQ(vaQuerySurfaceStatus(d.dpy, s, &status), VA_STATUS_SUCCESS);
        // Until something syncs it, the target has to report that it is still being rendered.
        EXPECT_EQ(status, VASurfaceRendering);
        // Mapping alone must not complete the picture; after this the buffer still has to wait for
        // one of the three cases below.
        EXPECT_EQ(codedBytes(d.dpy, coded), 0u) << "mapped before the sync";
        switch (how) {
        case Sync::Surface:
            EXPECT_EQ(vaSyncSurface(d.dpy, s), VA_STATUS_SUCCESS);
            break;
        case Sync::Buffer:
            // A sync of the coded buffer has to complete the target as well; the status check
            // after the switch looks at the surface in both cases.
            EXPECT_EQ(vaSyncBuffer(d.dpy, coded, VA_TIMEOUT_INFINITE), VA_STATUS_SUCCESS);
            break;
        case Sync::DestroyFirst:
            EXPECT_EQ(vaDestroySurfaces(d.dpy, &s, 1), VA_STATUS_SUCCESS);
            break;
        }
        // In the DestroyFirst case the surface id is gone, so its status is neither queried nor is
        // it destroyed again.
        if (how != Sync::DestroyFirst) {
            EXPECT_EQ(vaQuerySurfaceStatus(d.dpy, s, &status), VA_STATUS_SUCCESS);
            EXPECT_EQ(status, VASurfaceReady);
            // More than the 384 raw samples of the macroblock, so the delayed output has arrived
            // complete with its headers.
            EXPECT_GT(codedBytes(d.dpy, coded), 384u);
            vaDestroySurfaces(d.dpy, &s, 1);
        } else {
            // The output was lost with its target, and a later map must not bring it back.
            EXPECT_EQ(codedBytes(d.dpy, coded), 0u);
        }
        vaDestroyBuffer(d.dpy, coded);
        vaDestroyContext(d.dpy, ctx);
        vaDestroyConfig(d.dpy, cfg);
        d.terminate();
        // Compared in both directions: lost output appears in the report only when the surface was
        // destroyed first.
        EXPECT_EQ(d.report().find("\"lost\":\"output\"") != std::string::npos, how == Sync::DestroyFirst) << d.report();
    }
}

} // namespace

namespace {

// A frame the device records as tiled (the default desktop's kind) is read detiled, also from a
// region inside it (the plane offset of a linear frame naming the region's first pixel), one starting
// inside a tile and on a band's last row among them.
TEST(VaDriver, TiledFramesAreReadThroughTheDevicesTilingMetadata)
{
    struct Row {
        unsigned width, height, x, y, w, h;
    };
    // Whole frames first and last, two regions in between. The region at (8,4) is 48x20 inside a
    // 96x40 frame, and the one at (5,3) starts at an odd column and row, so its pixels do not
    // begin where a tile does.
    for (const Row &r :
         {Row{64, 32, 0, 0, 64, 32}, Row{96, 40, 8, 4, 48, 20}, Row{96, 40, 5, 3, 48, 20}, Row{48, 30, 0, 0, 48, 30}}) {
        Display d;
        ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
        // True asks for the tiled layout, and the frame made below has to be given the same flag
        // for pitch and contents to agree.
        qzsim::drm::FrameGeometry g = qzsim::drm::frameGeometry(r.width, r.height, true);
        int fd = qzsim::drm::ctl::makeFrame(r.width, r.height, true);
        ASSERT_GE(fd, 0);
        uintptr_t handle = uintptr_t(fd);
        VASurfaceAttribExternalBuffers ext{};
        ext.pixel_format = VA_FOURCC_BGRX;
        ext.width = r.w;
        ext.height = r.h;
        // The size covers the whole frame and not just the region, since the region's rows are
        // spread over it.
        ext.data_size = g.pitch * r.height;
        ext.num_planes = 1;
        ext.pitches[0] = g.pitch;
        // Written as if the frame were linear: row times pitch plus 4 bytes per pixel. For the
        // region at (5,3) that is three rows and 20 bytes, from which the driver has to recover
        // the position before it looks up tiles.
        ext.offsets[0] = r.y * g.pitch + r.x * 4;
        ext.buffers = &handle;
        ext.num_buffers = 1;
        VASurfaceAttrib attribs[2] = {};
        attribs[0].type = VASurfaceAttribMemoryType;
        attribs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
        attribs[0].value.type = VAGenericValueTypeInteger;
        attribs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME;
        attribs[1].type = VASurfaceAttribExternalBufferDescriptor;
        attribs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
        attribs[1].value.type = VAGenericValueTypePointer;
        attribs[1].value.value.p = &ext;
        VASurfaceID s;
        ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_RGB32, r.w, r.h, &s, 1, attribs, 2), VA_STATUS_SUCCESS);
        close(fd);
        // Region coordinates are shifted by the region's origin, so pixel (0,0) of the surface is
        // expected to be (x, y) of the frame.
        auto frame = [&](int x, int y) {
            uint32_t v = qzsim::drm::sourcePixel("pattern", r.x + unsigned(x), r.y + unsigned(y));
            return colour::Rgb{int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
        };
        EXPECT_EQ(convert(d.dpy, s, int(r.w), int(r.h)), expectedYuv(int(r.w), int(r.h), frame))
            << r.width << "x" << r.height << " at " << r.x << "," << r.y;
        std::string trace = d.trace();
        // A correct picture alone would not show how it was read; the trace has to say that the
        // tiled path was taken and that no read left the object.
        EXPECT_NE(trace.find("\"tiled\":1"), std::string::npos);
        EXPECT_EQ(trace.find("\"overrun\""), std::string::npos);
        vaDestroySurfaces(d.dpy, &s, 1);
        d.terminate();
        EXPECT_EQ(d.report(), "");
    }
}

} // namespace

namespace {

// An RGB32 CPU surface holding `at`.
VASurfaceID rgbSurface(VADisplay dpy, int w, int h, const std::function<colour::Rgb(int, int)> &at)
{
    // The caller owns the surface and destroys it. The image used to fill it is gone on return,
    // while the pixels stay because a derived image shares the surface's storage.
    VASurfaceID s = VA_INVALID_SURFACE;
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_RGB32, unsigned(w), unsigned(h), &s, 1, nullptr, 0),
              VA_STATUS_SUCCESS);
    VAImage img;
    void *p = nullptr;
    EXPECT_EQ(vaDeriveImage(dpy, s, &img), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaMapBuffer(dpy, img.buf, &p), VA_STATUS_SUCCESS);
    // Uses the pitch reported by the driver, so the copy fits whatever row padding is in force.
    std::vector<uint8_t> pixels = bgrx(w, h, img.pitches[0], at);
    std::memcpy(p, pixels.data(), pixels.size());
    vaUnmapBuffer(dpy, img.buf);
    vaDestroyImage(dpy, img.image_id);
    return s;
}

// One pipeline pass from a region of `src` into a region of a new NV12 surface; the target's
// planes as I420.
std::vector<uint8_t> scaled(VADisplay dpy, VASurfaceID src, const VARectangle *from, int w, int h,
                            const VARectangle *to)
{
    VAConfigID cfg;
    EXPECT_EQ(vaCreateConfig(dpy, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &cfg), VA_STATUS_SUCCESS);
    VASurfaceID dst;
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, unsigned(w), unsigned(h), &dst, 1, nullptr, 0),
              VA_STATUS_SUCCESS);
    VAContextID ctx;
    EXPECT_EQ(vaCreateContext(dpy, cfg, w, h, VA_PROGRESSIVE, &dst, 1, &ctx), VA_STATUS_SUCCESS);
    // The regions are passed by pointer, and rendering copies the record but not the rectangles
    // behind it. from and to therefore have to stay valid until vaEndPicture; null means the whole
    // surface.
    VAProcPipelineParameterBuffer pp{};
    pp.surface = src;
    pp.surface_region = from;
    pp.output_region = to;
    VABufferID buf;
    EXPECT_EQ(vaCreateBuffer(dpy, ctx, VAProcPipelineParameterBufferType, sizeof pp, 1, &pp, &buf), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaBeginPicture(dpy, ctx, dst), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaRenderPicture(dpy, ctx, &buf, 1), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaEndPicture(dpy, ctx), VA_STATUS_SUCCESS);
    std::vector<uint8_t> out;
    VAImage img;
    void *p = nullptr;
    EXPECT_EQ(vaDeriveImage(dpy, dst, &img), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaMapBuffer(dpy, img.buf, &p), VA_STATUS_SUCCESS);
    auto *b = static_cast<const uint8_t *>(p);
    for (int y = 0; y < h; ++y)
        out.insert(out.end(), b + img.offsets[0] + size_t(y) * img.pitches[0],
                   b + img.offsets[0] + size_t(y) * img.pitches[0] + w);
    // The same plane order as convert and expectedYuv, all U bytes and then all V bytes, so
    // results can be compared directly.
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
                out.push_back(b[img.offsets[1] + size_t(y) * img.pitches[1] + size_t(x) * 2 + c]);
    vaUnmapBuffer(dpy, img.buf);
    vaDestroyImage(dpy, img.image_id);
    vaDestroyBuffer(dpy, buf);
    vaDestroyContext(dpy, ctx);
    vaDestroySurfaces(dpy, &dst, 1);
    vaDestroyConfig(dpy, cfg);
    return out;
}

// What a scaling client (ffmpeg's scale_vaapi) asks first: no filters, the colour standards, the
// formats and sizes of the pipeline, in lists of the driver's own.
TEST(VaDriver, VideoProcessingQueriesAnswerAsAPipelineWithoutFilters)
{
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    VAConfigID cfg;
    ASSERT_EQ(vaCreateConfig(d.dpy, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &cfg), VA_STATUS_SUCCESS);
    VAContextID ctx;
    ASSERT_EQ(vaCreateContext(d.dpy, cfg, 64, 64, VA_PROGRESSIVE, nullptr, 0, &ctx), VA_STATUS_SUCCESS);
    VAProcFilterType filters[VAProcFilterCount];
    // In and out: the capacity of the array goes in and the number of filters comes back, here 0.
    unsigned num = VAProcFilterCount;
    EXPECT_EQ(vaQueryVideoProcFilters(d.dpy, ctx, filters, &num), VA_STATUS_SUCCESS);
    EXPECT_EQ(num, 0u);
    VAProcFilterCapColorBalance balance[4];
    unsigned numCaps = 4;
    // Asking for the capabilities of a filter that is not offered has to be an error, not an empty
    // success.
    EXPECT_EQ(vaQueryVideoProcFilterCaps(d.dpy, ctx, VAProcFilterColorBalance, balance, &numCaps),
              VA_STATUS_ERROR_UNSUPPORTED_FILTER);
    VAProcPipelineCaps caps;
    std::memset(&caps, 0xa5, sizeof caps); // clients hand in an uninitialised record
    ASSERT_EQ(vaQueryVideoProcPipelineCaps(d.dpy, ctx, nullptr, 0, &caps), VA_STATUS_SUCCESS);
    // True if v is among the n entries; the lists belong to the driver and are only read here.
    auto has = [](const auto *list, uint32_t n, auto v) { return std::find(list, list + n, v) != list + n; };
    EXPECT_TRUE(has(caps.input_color_standards, caps.num_input_color_standards, VAProcColorStandardBT709));
    EXPECT_TRUE(has(caps.input_color_standards, caps.num_input_color_standards, VAProcColorStandardSRGB));
    // Input may come in several standards, but the output has exactly one, so a client cannot be
    // offered a conversion that the pipeline does not do.
    ASSERT_EQ(caps.num_output_color_standards, 1u);
    EXPECT_EQ(caps.output_color_standards[0], VAProcColorStandardBT601);
    EXPECT_TRUE(has(caps.input_pixel_format, caps.num_input_pixel_formats, uint32_t(VA_FOURCC_BGRX)));
    ASSERT_EQ(caps.num_output_pixel_formats, 1u);
    EXPECT_EQ(caps.output_pixel_format[0], uint32_t(VA_FOURCC_NV12));
    EXPECT_EQ(caps.num_forward_references + caps.num_backward_references, 0u);
    // The same limit that vaCreateContext enforces: 4096 is accepted and anything larger refused.
    EXPECT_EQ(caps.max_output_width, 4096u);
    // An id that no call returned. Filter buffers are looked up even though no filter is offered,
    // so a bad one has to be an error.
    VABufferID bogus = 0x3777777;
    EXPECT_NE(vaQueryVideoProcPipelineCaps(d.dpy, ctx, &bogus, 1, &caps), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaQueryVideoProcPipelineCaps(d.dpy, 0x4777777, nullptr, 0, &caps), VA_STATUS_ERROR_INVALID_CONTEXT);
    vaDestroyContext(d.dpy, ctx);
    vaDestroyConfig(d.dpy, cfg);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

// The source region is scaled into the output region (nearest sample); the rest of the target is
// black. Sources constant over blocks of the scale factor give exact answers either way.
TEST(VaDriver, VideoProcessingScalesTheSourceRegionIntoTheOutputRegion)
{
    Display d;
    ASSERT_EQ(d.initStatus, VA_STATUS_SUCCESS);
    // Colours depend on the block number and not on the block size: pixel (3,0) with blocks of 2
    // and pixel (6,0) with blocks of 4 are both in block 1 and take the colour at (8,0). Scaling
    // by 2 thus turns one picture exactly into the other.
    auto blocks = [](int size) { return [size](int x, int y) { return patternAt(x / size * 8, y / size * 8); }; };
    auto black = [](int, int) { return colour::Rgb{0, 0, 0}; };
    VASurfaceID small = rgbSurface(d.dpy, 16, 8, blocks(2)), large = rgbSurface(d.dpy, 64, 32, blocks(8));
    // 16x8 up to 32x16: 4x4 blocks.
    EXPECT_EQ(scaled(d.dpy, small, nullptr, 32, 16, nullptr), expectedYuv(32, 16, blocks(4)));
    // 64x32 down to 16x8: 2x2 blocks.
    EXPECT_EQ(scaled(d.dpy, large, nullptr, 16, 8, nullptr), expectedYuv(16, 8, blocks(2)));
    // The right half of the large source, 1:1, into a 16x8 window at (8, 4) of a 32x16 target.
    VARectangle from{32, 0, 32, 32}, to{8, 4, 16, 8};
    // The 32x32 region shrinks by 2 across and by 4 down: target pixel (9,5) shows source pixel
    // (32 + 2, 4). Outside columns 8 to 23 and rows 4 to 11 the target has to be black.
    auto window = [&](int x, int y) {
        bool in = x >= 8 && x < 24 && y >= 4 && y < 12;
        return in ? blocks(8)(32 + (x - 8) * 2, (y - 4) * 4) : black(x, y);
    };
    EXPECT_EQ(scaled(d.dpy, large, &from, 32, 16, &to), expectedYuv(32, 16, window));
    // A region outside either surface is refused.
    VARectangle outside{40, 0, 32, 32};
    // Set up by hand because scaled expects all of its calls to succeed.
    VAConfigID cfg;
    ASSERT_EQ(vaCreateConfig(d.dpy, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &cfg), VA_STATUS_SUCCESS);
    VASurfaceID dst;
    ASSERT_EQ(vaCreateSurfaces(d.dpy, VA_RT_FORMAT_YUV420, 16, 16, &dst, 1, nullptr, 0), VA_STATUS_SUCCESS);
    VAContextID ctx;
    ASSERT_EQ(vaCreateContext(d.dpy, cfg, 16, 16, VA_PROGRESSIVE, &dst, 1, &ctx), VA_STATUS_SUCCESS);
    VAProcPipelineParameterBuffer pp{};
    pp.surface = large;
    pp.surface_region = &outside;
    VABufferID buf;
    ASSERT_EQ(vaCreateBuffer(d.dpy, ctx, VAProcPipelineParameterBufferType, sizeof pp, 1, &pp, &buf),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(vaBeginPicture(d.dpy, ctx, dst), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaRenderPicture(d.dpy, ctx, &buf, 1), VA_STATUS_SUCCESS);
    // The refusal comes only here: vaRenderPicture copies the parameters without looking at them,
    // and the region is checked when the picture is processed.
    EXPECT_EQ(vaEndPicture(d.dpy, ctx), VA_STATUS_ERROR_INVALID_PARAMETER);
    vaDestroyBuffer(d.dpy, buf);
    vaDestroyContext(d.dpy, ctx);
    vaDestroySurfaces(d.dpy, &dst, 1);
    vaDestroyConfig(d.dpy, cfg);
    // Destroyed last, in a single call with both ids, after which the report has to be empty.
    VASurfaceID both[] = {small, large};
    vaDestroySurfaces(d.dpy, both, 2);
    d.terminate();
    EXPECT_EQ(d.report(), "");
}

} // namespace
