// The encoder object behind one handle of the encode API: session settings, registered
// resources, the codec context, rate-control and GOP overrides, watermarks, statistics and the
// 2D service, guarded by one mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codec/codec_context.h"
#include "qz_handles.h"
#include "codec/va/va_layer.h"
#include "krt410d_screen.h"
#include "qzenc_api.h"

struct QZ_ENC_REGISTERED_RESOURCE {
    int32_t type = 0; // QZ_ENC_RESOURCE_TYPE
    uint32_t width = 0, height = 0, pitch = 0, bpp = 0;
    uint32_t x = 0, y = 0, regionWidth = 0, regionHeight = 0;
    uint64_t resource = 0; // DMA-BUF descriptor (-1 once it passed to the encoder), or surface record
    void *self = nullptr;  // the registered handle
    uint64_t mapped = 0;
    int32_t inputFormat = 0;
};

namespace qzenc {

struct SlidingWindow {
    int32_t capacity = 0;
    // Zeroed by calloc: a large window costs no memory until it fills.
    qz::Malloced<uint32_t[]> sizes;
    qz::Malloced<uint64_t[]> stampsMs;
    int32_t head = 0;
    int32_t count = 0;
    uint64_t total = 0;
    // Counted from the handle's creation, across initialisations.
    uint64_t pushed = 0;
    uint64_t startMs = 0;
};

struct GopOverride {
    int32_t gopLength = 0;
    int32_t intraPeriod = 0;
    int32_t ipPeriod = 0;
    int32_t refs = 0;
};

} // namespace qzenc

struct QZ_ENC_ENCODER {
    QZ_ENC_ENCODER() { qzgpuInitCodecContext(&codec); }
    QZ_ENC_ENCODER(const QZ_ENC_ENCODER &) = delete;
    QZ_ENC_ENCODER &operator=(const QZ_ENC_ENCODER &) = delete;

    // Session
    int32_t deviceType = 0;
    int32_t lastResourceType = QZ_ENC_RESOURCE_TYPE_NONE;
    uint32_t apiVersion = 0;
    int32_t logLevel = 0;     // QZFBC_LOG_LEVEL; above 3: per-frame logs
    int32_t profileCodec = 0; // codec of the chosen profile: 0 H.264, 1 HEVC
    int32_t codecKind = 0;    // codec chosen by codecId: the encoder table's index

    // Registered resources, dense in registration order
    QZ_ENC_REGISTERED_RESOURCE *resources[QZ_ENC_REGISTERED_RESOURCE_MAX] = {};
    int32_t resourceCount = 0;

    qzgpuCodecContext codec;
    const qzgpuEncoder *table = nullptr; // set while a codec is set up
    int32_t frameRate = 60;

    // Output slots: which claim of a buffer is the latest (a client may give one buffer to
    // every frame), and the sizes of the bitstream buffers made by this encoder.
    uint64_t claimSerial = 0;
    uint64_t slotClaim[QZGPU_SLOTS] = {};
    std::mutex buffersMutex;
    std::unordered_map<void *, uint32_t> bitstreamBuffers;
    // A coded frame was lost (the client's stream may lack its IDR or parameter sets): the next
    // frame is an IDR that carries them.
    bool resendHeaders = false;

    // Raw input: the surface record handed to the client, one per encoder, and how its frame was
    // uploaded (a reset carries a frame not yet encoded over to the new display).
    QZ_ENC_RAW_SURFACE rawSurface = {VA_INVALID_SURFACE};
    int32_t rawFormat = 0;
    uint32_t rawWidth = 0, rawHeight = 0;

    // Watermarks
    int32_t overlayType = 0; // QZFBC_WATERMARK_OVERLAY_TYPE: 0 none, 1 VA subpicture, 2 2D composite
    QZ_ENC_WATERMARK_PARAMS watermarkSlots[QZ_ENC_WATERMARK_NUM_MAX] = {};
    std::vector<uint8_t> watermarkImages[QZ_ENC_WATERMARK_NUM_MAX];
    QZ_ENC_WATERMARK_PARAMS *watermarkOrder[QZ_ENC_WATERMARK_NUM_MAX] = {};
    int32_t watermarksChanged = 0;
    qzgpuWatermarkSubpicture *subpicture = nullptr;
    std::vector<uint8_t> subpictureImage; // its RGBA pixels, to make it again on a new display
    uint32_t subpictureSize[2] = {};      // their width and height

    // Overrides read at session start
    bool rcOverride = false;
    QZ_ENC_RC_PARAMS rcOverrideParams = {};
    bool gopOverride = false;
    qzenc::GopOverride gop;

    // Diagnostics
    int32_t dumpParams = 0;
    int32_t statistic = 0;
    int32_t statisticInterval = 300;
    double avgEncodeTime = 0;
    int32_t dumpEs = 0;
    qz::File dumpStream;
    qzenc::SlidingWindow window;

    krt410d_screen *screen = nullptr;
    std::mutex mutex;
};

namespace qzenc {

// The encoder of a handle, or null.
inline QZ_ENC_ENCODER *encoderOf(QZ_ENC_HANDLE handle)
{
    return static_cast<QZ_ENC_ENCODER *>(handle);
}

} // namespace qzenc
