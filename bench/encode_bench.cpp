// Capture plus encode through libqzfbc on the simulated device: each frame is grabbed through the
// capture API (a DMA-BUF of the desktop's framebuffer, as the KMS grab exports it), registered,
// encoded, locked and unregistered through the encode API. Prints the frames, wall and CPU time
// of the frame loop, the part of it inside VA calls (with bench/va_timing preloaded) and the
// coded bytes.
//   encode_bench h264|hevc FRAMES
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "qzenc_api.h"
#include "qzfbc_api.h"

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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s h264|hevc FRAMES [CARD]\n", argv[0]);
        return 2;
    }
    const bool hevc = strcmp(argv[1], "hevc") == 0;
    const unsigned frames = unsigned(atoi(argv[2]));

    QZ_FBC_API_FUNCTION_LIST fbc{};
    fbc.version = QZ_FBC_API_VERSION;
    int32_t st = qzFBCCreateInstance(&fbc);
    if (st)
        return fail("qzFBCCreateInstance", st);
    QZFBC_SESSION_HANDLE *capture = nullptr;
    QZ_FBC_CREATE_HANDLE_PARAMS hp{QZ_FBC_API_VERSION};
    if ((st = fbc.qzFBCCreateHandle(&capture, &hp)))
        return fail("qzFBCCreateHandle", st);
    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS sp{};
    sp.version = QZ_FBC_API_VERSION;
    sp.captureType = QZ_FBC_CAPTURE_TO_DRM;
    sp.cropX = -1;
    if ((st = fbc.qzFBCCreateCaptureSession(capture, &sp)))
        return fail("qzFBCCreateCaptureSession", st);
    QZ_FBC_SETUP_PARAMS setup{};
    if ((st = fbc.qzFBCSetUp(capture, &setup)))
        return fail("qzFBCSetUp", st);
    QZ_FBC_FRAME_INFO fi{};
    QZ_FBC_GRAB_FRAME_PARAMS grab{};
    grab.grabFlags = QZ_FBC_GRAB_FLAGS_NOWAIT; // every frame, changed or not
    grab.frameInfo = &fi;
    // A first grab gives the geometry the encoder is set up for.
    if ((st = fbc.qzFBCGrabFrame(capture, &grab)))
        return fail("qzFBCGrabFrame", st);
    close(int(grab.dmaBufFd));
    const uint32_t width = fi.width, height = fi.height;

    QZ_ENC_API_FUNCTION_LIST api{};
    api.version = QZ_ENC_API_VERSION;
    st = qzEncodeAPICreateInstance(&api);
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
    init.width = width;
    init.height = height;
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
        if ((st = fbc.qzFBCGrabFrame(capture, &grab)))
            return fail("qzFBCGrabFrame", st);
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = 0x10100;
        reg.resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
        reg.width = fi.x + fi.width;
        reg.height = fi.y + fi.height;
        reg.pitch = fi.pitch;
        reg.bpp = fi.bpp;
        reg.resourceToRegister = grab.dmaBufFd;
        reg.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
        reg.x = fi.x;
        reg.y = fi.y;
        reg.regionWidth = width;
        reg.regionHeight = height;
        if ((st = api.qzEncRegisterResource(enc, &reg)))
            return fail("qzEncRegisterResource", st);
        QZ_ENC_PIC_PARAMS pic{};
        pic.version = QZ_ENC_API_VERSION;
        pic.width = width;
        pic.height = height;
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
    fbc.qzFBCDestroyCaptureSession(capture, nullptr);
    fbc.qzFBCDestroyHandle(capture, &hp);
    printf("frames %u wall_ns %llu cpu_ns %llu va_ns %llu bytes %llu\n", frames, wall, cpu, va, bytes);
    return 0;
}
