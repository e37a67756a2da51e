// H.264 packed headers written from the encoder's VA parameter records (SPS, PPS, slice header,
// SEI), each one NAL unit with a 4-byte start code and no emulation-prevention bytes.
#pragma once

#include <stdint.h>

#include <va/va.h>
#include <va/va_enc_h264.h>

#include "codec/bitstream/bitstream.h"

// NAL unit types and the reference priorities used here.
enum {
    H264_NAL_SLICE = 1,
    H264_NAL_IDR = 5,
    H264_NAL_SEI = 6,
    H264_NAL_SPS = 7,
    H264_NAL_PPS = 8,
};
enum { H264_SLICE_P = 0, H264_SLICE_B = 1, H264_SLICE_I = 2 };

// profile_idc of a VA profile: 100 High, 77 Main, 66 otherwise.
int h264_profile_idc(VAProfile profile);

// Each builder starts *out, writes the unit and ends it; the caller frees it (bitstream_free).
void build_packed_seq_buffer(const VAEncSequenceParameterBufferH264 *seq, VAProfile profile, uint32_t constraintFlags,
                             bitstream *out);
void build_packed_pic_buffer(const VAEncPictureParameterBufferH264 *pic, bitstream *out);
void build_packed_slice_buffer(const VAEncSequenceParameterBufferH264 *seq, const VAEncPictureParameterBufferH264 *pic,
                               const VAEncSliceParameterBufferH264 *slice, bitstream *out);
// Buffering period and picture timing (cpb_removal_delay = 2 x the encode counter).
void build_packed_sei_buffer_timing(uint32_t bitrate, uint64_t encodeCounter, bitstream *out);

// The syntax structures on an open writer (for the builders above and for tests).
void sps_rbsp(bitstream *bs, const VAEncSequenceParameterBufferH264 *seq, VAProfile profile, uint32_t constraintFlags);
void pps_rbsp(bitstream *bs, const VAEncPictureParameterBufferH264 *pic);
void slice_header(bitstream *bs, const VAEncSequenceParameterBufferH264 *seq,
                  const VAEncPictureParameterBufferH264 *pic, const VAEncSliceParameterBufferH264 *slice);
