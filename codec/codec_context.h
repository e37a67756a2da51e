// The codec context of one encoder and the encoder tables of the two codecs. The encoder object
// holds one qzgpuCodecContext; the VA layer (codec/va/) and the codecs (codec/h264/, codec/h265/)
// work on it, reached through qzH264encoder and qzH265encoder.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <va/va.h>

#include "codec/bitstream/hevc_headers.h" // the HEVC parameter-set records (HEVC section below)
#include "qzenc_api.h"                    // QZFBC_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

#define QZGPU_SLOTS 16      // source-surface, coded-buffer and output slots
#define QZGPU_MAX_REFS 16   // reference pictures kept by a codec
#define QZGPU_ROI_MAX 32    // regions of interest of one frame
#define QZGPU_MAX_ATTRIBS 8 // entries of the configuration attribute list

// Codec numbers: the index into the encoder-table array.
enum { QZGPU_CODEC_H264 = 0, QZGPU_CODEC_HEVC = 1 };

// Frame types of the H.264 encoder (the HEVC encoder has its own numbering, see its section).
enum { QZGPU_H264_P = 0, QZGPU_H264_B = 1, QZGPU_H264_I = 2, QZGPU_H264_IDR = 7 };

// Picture types as the encode API reports them (frameKind of the lock record).
enum { QZGPU_PIC_P = 0, QZGPU_PIC_B = 1, QZGPU_PIC_I = 2, QZGPU_PIC_IDR = 3, QZGPU_PIC_OTHER = 255 };

// Where the coded frames of one encode call land: the client's bitstream buffer and its size.
// The frames coded during one call are appended in coding order (a held B picture is coded
// during its anchor's call, so the bytes of one call form a piece of the stream in decode order).
typedef struct QZ_ENC_OUTPUT_SLOT {
    uint8_t *buffer;     // the client's bitstream buffer, null when the slot is unclaimed
    uint32_t capacity;   // bytes the buffer holds (remembered at its creation)
    uint32_t size;       // coded bytes written so far
    uint64_t frameIndex; // encode index of the first frame coded into it
    int32_t picType;     // picture type (QZGPU_PIC_*) of that frame
    int32_t pending;     // coded frames still to be copied in by the output thread
    int32_t overflow;    // a frame did not fit: its bytes were not copied
} QZ_ENC_OUTPUT_SLOT;

typedef struct qzgpuRoiRegion {
    int32_t qp;
    uint32_t x, y, width, height;
} qzgpuRoiRegion;

typedef struct qzgpuRoi {
    uint32_t num; // at most QZGPU_ROI_MAX
    qzgpuRoiRegion regions[QZGPU_ROI_MAX];
} qzgpuRoi;

// One frame handed to the codec but not yet coded (a B picture waiting for its anchor), or coded
// and waiting for its output: its surface, its DMA-BUF descriptor (-1 for none), its display and
// encode index, its type and the output slot of the call that will receive it. A held frame is
// converted into a surface of the codec's own at once: the captured buffer may be the live
// scan-out or the 2D engine's one composite target, and a subpicture is associated only during
// the call that brought the frame.
typedef struct qzgpuPendingFrame {
    VASurfaceID surface;
    int fd;
    uint64_t display;
    uint64_t encodeIndex;
    int32_t frameType;
    int32_t outSlot;
    int32_t converted; // the surface is the codec's NV12 copy (the source is released)
} qzgpuPendingFrame;

// Node of the asynchronous output queue: the coded frame, its coded buffer, and the surfaces
// that may go only once it is read (references its picture used, or its own as a B picture).
typedef struct qzgpuOutputNode {
    struct qzgpuOutputNode *next;
    struct qzgpuCodecContext *ctx;
    qzgpuPendingFrame frame;
    int32_t picType;
    int32_t codedIndex;
    VASurfaceID release[QZGPU_MAX_REFS + 2];
    int32_t releaseCount;
} qzgpuOutputNode;

typedef struct qzgpuCodecContext {
    // --- VA layer: display, objects, slots ---
    int drmFd; // DRM node descriptor of the GPU (-1 before detection)
    VADisplay vaDpy;
    VAProfile profile;
    VAEntrypoint entrypoint;
    VAConfigID config; // encode configuration and context
    VAContextID context;
    VAConfigID ppConfig; // video-processing configuration and context
    VAContextID ppContext;
    VASurfaceID ppSurface;                // temporary surface of the video processing
    uint32_t width, height;               // source picture size
    uint32_t alignedWidth, alignedHeight; // size coded by the codec
    VASurfaceID srcSurface[QZGPU_SLOTS];  // VA_INVALID_SURFACE when empty
    int slotFd[QZGPU_SLOTS];              // DMA-BUF descriptor of the frame in the slot, -1 none
    VABufferID codedBuf[QZGPU_SLOTS];
    VASurfaceID spareSurface[QZGPU_SLOTS];
    QZ_ENC_OUTPUT_SLOT out[QZGPU_SLOTS];
    int32_t outSlot; // output slot of the current encode call
    uint64_t encodeCounter;
    uint64_t displayIndex;     // display index of the current frame
    uint64_t lastIdrDisplay;   // display index of the last IDR
    int32_t frameType;         // current frame type (codec numbering)
    int32_t picType;           // output picture type of the current frame
    int32_t vpp;               // QZFBC_PP
    int32_t statistic;         // QZFBC_STATISTIC of the codec
    int32_t statisticInterval; // QZFBC_FPSI of the codec; 0: every frame
    double avgVppTime;

    // --- settings from the encode API ---
    uint32_t level;                // level byte
    uint32_t refCount;             // reference frames the codec uses
    uint32_t rcMode;               // VA rate-control bit
    uint32_t bitrate, peakBitrate; // bits per second
    int32_t qpI, qpP, qpB;         // clamped fixed QPs
    int32_t initQp, minQp, maxQp;
    uint32_t quality;
    int32_t rateChanged; // the next frame carries a rate-control buffer
    uint32_t intraPeriod, idrInterval;
    int32_t ipPeriod; // anchor distance
    uint32_t frameRate;
    int32_t entropy;    // 2: CAVLC
    uint32_t srcFourcc; // VA fourcc of the source surfaces (NV12 with VPP, else BGRX)
    int32_t pocType;    // QZFBC_AVC_POC_TYPE: 0 or 2
    int32_t asyncOutput;
    int32_t forceIdr;
    qzgpuRoi roi;

    // --- negotiated with the driver ---
    VAConfigAttrib attribs[QZGPU_MAX_ATTRIBS];
    int32_t numAttribs;
    int32_t packedAttribIndex; // entry of the packed-header attribute, -1 none
    uint32_t constraintFlags;  // bits 0..3: constraint_set0..3_flag
    int32_t packedHeaders;     // the packed-header switch
    uint32_t packedOffered;    // VA_ENC_PACKED_HEADER_* bits the driver offers
    uint32_t maxRefFrames;     // L0 list size in bits 0..15, L1 in 16..31

    // --- frame state shared by both codecs ---
    uint32_t frameNum;
    uint32_t numShortTerm;
    int32_t prevPocMsb, prevPocLsb;
    uint32_t idrPicId;
    uint32_t idrCount; // IDR pictures since set-up
    int32_t seqSent;   // the sequence (and its packed parameter sets) reached the driver once
    uint32_t log2MaxFrameNum, log2MaxPocLsb;
    uint32_t maxFrameNum, maxPocLsb;
    // B pictures held until their anchor is coded (at most QZGPU_SLOTS - 1)
    qzgpuPendingFrame held[QZGPU_SLOTS];
    int32_t numHeld;

    // --- H.264 ---
    VAEncSequenceParameterBufferH264 seqH264;
    VAEncPictureParameterBufferH264 picH264;
    VAEncSliceParameterBufferH264 sliceH264;
    VAPictureH264 currH264;
    VAPictureH264 refH264[QZGPU_MAX_REFS];
    VAPictureH264 refListP0[32];
    VAPictureH264 refListB0[32];
    VAPictureH264 refListB1[32];

    // --- asynchronous output (H.264) ---
    int32_t queueReady; // the queue's mutex and condition exist and the thread runs
    int32_t queueStop;
    pthread_mutex_t queueMutex;
    pthread_cond_t queueCond;  // signalled when a node is queued or the thread is to stop
    pthread_cond_t outputCond; // signalled when an output slot's pending count drops
    qzgpuOutputNode *queueHead, *queueTail;
    int32_t codedPending[QZGPU_SLOTS]; // queued frames per coded buffer
    pthread_t outputThread;

    // --- HEVC (owned by the HEVC encoder) ---
    // Fields added here by the HEVC encoder; nothing above depends on them.
    hevcProfileTierLevel ptlHevc; // shared by VPS and SPS
    hevcVps vpsHevc;
    hevcSps spsHevc;
    hevcPps ppsHevc;
    hevcSliceHeader sliceHeaderHevc;
    VAEncSequenceParameterBufferHEVC seqHevc;
    VAEncPictureParameterBufferHEVC picHevc;
    VAEncSliceParameterBufferHEVC sliceHevc;
    VAPictureHEVC currHevc;
    VAPictureHEVC refHevc[QZGPU_MAX_REFS];  // short-term references, newest first
    int32_t hevcAnchor;                     // anchor distance the HEVC encoder codes with
    int32_t hevcDpbPoc[QZGPU_MAX_REFS + 1]; // order counts the decoder keeps after the last picture
    int32_t hevcDpbCount;
    // --- end of HEVC ---
} qzgpuCodecContext;

// Encoder table: one per codec, the functions of that codec.
typedef struct qzgpuEncoder {
    const char *name;
    void *reserved;
    int (*setupVa)(qzgpuCodecContext *ctx);
    int (*setupEncode)(qzgpuCodecContext *ctx);
    int (*encodeFrame)(qzgpuCodecContext *ctx);
    int (*encodeEnd)(qzgpuCodecContext *ctx);
    uint64_t (*encodeIndex)(qzgpuCodecContext *ctx);
    int (*reorder)(qzgpuCodecContext *ctx);
} qzgpuEncoder;

// Exported beside the API, as the display hooks are.
QZFBC_EXPORT extern const qzgpuEncoder qzH264encoder;
QZFBC_EXPORT extern const qzgpuEncoder qzH265encoder;

// Prepares a fresh context: every VA id invalid, descriptors -1, counters 0.
void qzgpuInitCodecContext(qzgpuCodecContext *ctx);

#ifdef __cplusplus
}
#endif
