// The encode API of libqzfbc: the records and the function list that a client fills through
// qzEncodeAPICreateInstance. Plain C, shared by the library and every client; the records are a
// binary interface (clients load the library at run time), so every field offset and every size
// below is fixed and pinned at the end of this file. Clients zero a record before filling it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef QZFBC_EXPORT
#define QZFBC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The highest function-list version this library accepts.
#define QZ_ENC_API_VERSION 0x10101u

#define QZ_ENC_ROI_REGION_NUM_MAX 32
#define QZ_ENC_CODECS_MAX 5
#define QZ_ENC_WATERMARK_NUM_MAX 48
#define QZ_ENC_WATERMARK_ZORDER_MAX 7
#define QZ_ENC_REGISTERED_RESOURCE_MAX 64
#define QZ_ENC_OUTPUT_SLOTS 16

// Status of every entry.
typedef enum QZ_ENC_STATUS {
    QZ_ENC_SUCCESS = 0,
    QZ_ENC_ERR_2D_SERVICE = -2,       // the 2D service could not be set up on the encoder's node
    QZ_ENC_ERR_INVALID_PARAM = -5,    // null encoder or record, bad id, unknown handle, import failed
    QZ_ENC_ERR_OUT_OF_MEMORY = -7,    // the frame-rate window could not be allocated
    QZ_ENC_ERR_INVALID_SIZE = -11,    // an identifier array of size 0
    QZ_ENC_ERR_DEVICE = -16,          // a VA, GPU-node or watermark operation failed
    QZ_ENC_ERR_UNSUPPORTED = -17,     // unknown codec or preset; the stubs
    QZ_ENC_ERR_RESOURCE_LIMIT = -18,  // the resource slots are full
    QZ_ENC_ERR_INVALID_VERSION = -21, // the client's list is newer than the library
} QZ_ENC_STATUS;

// A 16-byte identifier in the usual textual GUID layout (little-endian parts).
typedef struct QZ_ENC_GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QZ_ENC_GUID;

// Roles of the entries of qzEncGuidTable.
typedef enum QZ_ENC_GUID_INDEX {
    QZ_ENC_GUID_CODEC_H264 = 0,
    QZ_ENC_GUID_CODEC_HEVC = 1,
    QZ_ENC_GUID_PROFILE_AUTO = 2, // left to the encoder: not mapped
    QZ_ENC_GUID_H264_PROFILE_BASELINE = 3,
    QZ_ENC_GUID_H264_PROFILE_MAIN = 4,
    QZ_ENC_GUID_H264_PROFILE_HIGH = 5,
    QZ_ENC_GUID_H264_PROFILE_HIGH10 = 6, // not mapped
    QZ_ENC_GUID_HEVC_PROFILE_MAIN = 7,
    QZ_ENC_GUID_HEVC_PROFILE_MAIN10 = 8,
    QZ_ENC_GUID_HEVC_PROFILE_MAIN444 = 9,
    QZ_ENC_GUID_PRESET_10 = 10, // presets 10 to 13 are refused
    QZ_ENC_GUID_PRESET_11 = 11,
    QZ_ENC_GUID_PRESET_12 = 12,
    QZ_ENC_GUID_PRESET_13 = 13,
    QZ_ENC_GUID_PRESET_LOW_LATENCY = 14, // the default preset's values
    QZ_ENC_GUID_PRESET_HIGH_RATE = 15,
    QZ_ENC_GUID_PRESET_DEFAULT = 16,
    QZ_ENC_GUID_COUNT = 17,
} QZ_ENC_GUID_INDEX;

// The identifiers, chosen once; library and clients compare them byte for byte.
__attribute__((unused)) static const QZ_ENC_GUID qzEncGuidTable[QZ_ENC_GUID_COUNT] = {
    {0x7ad56069, 0xac73, 0x4f47, {0x8c, 0x47, 0x37, 0x4c, 0xb0, 0xa6, 0xc1, 0x7e}}, // codec H.264
    {0x97510684, 0x2908, 0x4dd8, {0x8b, 0x2f, 0xbc, 0xa5, 0x0a, 0x78, 0xff, 0x6c}}, // codec HEVC
    {0xcddf2b18, 0x54ad, 0x4d0f, {0x8a, 0x56, 0x7b, 0x21, 0x90, 0xfb, 0x74, 0xf0}}, // profile auto
    {0x776f6218, 0x0f04, 0x4e25, {0x91, 0xd3, 0xb7, 0xec, 0xf2, 0x20, 0x5f, 0x41}}, // H.264 baseline
    {0x84e606ca, 0xfdac, 0x411a, {0xaa, 0x60, 0xb9, 0x19, 0xf5, 0x43, 0xd8, 0x1e}}, // H.264 main
    {0xaf6c9f89, 0xe503, 0x4889, {0x90, 0x15, 0x9a, 0x0f, 0xc7, 0xde, 0x4f, 0x0e}}, // H.264 high
    {0xb21b15a5, 0xc19e, 0x4cf6, {0x8c, 0x31, 0x1f, 0xb9, 0x0e, 0x45, 0xce, 0xef}}, // H.264 high10
    {0xe051fe21, 0xdb24, 0x4787, {0xab, 0xce, 0x5c, 0x46, 0x88, 0x6b, 0xa5, 0xc6}}, // HEVC main
    {0x761457bb, 0xa406, 0x4ede, {0x81, 0x6e, 0x49, 0x93, 0xc7, 0xdd, 0xd1, 0x86}}, // HEVC main10
    {0x19a75c6e, 0xaa7f, 0x49a9, {0xa2, 0x7e, 0xd0, 0x2c, 0x3a, 0x3a, 0x80, 0x7d}}, // HEVC main444
    {0x5de37a44, 0x5aad, 0x4f18, {0x94, 0x4d, 0x5b, 0xe8, 0xdb, 0xec, 0x5f, 0xc5}}, // preset 10
    {0xa6457b5b, 0x684b, 0x4946, {0x81, 0xfe, 0x5e, 0x3f, 0x23, 0xbd, 0x39, 0xf4}}, // preset 11
    {0x265a32dd, 0x5dc6, 0x4831, {0xa8, 0x00, 0x9b, 0xd3, 0xf1, 0x4b, 0x90, 0x3a}}, // preset 12
    {0x9ff4ee28, 0x6ed2, 0x4e47, {0xa8, 0x90, 0xc5, 0x48, 0xb4, 0x93, 0x0d, 0xf5}}, // preset 13
    {0x6226698a, 0x0796, 0x41b6, {0x9e, 0x01, 0x9e, 0x16, 0x1f, 0xff, 0xdb, 0xa1}}, // preset low latency
    {0xf8202a27, 0xbc00, 0x4490, {0xb9, 0x6d, 0xc0, 0x28, 0xb6, 0xd9, 0x70, 0xad}}, // preset high rate
    {0x92952a05, 0x026c, 0x49a6, {0xa9, 0x81, 0xb9, 0xa3, 0xca, 0xf2, 0x41, 0x1f}}, // preset default
};

// rcMode of QZ_ENC_RC_PARAMS.
typedef enum QZ_ENC_RC_MODE {
    QZ_ENC_RC_CQP = 0,
    QZ_ENC_RC_CBR = 1,
    QZ_ENC_RC_VBR = 2,
    QZ_ENC_RC_CVBR = 3,
    QZ_ENC_RC_QVBR = 4,
    QZ_ENC_RC_QPMAP = 5,
} QZ_ENC_RC_MODE;

// Index of the per-picture-type QP arrays.
enum { QZ_ENC_QP_P = 0, QZ_ENC_QP_B = 1, QZ_ENC_QP_I = 2 };

// frameKind of QZ_ENC_PIC_PARAMS (3 forces an IDR) and of QZ_ENC_LOCK_BITSTREAM.
typedef enum QZ_ENC_PIC_TYPE {
    QZ_ENC_PIC_TYPE_P = 0,
    QZ_ENC_PIC_TYPE_B = 1,
    QZ_ENC_PIC_TYPE_I = 2,
    QZ_ENC_PIC_TYPE_IDR = 3,
    QZ_ENC_PIC_TYPE_OTHER = 255,
} QZ_ENC_PIC_TYPE;

// picFlags bit 0: the parameter sets before every IDR (clear: only before the first frame).
#define QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS 0x1u

// resourceKind of QZ_ENC_REGISTER_RESOURCE.
typedef enum QZ_ENC_RESOURCE_TYPE {
    QZ_ENC_RESOURCE_TYPE_NONE = 0,
    QZ_ENC_RESOURCE_TYPE_VA_SURFACE = 1, // the surface record of qzEncReadRawInput
    QZ_ENC_RESOURCE_TYPE_DMABUF = 2,     // a DMA-BUF descriptor
} QZ_ENC_RESOURCE_TYPE;

// pixelLayout of QZ_ENC_REGISTER_RESOURCE: the one layout with a known format.
#define QZ_ENC_PIXEL_LAYOUT_XRGB32 2

// format of QZ_ENC_RAW_INPUT_PARAMS.
typedef enum QZ_ENC_RAW_FORMAT {
    QZ_ENC_RAW_FORMAT_NV12 = 1,
    QZ_ENC_RAW_FORMAT_RGBA = 2,
} QZ_ENC_RAW_FORMAT;

typedef void *QZ_ENC_HANDLE;

typedef struct QZ_ENC_OPEN_ENCODE_SESSION_PARAMS {
    uint32_t version;
    int32_t deviceType;
    void *device;
    uint32_t apiVersion;
    uint32_t reserved[385];
} QZ_ENC_OPEN_ENCODE_SESSION_PARAMS;

typedef struct QZ_ENC_CONFIG_H264 {
    uint32_t intraPeriod;  // 1: every frame intra; 0: only IDR frames are intra
    uint32_t level;        // low byte: level_idc
    int32_t entropyCoding; // 2: CAVLC, else CABAC
    uint32_t refCount;
    uint32_t reserved5; // presets write 1; not read
} QZ_ENC_CONFIG_H264;

typedef struct QZ_ENC_CONFIG_HEVC {
    uint32_t intraPeriod;
    uint32_t level; // low byte: general_level_idc
    uint32_t refCount;
    uint32_t reserved4; // presets write 1; not read
} QZ_ENC_CONFIG_HEVC;

typedef union QZ_ENC_CODEC_CONFIG {
    QZ_ENC_CONFIG_H264 h264;
    QZ_ENC_CONFIG_HEVC hevc;
    uint32_t reserved[512];
} QZ_ENC_CODEC_CONFIG;

typedef struct QZ_ENC_RC_PARAMS {
    uint32_t version;
    int32_t rcMode;         // QZ_ENC_RC_MODE
    uint32_t fixedQp[3];    // P, B, I
    uint32_t targetBitrate; // bits per second
    uint32_t peakBitrate;   // bits per second
    uint32_t qpLow[3];      // P, B, I: only I is used
    uint32_t qpHigh[3];     // P, B, I: only I is used
    uint32_t qpStart[3];    // P, B, I: only I is used
    uint16_t quality;
    uint16_t reserved0;
    uint32_t reserved[385];
} QZ_ENC_RC_PARAMS;

typedef struct QZ_ENC_CONFIG {
    uint32_t version;
    uint32_t reserved0;
    QZ_ENC_CODEC_CONFIG codecConfig;
    QZ_ENC_RC_PARAMS rc;
    QZ_ENC_GUID profileId;
    uint32_t idrInterval; // 0: only the first frame is an IDR
    int32_t ipPeriod;     // 1: no B frames
    uint32_t reserved[768];
} QZ_ENC_CONFIG;

typedef struct QZ_ENC_PRESET_CONFIG {
    uint32_t version;
    uint32_t reserved0;
    QZ_ENC_CONFIG presetConfig;
} QZ_ENC_PRESET_CONFIG;

typedef struct QZ_ENC_INITIALIZE_PARAMS {
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t fpsNumerator;
    uint32_t fpsDenominator;
    uint32_t asyncOutput; // non-zero: coded frames collected by the output thread (H.264)
    QZ_ENC_CONFIG *config;
    QZ_ENC_GUID codecId;
    uint32_t reserved[384];
} QZ_ENC_INITIALIZE_PARAMS;

typedef struct QZ_ENC_RECONFIGURE_PARAMS {
    uint32_t version;
    uint32_t reserved0;
    QZ_ENC_INITIALIZE_PARAMS initParams;
    uint32_t resetEncoder;
    uint32_t forceIDR;
} QZ_ENC_RECONFIGURE_PARAMS;

typedef struct QZ_ENC_ROI_REGION {
    uint8_t enable;
    uint8_t reserved[3];
    int32_t qp;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
} QZ_ENC_ROI_REGION;

typedef struct QZ_ENC_PIC_PARAMS {
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t reserved0;
    uint32_t picFlags;  // QZ_ENC_PIC_FLAG_*
    int32_t frameKind;  // QZ_ENC_PIC_TYPE_IDR forces an IDR
    void *streamBuffer; // the bitstream buffer that receives this frame
    int32_t pixelLayout;
    uint32_t reserved1;
    void *inputHandle; // a registered handle
    uint32_t num;      // regions of interest in use
    QZ_ENC_ROI_REGION regions[QZ_ENC_ROI_REGION_NUM_MAX];
    uint32_t reserved2;
    uint8_t *qpMap; // one QP byte per block (rate-control mode 5)
    uint32_t qpMapSize;
    uint32_t reserved[385];
} QZ_ENC_PIC_PARAMS;

typedef struct QZ_ENC_LOCK_BITSTREAM {
    uint32_t version;
    uint32_t frameIndex; // out: encode index since the codec was last set up
    uint64_t reserved0;
    uint32_t size;      // out: bytes of coded data
    int32_t frameKind;  // out: QZ_ENC_PIC_TYPE
    void *streamBuffer; // in: the bitstream buffer to read
    void *data;         // out: the same buffer
    uint32_t reserved[384];
} QZ_ENC_LOCK_BITSTREAM;

typedef struct QZ_ENC_REGISTER_RESOURCE {
    uint32_t version;
    int32_t resourceKind; // QZ_ENC_RESOURCE_TYPE
    uint32_t width;
    uint32_t height;
    uint32_t pitch;              // bytes per row
    uint32_t bpp;                // bits per pixel
    uint64_t resourceToRegister; // surface record address, or a DMA-BUF descriptor
    void *resourceHandle;        // out
    int32_t pixelLayout;         // QZ_ENC_PIXEL_LAYOUT_XRGB32
    uint32_t x;                  // the region to encode inside the buffer
    uint32_t y;
    uint32_t regionWidth;
    uint32_t regionHeight;
    uint32_t reserved[385];
} QZ_ENC_REGISTER_RESOURCE;

typedef struct QZ_ENC_CREATE_BITSTREAM_BUFFER {
    uint32_t version;
    uint32_t size; // bytes to allocate
    void *buffer;  // out
    uint32_t reserved[192];
} QZ_ENC_CREATE_BITSTREAM_BUFFER;

typedef struct QZ_ENC_MAP_INPUT_RESOURCE {
    uint32_t version;
    uint32_t type; // out: 2 for a DMA-BUF resource
    void *resourceHandle;
    uint64_t mapped; // out: the resource's descriptor
} QZ_ENC_MAP_INPUT_RESOURCE;

typedef struct QZ_ENC_WATERMARK_PARAMS {
    uint32_t version;
    uint32_t x;
    uint32_t y;
    uint32_t width;  // pixels
    uint32_t height; // pixels
    int32_t reserved0;
    uint8_t *rgba;   // 4 bytes a pixel, rows of width x 4 bytes; null clears
    uint32_t zorder; // 0..7; larger is never drawn
    uint32_t id;     // slot 0..47
    void *reserved1;
    char name[256];
    uint8_t reserved2[7];
    uint8_t reserved[385];
} QZ_ENC_WATERMARK_PARAMS;

typedef struct QZ_ENC_CODEC_INFO {
    uint64_t id;
    char name[128];
} QZ_ENC_CODEC_INFO;

typedef struct QZ_ENC_GET_STATUS_PARAMS {
    uint32_t version;
    uint32_t codecNum;
    QZ_ENC_CODEC_INFO codecs[QZ_ENC_CODECS_MAX];
} QZ_ENC_GET_STATUS_PARAMS;

// The surface record that qzEncReadRawInput returns: its first word is a VA surface id.
typedef struct QZ_ENC_RAW_SURFACE {
    uint32_t surfaceId;
} QZ_ENC_RAW_SURFACE;

typedef struct QZ_ENC_RAW_INPUT_PARAMS {
    uint32_t version;
    int32_t format; // QZ_ENC_RAW_FORMAT
    const uint8_t *data;
    uint32_t width;              // not read: the encoder's size is used
    uint32_t height;             // not read
    QZ_ENC_RAW_SURFACE *surface; // out
} QZ_ENC_RAW_INPUT_PARAMS;

typedef struct QZ_ENC_API_FUNCTION_LIST {
    uint32_t version; // written by the client
    uint32_t reserved0;
    int32_t (*qzEncCreateHandle)(QZ_ENC_HANDLE *encoder, void *reserved);
    int32_t (*qzEncDestroyHandle)(QZ_ENC_HANDLE encoder, void *reserved);
    int32_t (*qzEncGetEncodeGUIDCount)(QZ_ENC_HANDLE encoder, uint32_t *count);
    int32_t (*qzEncGetEncodeGUIDs)(QZ_ENC_HANDLE encoder, QZ_ENC_GUID *guids, uint32_t size, uint32_t *count);
    int32_t (*qzEncGetEncodePresetConfig)(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, QZ_ENC_GUID presetId,
                                          QZ_ENC_PRESET_CONFIG *config);
    int32_t (*qzEncInitializeEncoder)(QZ_ENC_HANDLE encoder, QZ_ENC_INITIALIZE_PARAMS *params);
    int32_t (*qzEncReconfigureEncoder)(QZ_ENC_HANDLE encoder, QZ_ENC_RECONFIGURE_PARAMS *params);
    int32_t (*qzEncCreateBitstreamBuffer)(QZ_ENC_HANDLE encoder, QZ_ENC_CREATE_BITSTREAM_BUFFER *params);
    int32_t (*qzEncDestroyBitstreamBuffer)(QZ_ENC_HANDLE encoder, void *buffer);
    int32_t (*qzEncEncodePicture)(QZ_ENC_HANDLE encoder, QZ_ENC_PIC_PARAMS *params);
    int32_t (*qzEncLockBitstream)(QZ_ENC_HANDLE encoder, QZ_ENC_LOCK_BITSTREAM *params);
    int32_t (*qzEncUnlockBitstream)(QZ_ENC_HANDLE encoder, void *buffer);
    int32_t (*qzEncMapInputResource)(QZ_ENC_HANDLE encoder, QZ_ENC_MAP_INPUT_RESOURCE *params);
    int32_t (*qzEncUnmapInputResource)(QZ_ENC_HANDLE encoder, void *mapped);
    int32_t (*qzEncDestroyEncoder)(QZ_ENC_HANDLE encoder);
    int32_t (*qzEncOpenEncodeSession)(QZ_ENC_HANDLE encoder, QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *params);
    int32_t (*qzEncRegisterResource)(QZ_ENC_HANDLE encoder, QZ_ENC_REGISTER_RESOURCE *params);
    int32_t (*qzEncUnregisterResource)(QZ_ENC_HANDLE encoder, void *resourceHandle);
    int32_t (*qzEncGetStatus)(QZ_ENC_HANDLE encoder, QZ_ENC_GET_STATUS_PARAMS *params);
    int32_t (*qzEncReadRawInput)(QZ_ENC_HANDLE encoder, QZ_ENC_RAW_INPUT_PARAMS *params);
    int32_t (*qzEncSetWatermark)(QZ_ENC_HANDLE encoder, QZ_ENC_WATERMARK_PARAMS *params);
    void *reserved[64];
} QZ_ENC_API_FUNCTION_LIST;

// The entry a client resolves: refuses a list newer than QZ_ENC_API_VERSION (-21), else fills it.
QZFBC_EXPORT int32_t qzEncodeAPICreateInstance(QZ_ENC_API_FUNCTION_LIST *functionList);

// Exported capability queries outside the list: not supported (-17).
QZFBC_EXPORT int32_t qzEncGetEncodeProfileGUIDCount(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, uint32_t *count);
QZFBC_EXPORT int32_t qzEncGetEncodeProfileGUIDs(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, QZ_ENC_GUID *guids,
                                                uint32_t size, uint32_t *count);
QZFBC_EXPORT int32_t qzEncGetInputFormatCount(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, uint32_t *count);
QZFBC_EXPORT int32_t qzEncGetInputFormats(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, int32_t *formats, uint32_t size,
                                          uint32_t *count);
QZFBC_EXPORT int32_t qzEncGetEncodePresetCount(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, uint32_t *count);
QZFBC_EXPORT int32_t qzEncGetEncodePresetGUIDs(QZ_ENC_HANDLE encoder, QZ_ENC_GUID codecId, QZ_ENC_GUID *guids,
                                               uint32_t size, uint32_t *count);
QZFBC_EXPORT int32_t qzEncDestroyMVBuffer(QZ_ENC_HANDLE encoder, void *buffer);
QZFBC_EXPORT int32_t qzEncodeAPIGetMaxSupportedVersion(uint32_t *version);

// Text forms of the records (one line of comma-separated values, at most size bytes with the
// terminating NUL); they return the length written, 0 for a null record or buffer or size <= 0.
QZFBC_EXPORT int dump_QZ_ENC_OPEN_ENCODE_SESSION_PARAMS(const QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *params, char *buf,
                                                        int size);
QZFBC_EXPORT int dump_QZ_ENC_INITIALIZE_PARAMS(const QZ_ENC_INITIALIZE_PARAMS *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_CREATE_BITSTREAM_BUFFER(const QZ_ENC_CREATE_BITSTREAM_BUFFER *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_PIC_PARAMS(const QZ_ENC_PIC_PARAMS *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_LOCK_BITSTREAM(const QZ_ENC_LOCK_BITSTREAM *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_REGISTER_RESOURCE(const QZ_ENC_REGISTER_RESOURCE *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_WATERMARK_PARAMS(const QZ_ENC_WATERMARK_PARAMS *params, char *buf, int size);
QZFBC_EXPORT int dump_QZ_ENC_GET_STATUS_PARAMS(const QZ_ENC_GET_STATUS_PARAMS *params, char *buf, int size);

// The layout, pinned.
#ifdef __cplusplus
#define QZ_ENC_PIN(cond) static_assert(cond, #cond)
#else
#define QZ_ENC_PIN(cond) _Static_assert(cond, #cond)
#endif

QZ_ENC_PIN(sizeof(QZ_ENC_GUID) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS, deviceType) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS, device) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS, apiVersion) == 16);
QZ_ENC_PIN(sizeof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS) == 1560);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.intraPeriod) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.level) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.entropyCoding) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.refCount) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.reserved5) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.hevc.intraPeriod) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.hevc.level) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.hevc.refCount) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, codecConfig.hevc.reserved4) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, rc) == 2056);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, profileId) == 3664);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, idrInterval) == 3680);
QZ_ENC_PIN(offsetof(QZ_ENC_CONFIG, ipPeriod) == 3684);
QZ_ENC_PIN(sizeof(QZ_ENC_CONFIG) == 6760);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, rcMode) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, fixedQp) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, targetBitrate) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, peakBitrate) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, qpLow) == 28);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, qpHigh) == 40);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, qpStart) == 52);
QZ_ENC_PIN(offsetof(QZ_ENC_RC_PARAMS, quality) == 64);
QZ_ENC_PIN(sizeof(QZ_ENC_RC_PARAMS) == 1608);
QZ_ENC_PIN(offsetof(QZ_ENC_PRESET_CONFIG, presetConfig) == 8);
QZ_ENC_PIN(sizeof(QZ_ENC_PRESET_CONFIG) == 6768);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, width) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, height) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, fpsNumerator) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, fpsDenominator) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, asyncOutput) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, config) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, codecId) == 32);
QZ_ENC_PIN(sizeof(QZ_ENC_INITIALIZE_PARAMS) == 1584);
QZ_ENC_PIN(offsetof(QZ_ENC_RECONFIGURE_PARAMS, initParams) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_RECONFIGURE_PARAMS, resetEncoder) == 1592);
QZ_ENC_PIN(offsetof(QZ_ENC_RECONFIGURE_PARAMS, forceIDR) == 1596);
QZ_ENC_PIN(sizeof(QZ_ENC_RECONFIGURE_PARAMS) == 1600);
QZ_ENC_PIN(offsetof(QZ_ENC_ROI_REGION, qp) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_ROI_REGION, x) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_ROI_REGION, y) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_ROI_REGION, width) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_ROI_REGION, height) == 20);
QZ_ENC_PIN(sizeof(QZ_ENC_ROI_REGION) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, picFlags) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, frameKind) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, streamBuffer) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, pixelLayout) == 32);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, inputHandle) == 40);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, num) == 48);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, regions) == 52);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, qpMap) == 824);
QZ_ENC_PIN(offsetof(QZ_ENC_PIC_PARAMS, qpMapSize) == 832);
QZ_ENC_PIN(sizeof(QZ_ENC_PIC_PARAMS) == 2376);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, frameIndex) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, reserved0) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, size) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, frameKind) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, streamBuffer) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, data) == 32);
QZ_ENC_PIN(sizeof(QZ_ENC_LOCK_BITSTREAM) == 1576);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, resourceKind) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, width) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, height) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, pitch) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, bpp) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, resourceToRegister) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, resourceHandle) == 32);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, pixelLayout) == 40);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, x) == 44);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, y) == 48);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, regionWidth) == 52);
QZ_ENC_PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, regionHeight) == 56);
QZ_ENC_PIN(sizeof(QZ_ENC_REGISTER_RESOURCE) == 1600);
QZ_ENC_PIN(offsetof(QZ_ENC_CREATE_BITSTREAM_BUFFER, size) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_CREATE_BITSTREAM_BUFFER, buffer) == 8);
QZ_ENC_PIN(sizeof(QZ_ENC_CREATE_BITSTREAM_BUFFER) == 784);
QZ_ENC_PIN(offsetof(QZ_ENC_MAP_INPUT_RESOURCE, type) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_MAP_INPUT_RESOURCE, resourceHandle) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_MAP_INPUT_RESOURCE, mapped) == 16);
QZ_ENC_PIN(sizeof(QZ_ENC_MAP_INPUT_RESOURCE) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, x) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, y) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, width) == 12);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, height) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, reserved0) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, rgba) == 24);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, zorder) == 32);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, id) == 36);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, reserved1) == 40);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, name) == 48);
QZ_ENC_PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, reserved2) == 304);
QZ_ENC_PIN(sizeof(QZ_ENC_WATERMARK_PARAMS) == 696);
QZ_ENC_PIN(offsetof(QZ_ENC_CODEC_INFO, name) == 8);
QZ_ENC_PIN(sizeof(QZ_ENC_CODEC_INFO) == 136);
QZ_ENC_PIN(offsetof(QZ_ENC_GET_STATUS_PARAMS, codecNum) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_GET_STATUS_PARAMS, codecs) == 8);
QZ_ENC_PIN(sizeof(QZ_ENC_GET_STATUS_PARAMS) == 688);
QZ_ENC_PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, format) == 4);
QZ_ENC_PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, data) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, width) == 16);
QZ_ENC_PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, height) == 20);
QZ_ENC_PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, surface) == 24);
QZ_ENC_PIN(sizeof(QZ_ENC_RAW_INPUT_PARAMS) == 32);
QZ_ENC_PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncCreateHandle) == 8);
QZ_ENC_PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncGetEncodePresetConfig) == 40);
QZ_ENC_PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncEncodePicture) == 80);
QZ_ENC_PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncOpenEncodeSession) == 128);
QZ_ENC_PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncSetWatermark) == 168);
QZ_ENC_PIN(sizeof(QZ_ENC_API_FUNCTION_LIST) == 688);

#undef QZ_ENC_PIN

#ifdef __cplusplus
}
#endif
