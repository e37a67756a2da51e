// The capture handle, which is also the capture session: settings read at handle creation, the
// frame sources, the X back end's share, the damage list, the change map, delivery and pacing.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "qzfbc_api.h"

#include "capture/kms_grab.h"
#include "capture/x11/x_backends.h"

struct krt410d_screen;
struct x_pageflip_t;

// Display-server types (QZFBC_DISPLAY_SERVER).
enum { QZFBC_DISPLAY_X = 0, QZFBC_DISPLAY_NONE = 1 };

// Made with new (value-initialised) and owned by the library.
struct QZFBC_SESSION_HANDLE {
    // Settings read at handle creation (the X back-end kind lives in xb.kind).
    int32_t logLevel;
    int32_t displayServer;
    int32_t statistic;
    int32_t statisticInterval;
    int32_t dumpParams;
    uint8_t drawCursor;
    uint8_t pageflip;
    int32_t toSysByXcb;
    FILE *dumpFrameFile;

    // Frame sources.
    KmsGrab kmsGrab;
    XcbGrab xcbGrab;

    // Outputs, as the last status query left them.
    uint32_t outputCount;
    QZ_FBC_OUTPUT outputs[QZ_FBC_OUTPUT_MAX];

    // Session settings.
    int32_t captureType;
    uint8_t outputIndex;
    int32_t cropWidth;
    int32_t cropHeight;
    int32_t cropX;
    int32_t cropY;
    uint32_t fps;
    uint64_t frameIntervalUs;
    int32_t trails;

    // X back end and the damage list it fills (relative to the captured output).
    XBackend xb;
    XDamageList damage;

    // Per frame.
    std::atomic<bool> cancel;
    QZ_FBC_RECT *frameRects;
    int32_t frameRectCount;
    uint64_t frameCount;
    uint64_t firstGrabUs;
    uint32_t measuredFps;
    int32_t trailCount;

    // Change map.
    uint8_t *diffMap;
    int32_t withDiffMap;
    int32_t diffMapSize;
    uint32_t diffMapColumns;
    uint32_t diffMapRows;
    uint32_t diffMapFactorX;
    uint32_t diffMapFactorY;
    uint32_t diffMapBoxWidth;
    uint32_t diffMapBoxHeight;
    uint32_t diffMapTailWidth;
    uint32_t diffMapTailHeight;

    // Delivery.
    uint8_t *sysBuffer;
    uint8_t sysBufferIsShm; // the xcb grab's frame: never freed here
    uint32_t *frameSlots;
    int32_t slotCount;
    QZ_FBC_RECT frameRectCopy[64];           // the rectangles of the pacing path, the session's own copy
    std::vector<QZ_FBC_RECT> frameRectStore; // those of a back-end wait, the session's own copy
    size_t sysBufferSize;
    uint32_t glTexture; // the session's texture (one per session)

    double avgCaptureUs;

    struct x_pageflip_t *pageflipState;
    struct krt410d_screen *screen;

    uint8_t sessionLive; // a capture session exists on this handle
    std::mutex lock;
};

// The rectangle of the chosen output as the session's output table holds it (root coordinates);
// the whole 0 x 0 rectangle when the table has no such entry.
QZ_FBC_RECT qzfbcSessionOutputRect(const QZFBC_SESSION_HANDLE *session);
