// What the H.264 and HEVC encoders do alike around their own syntax: configuration attributes,
// surfaces released once a coded frame is read, B pictures held for their anchor, and the
// release of the VA objects at the encoder's end.
#pragma once

#include <stdint.h>

#include <string>

#include <va/va.h>

#include "codec/codec_context.h"

void qzgpuAddAttrib(qzgpuCodecContext *ctx, VAConfigAttribType type, uint32_t value);
void qzgpuDestroySurface(qzgpuCodecContext *ctx, VASurfaceID &s);
void qzgpuCloseFd(int &fd);
// References a codec keeps: the configured count within 1..QZGPU_MAX_REFS.
uint32_t qzgpuRefLimit(const qzgpuCodecContext *ctx);
// "1,2,3," for the end-of-encoder log lines.
std::string qzgpuIdList(const uint32_t *ids, int n);

// The surfaces that go with one coded frame: freed right after its output, or by the output
// thread once it is read.
struct qzgpuReleases {
    VASurfaceID ids[QZGPU_MAX_REFS + 2];
    int count = 0;
    void add(VASurfaceID s)
    {
        if (s != VA_INVALID_SURFACE && count < int(sizeof(ids) / sizeof(ids[0])))
            ids[count++] = s;
    }
    void finish(qzgpuCodecContext *ctx);
};

// Drops the frames held for B-picture reordering (at the end, or when their anchor failed) and
// logs how many went.
void qzgpuDropHeld(qzgpuCodecContext *ctx);

// How one codec codes a frame: its frame-type numbers, the coding of one picture and the copy a
// held frame is kept as.
struct qzgpuFrameCoder {
    int typeP, typeB, typeIdr;
    int (*picTypeOf)(int frameType);
    int (*code)(qzgpuCodecContext *ctx, qzgpuPendingFrame f, int type);
    int (*holdCopy)(qzgpuCodecContext *ctx, qzgpuPendingFrame &f);
};
// Takes the frame of the current display index from its slot and codes it: a B picture is held
// until its anchor is coded (the held ones follow the anchor as B pictures, or go before an IDR
// as P pictures). 0 or -1.
int qzgpuCodeOrHold(qzgpuCodecContext *ctx, const qzgpuFrameCoder &coder);

// Logs the objects of the encoder and releases every surface, buffer, context and configuration
// past the references (which the codec releases before), then the display.
void qzgpuLogEncodeObjects(qzgpuCodecContext *ctx, const uint32_t *refIds);
void qzgpuReleaseEncodeObjects(qzgpuCodecContext *ctx);

// The end both codecs share once their own threads are stopped: log the objects, release the
// references (each codec's picture record and its invalid form), then everything else.
template <class Picture, size_t N>
void qzgpuEndWithReferences(qzgpuCodecContext *ctx, Picture (&refs)[N], void (*invalid)(Picture *))
{
    static_assert(N >= QZGPU_SLOTS, "the object log lists QZGPU_SLOTS references");
    uint32_t ids[QZGPU_SLOTS];
    for (int i = 0; i < QZGPU_SLOTS; ++i)
        ids[i] = refs[i].picture_id;
    qzgpuLogEncodeObjects(ctx, ids);
    for (auto &r : refs) {
        qzgpuDestroySurface(ctx, r.picture_id);
        invalid(&r);
    }
    ctx->numShortTerm = 0;
    qzgpuReleaseEncodeObjects(ctx);
}

// The first encode entry point the driver offers for ctx->profile, into ctx->entrypoint: 0, -1
// when it offers none, -2 when the list could not be allocated.
int qzgpuFindEncodeEntrypoint(qzgpuCodecContext *ctx);
// The attributes both codecs ask for, in this order: RT format, rate control, packed headers,
// interlaced, reference frames, slices, slice structure, macroblock info; VA_ATTRIB_NOT_SUPPORTED
// where the driver reports none.
enum { QZGPU_QUERIED_ATTRIBS = 8 };
void qzgpuQueryEncodeAttribs(qzgpuCodecContext *ctx, VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS]);
// From interlaced on: logs what is reported (each line ending in `end`), asks for progressive
// coding and takes the driver's reference counts.
void qzgpuTakeEncodeAttribs(qzgpuCodecContext *ctx, const VAConfigAttrib attr[QZGPU_QUERIED_ATTRIBS], const char *end);
