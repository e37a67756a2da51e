// The entries of QZ_ENC_API_FUNCTION_LIST, and what they share inside the encode API.
#pragma once

#include "codec/encoder.h"
#include "qzfbc_env.h"
#include "qzfbc_log.h"

namespace qzenc {

int32_t createHandle(QZ_ENC_HANDLE *handle, void *reserved);
int32_t destroyHandle(QZ_ENC_HANDLE handle, void *reserved);
int32_t getEncodeGUIDCount(QZ_ENC_HANDLE handle, uint32_t *count);
int32_t getEncodeGUIDs(QZ_ENC_HANDLE handle, QZ_ENC_GUID *guids, uint32_t size, uint32_t *count);
int32_t getEncodePresetConfig(QZ_ENC_HANDLE handle, QZ_ENC_GUID codecId, QZ_ENC_GUID presetId,
                              QZ_ENC_PRESET_CONFIG *config);
int32_t initializeEncoder(QZ_ENC_HANDLE handle, QZ_ENC_INITIALIZE_PARAMS *params);
int32_t reconfigureEncoder(QZ_ENC_HANDLE handle, QZ_ENC_RECONFIGURE_PARAMS *params);
int32_t createBitstreamBuffer(QZ_ENC_HANDLE handle, QZ_ENC_CREATE_BITSTREAM_BUFFER *params);
int32_t destroyBitstreamBuffer(QZ_ENC_HANDLE handle, void *buffer);
int32_t encodePicture(QZ_ENC_HANDLE handle, QZ_ENC_PIC_PARAMS *params);
int32_t lockBitstream(QZ_ENC_HANDLE handle, QZ_ENC_LOCK_BITSTREAM *params);
int32_t unlockBitstream(QZ_ENC_HANDLE handle, void *buffer);
int32_t mapInputResource(QZ_ENC_HANDLE handle, QZ_ENC_MAP_INPUT_RESOURCE *params);
int32_t unmapInputResource(QZ_ENC_HANDLE handle, void *mapped);
int32_t destroyEncoder(QZ_ENC_HANDLE handle);
int32_t openEncodeSession(QZ_ENC_HANDLE handle, QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *params);
int32_t registerResource(QZ_ENC_HANDLE handle, QZ_ENC_REGISTER_RESOURCE *params);
int32_t unregisterResource(QZ_ENC_HANDLE handle, void *resourceHandle);
int32_t getStatus(QZ_ENC_HANDLE handle, QZ_ENC_GET_STATUS_PARAMS *params);
int32_t readRawInput(QZ_ENC_HANDLE handle, QZ_ENC_RAW_INPUT_PARAMS *params);
int32_t setWatermark(QZ_ENC_HANDLE handle, QZ_ENC_WATERMARK_PARAMS *params);

// Integer of an environment variable (atoi), or the default when it is not set.
using qzfbc::envInt;

// The record's text form at LOG_INFO, when the session asked for record dumps.
template <typename Record>
void dumpRecord(const QZ_ENC_ENCODER &enc, const char *name, const Record *record,
                int (*format)(const Record *, char *, int))
{
    if (!enc.dumpParams)
        return;
    char text[1024] = ""; // a null record formats nothing
    format(record, text, sizeof text);
    qzfbc_log(LOG_INFO, "%s set: %s", name, text);
}

// Releases everything the last initialisation set up (codec, 2D service, node, windows, dump
// file, watermarks, raw surface); registered resources stay.
void endEncoder(QZ_ENC_ENCODER &enc);

// A raw upload not yet encoded, read back from its surface (which is destroyed) so that a reset
// can upload it again on the new display; empty when there is none or it cannot be read.
std::vector<uint8_t> takeRawUpload(QZ_ENC_ENCODER &enc);
// Uploads it again at the encoder's size (only when that size did not change).
void restoreRawUpload(QZ_ENC_ENCODER &enc, const std::vector<uint8_t> &frame);

// The output slot that holds buffer from its latest claim, or -1.
int latestSlotOf(const QZ_ENC_ENCODER &enc, const void *buffer);
// Waits for the slot's output and empties it.
void releaseSlot(QZ_ENC_ENCODER &enc, int slot);

} // namespace qzenc
