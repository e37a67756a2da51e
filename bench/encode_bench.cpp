// Capture plus encode through libqzfbc's encode API on the simulated device: each frame is the
// desktop's framebuffer exported as a DMA-BUF (GETFB2 and PRIME, as the KMS grab takes it),
// registered, encoded, locked and unregistered. Prints the frames, wall and CPU time of the frame
// loop, the part of it inside VA calls (with bench/va_timing preloaded) and the coded bytes.
//   encode_bench h264|hevc FRAMES [CARD]
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "qzenc_api.h"

namespace {

unsigned long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

unsigned long long cpuNs()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto ns = [](const timeval &t) { return (unsigned long long)t.tv_sec * 1000000000ull + t.tv_usec * 1000ull; };
    return ns(r.ru_utime) + ns(r.ru_stime);
}

// CPU time inside VA calls so far, when the benchmark's counter is preloaded (else 0).
unsigned long long vaNs()
{
    using Fn = unsigned long long (*)();
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qzva_timing_cpu_ns"));
    return fn ? fn() : 0;
}

int fail(const char *what, int status)
{
    fprintf(stderr, "encode_bench: %s failed (%d)\n", what, status);
    return 1;
}

// The framebuffer an active CRTC of the card shows.
uint32_t desktopFramebuffer(int card)
{
    drmModeRes *res = drmModeGetResources(card);
    uint32_t fb = 0;
    for (int i = 0; res && i < res->count_crtcs && !fb; ++i) {
        if (drmModeCrtc *crtc = drmModeGetCrtc(card, res->crtcs[i])) {
            fb = crtc->buffer_id;
            drmModeFreeCrtc(crtc);
        }
    }
    drmModeFreeResources(res);
    return fb;
}

struct Grab {
    int fd = -1;
    uint32_t width = 0, height = 0, pitch = 0;
};

// One frame as the KMS grab takes it: a new DMA-BUF of the framebuffer.
bool grab(int card, uint32_t fbId, Grab &g)
{
    drmModeFB2 *fb = drmModeGetFB2(card, fbId);
    if (!fb)
        return false;
    g.width = fb->width;
    g.height = fb->height;
    g.pitch = fb->pitches[0];
    const uint32_t handle = fb->handles[0];
    drmModeFreeFB2(fb);
    const int rc = drmPrimeHandleToFD(card, handle, O_CLOEXEC | O_RDWR, &g.fd);
    drmCloseBufferHandle(card, handle);
    return rc == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s h264|hevc FRAMES [CARD]\n", argv[0]);
        return 2;
    }
    const bool hevc = strcmp(argv[1], "hevc") == 0;
    const unsigned frames = unsigned(atoi(argv[2]));
    const int card = open(argc > 3 ? argv[3] : "/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0)
        return fail("open card", -1);
    const uint32_t fbId = desktopFramebuffer(card);
    Grab first;
    if (!fbId || !grab(card, fbId, first))
        return fail("framebuffer", -1);
    close(first.fd);

    QZ_ENC_API_FUNCTION_LIST api{};
    api.version = QZ_ENC_API_VERSION;
    int32_t st = qzEncodeAPICreateInstance(&api);
    if (st)
        return fail("qzEncodeAPICreateInstance", st);
    QZ_ENC_HANDLE enc = nullptr;
    api.qzEncCreateHandle(&enc, nullptr);
    QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open{};
    open.version = QZ_ENC_API_VERSION;
    open.apiVersion = 0x10100;
    api.qzEncOpenEncodeSession(enc, &open);
    const QZ_ENC_GUID codec = qzEncGuidTable[hevc ? QZ_ENC_GUID_CODEC_HEVC : QZ_ENC_GUID_CODEC_H264];
    QZ_ENC_PRESET_CONFIG preset{};
    preset.version = preset.presetConfig.version = QZ_ENC_API_VERSION;
    if ((st = api.qzEncGetEncodePresetConfig(enc, codec, qzEncGuidTable[QZ_ENC_GUID_PRESET_DEFAULT], &preset)))
        return fail("qzEncGetEncodePresetConfig", st);
    QZ_ENC_INITIALIZE_PARAMS init{};
    init.version = QZ_ENC_API_VERSION;
    init.width = first.width;
    init.height = first.height;
    init.fpsNumerator = 30;
    init.fpsDenominator = 1;
    init.config = &preset.presetConfig;
    init.codecId = codec;
    if ((st = api.qzEncInitializeEncoder(enc, &init)))
        return fail("qzEncInitializeEncoder", st);
    QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.version = QZ_ENC_API_VERSION;
    bb.size = 0x1400000;
    if ((st = api.qzEncCreateBitstreamBuffer(enc, &bb)))
        return fail("qzEncCreateBitstreamBuffer", st);

    unsigned long long bytes = 0;
    const unsigned long long t0 = nowNs(), c0 = cpuNs(), v0 = vaNs();
    for (unsigned i = 0; i < frames; ++i) {
        Grab g;
        if (!grab(card, fbId, g))
            return fail("grab", int(i));
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = 0x10100;
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        reg.width = g.width;
        reg.height = g.height;
        reg.pitch = g.pitch;
        reg.bpp = 32;
        reg.resourceToRegister = uint64_t(g.fd);
        reg.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        reg.regionWidth = g.width;
        reg.regionHeight = g.height;
        if ((st = api.qzEncRegisterResource(enc, &reg)))
            return fail("qzEncRegisterResource", st);
        QZ_ENC_PIC_PARAMS pic{};
        pic.version = QZ_ENC_API_VERSION;
        pic.width = g.width;
        pic.height = g.height;
        pic.streamBuffer = bb.buffer;
        pic.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        pic.inputHandle = reg.resourceHandle;
        if ((st = api.qzEncEncodePicture(enc, &pic)))
            return fail("qzEncEncodePicture", st);
        QZ_ENC_LOCK_BITSTREAM lock{};
        lock.version = QZ_ENC_API_VERSION;
        lock.streamBuffer = bb.buffer;
        if ((st = api.qzEncLockBitstream(enc, &lock)))
            return fail("qzEncLockBitstream", st);
        bytes += lock.size;
        api.qzEncUnlockBitstream(enc, bb.buffer);
        api.qzEncUnregisterResource(enc, reg.resourceHandle);
    }
    const unsigned long long wall = nowNs() - t0, cpu = cpuNs() - c0, va = vaNs() - v0;
    api.qzEncDestroyBitstreamBuffer(enc, bb.buffer);
    api.qzEncDestroyEncoder(enc);
    api.qzEncDestroyHandle(enc, nullptr);
    close(card);
    printf("frames %u wall_ns %llu cpu_ns %llu va_ns %llu bytes %llu\n", frames, wall, cpu, va, bytes);
    return 0;
}
