// Capture interface of libqzfbc: the records a client passes, the function list that
// qzFBCCreateInstance fills, and the status codes. Plain C; every record's layout is pinned
// below (the library is loaded at run time by clients built apart from it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef QZFBC_EXPORT
#define QZFBC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// API version the library implements and reports in QZ_FBC_GET_STATUS_PARAMS.apiVersion;
// clients may write up to QZ_FBC_API_VERSION_MAX into the function list.
#define QZ_FBC_API_VERSION 0x10100u
#define QZ_FBC_API_VERSION_MAX 0x10101u

#define QZ_FBC_OUTPUT_MAX 10
#define QZ_FBC_OUTPUT_NAME_SIZE 772

// captureType bits.
#define QZ_FBC_CAPTURE_TO_SYS 1
#define QZ_FBC_CAPTURE_TO_DRM 2
#define QZ_FBC_CAPTURE_TO_GL 4

// outputSelection values.
#define QZ_FBC_OUTPUT_SELECT_FIRST 0
#define QZ_FBC_OUTPUT_SELECT_BY_ID 1

// withDiffMap values.
#define QZ_FBC_DIFFMAP_NONE 0
#define QZ_FBC_DIFFMAP_BOX_SIZE 1
#define QZ_FBC_DIFFMAP_BOX_COUNT 2

// grabFlags bits.
#define QZ_FBC_GRAB_FLAGS_NOWAIT 1u
#define QZ_FBC_GRAB_FLAGS_CANCEL 2u

// Status codes.
#define QZ_FBC_SUCCESS 0
#define QZ_FBC_ERR_API_VERSION (-1)
#define QZ_FBC_ERR_SESSION (-2)
#define QZ_FBC_ERR_INVALID_PARAM (-3)
#define QZ_FBC_ERR_NO_DEVICE (-4)
#define QZ_FBC_ERR_NO_MEMORY (-7)
#define QZ_FBC_ERR_DISPLAY_CHANGED (-9)
#define QZ_FBC_ERR_EXPORT 2
#define QZ_FBC_ERR_NOT_TO_SYS 3
#define QZ_FBC_ERR_WAIT 9
#define QZ_FBC_ERR_TIMEOUT 10
#define QZ_FBC_ERR_CANCELLED 11

// The capture handle (and session); opaque to clients.
typedef struct QZFBC_SESSION_HANDLE QZFBC_SESSION_HANDLE;

typedef struct QZ_FBC_RECT {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} QZ_FBC_RECT;

typedef struct QZ_FBC_CREATE_HANDLE_PARAMS {
    uint32_t version;
} QZ_FBC_CREATE_HANDLE_PARAMS;

typedef struct QZ_FBC_OUTPUT {
    uint32_t outputId;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    char name[QZ_FBC_OUTPUT_NAME_SIZE];
} QZ_FBC_OUTPUT;

typedef struct QZ_FBC_GET_STATUS_PARAMS {
    uint32_t version;
    int32_t captureReady;
    uint32_t screenWidth;
    uint32_t screenHeight;
    uint32_t apiVersion;
    uint32_t outputNum;
    QZ_FBC_OUTPUT outputs[QZ_FBC_OUTPUT_MAX];
} QZ_FBC_GET_STATUS_PARAMS;

typedef struct QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS {
    uint32_t version;
    int32_t captureType;
    int32_t outputSelection;
    uint32_t outputId;
    int32_t cropX;
    int32_t cropY;
    int32_t cropWidth;
    int32_t cropHeight;
    uint32_t flags; // carries no behaviour
    uint32_t fps;
} QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS;

typedef struct QZ_FBC_SETUP_PARAMS {
    uint32_t version;
    uint32_t reserved;     // not read by the library
    uint32_t *pDmaBufFd;   // out: the frame-slot record {DMA-BUF descriptor, GL texture}
    uint32_t *pGlTexture;  // out: second word of that record
    uint8_t **ppSysBuffer; // out: the session's pointer to the latest system-memory frame
    int32_t withDiffMap;
    uint8_t **diffMap;             // out: the session's pointer to the change map
    uint32_t diffMapScalingFactor; // horizontal << 16 | vertical
    uint32_t diffMapColumns;       // out
    uint32_t diffMapRows;          // out
} QZ_FBC_SETUP_PARAMS;

typedef struct QZ_FBC_FRAME_INFO {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t bpp;
    uint32_t pitch;
    uint32_t size;
    uint32_t frameIndex;
    uint64_t timestamp; // monotonic microseconds at export
    int32_t isValid;
} QZ_FBC_FRAME_INFO;

typedef struct QZ_FBC_GRAB_FRAME_PARAMS {
    uint32_t version;
    uint32_t grabFlags;
    QZ_FBC_FRAME_INFO *frameInfo;
    uint64_t dmaBufFd;  // out
    uint64_t glTexture; // out
    uint32_t waitTimeoutMs;
    uint32_t wantDirtyRects;
    QZ_FBC_RECT *dirtyRects; // out: the session's own array, valid until the next grab
    int32_t dirtyRectCount;  // out
} QZ_FBC_GRAB_FRAME_PARAMS;

typedef int32_t (*PQZFBCCREATEHANDLE)(QZFBC_SESSION_HANDLE **pHandle, QZ_FBC_CREATE_HANDLE_PARAMS *params);
typedef int32_t (*PQZFBCDESTROYHANDLE)(QZFBC_SESSION_HANDLE *handle, QZ_FBC_CREATE_HANDLE_PARAMS *params);
typedef int32_t (*PQZFBCGETSTATUS)(QZFBC_SESSION_HANDLE *handle, QZ_FBC_GET_STATUS_PARAMS *params);
typedef int32_t (*PQZFBCCREATECAPTURESESSION)(QZFBC_SESSION_HANDLE *handle,
                                              QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS *params);
typedef int32_t (*PQZFBCDESTROYCAPTURESESSION)(QZFBC_SESSION_HANDLE *handle, void *params);
typedef int32_t (*PQZFBCSETUP)(QZFBC_SESSION_HANDLE *handle, QZ_FBC_SETUP_PARAMS *params);
typedef int32_t (*PQZFBCGRABFRAME)(QZFBC_SESSION_HANDLE *handle, QZ_FBC_GRAB_FRAME_PARAMS *params);

// Owned by the client. The library writes every entry but the two D3D ones and anything the
// client keeps after the list.
typedef struct QZ_FBC_API_FUNCTION_LIST {
    uint32_t version;
    PQZFBCCREATEHANDLE qzFBCCreateHandle;
    PQZFBCDESTROYHANDLE qzFBCDestroyHandle;
    PQZFBCGETSTATUS qzFBCGetStatus;
    PQZFBCCREATECAPTURESESSION qzFBCCreateCaptureSession;
    PQZFBCDESTROYCAPTURESESSION qzFBCDestroyCaptureSession;
    PQZFBCSETUP qzFBCToDrmSetUp;
    PQZFBCGRABFRAME qzFBCToDrmGrabFrame;
    PQZFBCSETUP qzFBCToSysSetUp;
    PQZFBCGRABFRAME qzFBCToSysGrabFrame;
    void *qzFBCToD3dSetUp;     // not written by this library
    void *qzFBCToD3dGrabFrame; // not written by this library
    PQZFBCSETUP qzFBCSetUp;
    PQZFBCGRABFRAME qzFBCGrabFrame;
} QZ_FBC_API_FUNCTION_LIST;

typedef int32_t (*PQZFBCCREATEINSTANCE)(QZ_FBC_API_FUNCTION_LIST *functionList);

// The one entry symbol of the capture half; resolve it with dlsym("qzFBCCreateInstance").
QZFBC_EXPORT int32_t qzFBCCreateInstance(QZ_FBC_API_FUNCTION_LIST *functionList);

// Text forms of the records for the parameter log, exported for clients too: one line of at
// most size bytes (NUL included); nothing for a null record or buffer or a size <= 0.
QZFBC_EXPORT int dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS(const QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS *p, char *buf,
                                                           int size);
QZFBC_EXPORT int dump_QZ_FBC_SETUP_PARAMS(const QZ_FBC_SETUP_PARAMS *p, char *buf, int size);
QZFBC_EXPORT int dump_QZ_FBC_GRAB_FRAME_PARAMS(const QZ_FBC_GRAB_FRAME_PARAMS *p, char *buf, int size);
QZFBC_EXPORT int dump_QZ_FBC_GET_STATUS_PARAMS(const QZ_FBC_GET_STATUS_PARAMS *p, char *buf, int size);

#ifdef __cplusplus
}
#define QZ_FBC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QZ_FBC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Pinned layouts (LP64).
QZ_FBC_STATIC_ASSERT(sizeof(void *) == 8, "the capture records are laid out for LP64");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_RECT) == 16, "QZ_FBC_RECT");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_CREATE_HANDLE_PARAMS) == 4, "QZ_FBC_CREATE_HANDLE_PARAMS");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_OUTPUT, name) == 20, "QZ_FBC_OUTPUT.name");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_OUTPUT) == 792, "QZ_FBC_OUTPUT");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GET_STATUS_PARAMS, outputNum) == 20, "status.outputNum");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GET_STATUS_PARAMS, outputs) == 24, "status.outputs");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_GET_STATUS_PARAMS) == 7944, "QZ_FBC_GET_STATUS_PARAMS");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS, cropX) == 16, "session.cropX");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS, fps) == 36, "session.fps");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS) == 40, "session params");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, pDmaBufFd) == 8, "setup.pDmaBufFd");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, ppSysBuffer) == 24, "setup.ppSysBuffer");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, withDiffMap) == 32, "setup.withDiffMap");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, diffMap) == 40, "setup.diffMap");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, diffMapScalingFactor) == 48, "setup.factor");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_SETUP_PARAMS, diffMapRows) == 56, "setup.diffMapRows");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_SETUP_PARAMS) == 64, "QZ_FBC_SETUP_PARAMS");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_FRAME_INFO, timestamp) == 32, "frame.timestamp");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_FRAME_INFO, isValid) == 40, "frame.isValid");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_FRAME_INFO) == 48, "QZ_FBC_FRAME_INFO");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, frameInfo) == 8, "grab.frameInfo");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, dmaBufFd) == 16, "grab.dmaBufFd");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, glTexture) == 24, "grab.glTexture");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, waitTimeoutMs) == 32, "grab.timeout");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, dirtyRects) == 40, "grab.dirtyRects");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_GRAB_FRAME_PARAMS, dirtyRectCount) == 48, "grab.count");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_GRAB_FRAME_PARAMS) == 56, "QZ_FBC_GRAB_FRAME_PARAMS");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_API_FUNCTION_LIST, qzFBCCreateHandle) == 8, "list[1]");
QZ_FBC_STATIC_ASSERT(offsetof(QZ_FBC_API_FUNCTION_LIST, qzFBCSetUp) == 96, "list[12]");
QZ_FBC_STATIC_ASSERT(sizeof(QZ_FBC_API_FUNCTION_LIST) == 112, "QZ_FBC_API_FUNCTION_LIST");
