// The exported entry of the encode API, its function list, the capability queries and the small
// entries that need no codec: handles, bitstream buffers, status and input mapping.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/encode_entries.h"
#include "codec/identifiers.h"

namespace qzenc {

namespace {

// Both the count and the list query are derived from this array, so they stay in step. The entries
// are indices into qzEncGuidTable, and their order is the order the client sees.
const QZ_ENC_GUID_INDEX kCodecs[] = {QZ_ENC_GUID_CODEC_H264, QZ_ENC_GUID_CODEC_HEVC};

} // namespace

int32_t createHandle(QZ_ENC_HANDLE *handle, void *)
{
    if (!handle)
        return QZ_ENC_ERR_INVALID_PARAM;
    auto *enc = new QZ_ENC_ENCODER; // allocation failure ends the process
    if (qzfbc::envIntIfSet("QZFBC_LOG_LEVEL", enc->logLevel))
        qzfbc_log(LOG_INFO, "QZFBC_LOG_LEVEL=%d", enc->logLevel);
    *handle = enc;
    return QZ_ENC_SUCCESS;
}

// A handle that yields no encoder counts as already destroyed and gives success.
int32_t destroyHandle(QZ_ENC_HANDLE handle, void *)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc)
        return QZ_ENC_SUCCESS;
    // A handle whose encoder was never destroyed still holds the device and the driver's objects.
    destroyEncoder(enc);
    // Must come after destroyEncoder, which still works on the object. Its result is not looked
    // at: the object goes either way.
    delete enc;
    return QZ_ENC_SUCCESS;
}

int32_t getEncodeGUIDCount(QZ_ENC_HANDLE, uint32_t *count)
{
    if (!count)
        return QZ_ENC_ERR_INVALID_PARAM;
    *count = sizeof kCodecs / sizeof kCodecs[0];
    return QZ_ENC_SUCCESS;
}

// The size is tested first, so a call with size 0 reports an invalid size even if the pointers are
// null too.
int32_t getEncodeGUIDs(QZ_ENC_HANDLE, QZ_ENC_GUID *guids, uint32_t size, uint32_t *count)
{
    if (size == 0)
        return QZ_ENC_ERR_INVALID_SIZE;
    if (!guids || !count)
        return QZ_ENC_ERR_INVALID_PARAM;
    // Never past the caller's array; the count says how many exist.
    const uint32_t n = sizeof kCodecs / sizeof kCodecs[0];
    // Stops at the smaller of the two lengths. With size 1 only the H.264 identifier is written,
    // yet the count returned is 2, which tells the caller to come back with a larger array.
    for (uint32_t i = 0; i < n && i < size; ++i)
        guids[i] = qzEncGuidTable[kCodecs[i]];
    *count = n;
    return QZ_ENC_SUCCESS;
}

int32_t getEncodePresetConfig(QZ_ENC_HANDLE, QZ_ENC_GUID codecId, QZ_ENC_GUID presetId, QZ_ENC_PRESET_CONFIG *config)
{
    if (!config)
        return QZ_ENC_ERR_INVALID_PARAM;
    return presetConfig(codecId, presetId, config);
}

int32_t createBitstreamBuffer(QZ_ENC_HANDLE handle, QZ_ENC_CREATE_BITSTREAM_BUFFER *params)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !params)
        return QZ_ENC_ERR_INVALID_PARAM;
    dumpRecord(*enc, "QZ_ENC_CREATE_BITSTREAM_BUFFER", params, dump_QZ_ENC_CREATE_BITSTREAM_BUFFER);
    // malloc(0) may return null, which the test below would take for lack of memory, so an empty
    // request gets one byte. The size recorded for it stays 0.
    void *buffer = malloc(params->size ? params->size : 1);
    if (!buffer) {
        qzfbc_log(LOG_ERR, "bitstream buffer of %u bytes: out of memory", params->size);
        return QZ_ENC_ERR_OUT_OF_MEMORY;
    }
    {
        // The size is remembered so that no coded frame is ever copied past the buffer's end.
        std::lock_guard<std::mutex> guard(enc->buffersMutex);
        enc->bitstreamBuffers[buffer] = params->size;
    }
    params->buffer = buffer;
    return QZ_ENC_SUCCESS;
}

// Several slots can refer to the same client buffer when it is used again, so the one with the
// highest claim number wins: claims 4 in slot 2 and 9 in slot 5 give 5. Returns -1 if no slot has
// the buffer. The null test matters because unclaimed slots hold a null buffer and would otherwise
// match.
int latestSlotOf(const QZ_ENC_ENCODER &enc, const void *buffer)
{
    int best = -1;
    for (int i = 0; i < QZGPU_SLOTS; ++i)
        if (buffer && enc.codec.out[i].buffer == buffer && (best < 0 || enc.slotClaim[i] > enc.slotClaim[best]))
            best = i;
    return best;
}

void releaseSlot(QZ_ENC_ENCODER &enc, int slot)
{
    // The wait has to come before the reset: the output thread may still owe this slot coded
    // frames, and clearing it first would wipe the buffer pointer and the pending count that the
    // thread works with.
    qzgpuWaitOutput(&enc.codec, slot);
    enc.codec.out[slot] = QZ_ENC_OUTPUT_SLOT{};
    enc.slotClaim[slot] = 0;
}

// A null buffer succeeds before the handle is even checked, in the manner of free.
int32_t destroyBitstreamBuffer(QZ_ENC_HANDLE handle, void *buffer)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!buffer)
        return QZ_ENC_SUCCESS;
    if (!enc)
        return QZ_ENC_ERR_INVALID_PARAM;
    {
        std::lock_guard<std::mutex> guard(enc->buffersMutex);
        // The erase is both the ownership test and the removal. Of two calls with the same pointer
        // only the first finds the entry; the second stops here and never reaches the free below.
        if (enc->bitstreamBuffers.erase(buffer) == 0) {
            qzfbc_log(LOG_ERR, "bitstream buffer %p was not made by this encoder", buffer);
            return QZ_ENC_ERR_INVALID_PARAM;
        }
    }
    // No output slot may write into it once it is gone.
    {
        // Taken only after buffersMutex has been released, so this function never holds both locks
        // and sets no order between them. It keeps slots from being claimed or changed by holders
        // of enc->mutex during the sweep.
        std::lock_guard<std::mutex> guard(enc->mutex);
        // Goes through all slots, not just the latest claim, since an older slot may also point at
        // the buffer.
        for (int i = 0; i < QZGPU_SLOTS; ++i)
            if (enc->codec.out[i].buffer == buffer)
                releaseSlot(*enc, i);
    }
    // Comes last, once no slot refers to the memory and the waits in releaseSlot are over.
    free(buffer);
    return QZ_ENC_SUCCESS;
}

// A handle without an encoder skips the dump and still gets success.
int32_t getStatus(QZ_ENC_HANDLE handle, QZ_ENC_GET_STATUS_PARAMS *params)
{
    if (QZ_ENC_ENCODER *enc = encoderOf(handle))
        dumpRecord(*enc, "QZ_ENC_GET_STATUS_PARAMS", params, dump_QZ_ENC_GET_STATUS_PARAMS);
    return QZ_ENC_SUCCESS;
}

// Mapping copies no pixels: for a DMA-BUF the registered resource itself becomes the mapped value,
// recorded in the registration and handed to the caller.
int32_t mapInputResource(QZ_ENC_HANDLE handle, QZ_ENC_MAP_INPUT_RESOURCE *params)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !params)
        return QZ_ENC_ERR_INVALID_PARAM;
    // Held for the whole search, so that holders of the same lock cannot change the resource list
    // while it is walked.
    std::lock_guard<std::mutex> guard(enc->mutex);
    for (int i = 0; i < enc->resourceCount; ++i) {
        QZ_ENC_REGISTERED_RESOURCE *r = enc->resources[i];
        // Compares against the registration's own handle, not the client's underlying resource.
        if (r->self != params->resourceHandle)
            continue;
        if (r->type == QZ_ENC_RESOURCE_TYPE_DMABUF) {
            r->mapped = r->resource;
            params->mapped = r->resource;
            params->type = QZ_ENC_RESOURCE_TYPE_DMABUF;
        }
        break;
    }
    return QZ_ENC_SUCCESS;
}

int32_t unmapInputResource(QZ_ENC_HANDLE, void *)
{
    return QZ_ENC_SUCCESS;
}

} // namespace qzenc

extern "C" {

// Fills the caller's table with the entries of this API; the client then makes its calls through
// these pointers.
QZFBC_EXPORT int32_t qzEncodeAPICreateInstance(QZ_ENC_API_FUNCTION_LIST *list)
{
    // Done before the arguments are checked, so that the version error below already goes to the
    // redirected log. LOG_NDELAY opens the connection at once, and syslog may keep the identifier
    // pointer, which a string literal outlives.
    if (qzenc::envInt("QZFBC_LOG_REDIRECT", 0) != 0)
        openlog("qzfbc", LOG_PID | LOG_NDELAY, LOG_LOCAL0);
    if (!list)
        return QZ_ENC_ERR_INVALID_PARAM;
    // An equal or lower version is accepted. A higher one is refused before the first pointer is
    // stored, leaving the table as the caller passed it.
    if (list->version > QZ_ENC_API_VERSION) {
        qzfbc_log(LOG_ERR, "api verison(%u.%u) must be less than (%u.%u) ! please update libqzfbc", list->version >> 16,
                  0u, 1u, 0u);
        return QZ_ENC_ERR_INVALID_VERSION;
    }
    using namespace qzenc;
    list->qzEncCreateHandle = createHandle;
    list->qzEncDestroyHandle = destroyHandle;
    list->qzEncGetEncodeGUIDCount = getEncodeGUIDCount;
    list->qzEncGetEncodeGUIDs = getEncodeGUIDs;
    list->qzEncGetEncodePresetConfig = getEncodePresetConfig;
    list->qzEncInitializeEncoder = initializeEncoder;
    list->qzEncReconfigureEncoder = reconfigureEncoder;
    list->qzEncCreateBitstreamBuffer = createBitstreamBuffer;
    list->qzEncDestroyBitstreamBuffer = destroyBitstreamBuffer;
    list->qzEncEncodePicture = encodePicture;
    list->qzEncLockBitstream = lockBitstream;
    list->qzEncUnlockBitstream = unlockBitstream;
    list->qzEncMapInputResource = mapInputResource;
    list->qzEncUnmapInputResource = unmapInputResource;
    // destroyHandle calls this same function, so a client may release the encoder first or leave
    // that to the handle's destruction.
    list->qzEncDestroyEncoder = destroyEncoder;
    list->qzEncOpenEncodeSession = openEncodeSession;
    list->qzEncRegisterResource = registerResource;
    list->qzEncUnregisterResource = unregisterResource;
    list->qzEncGetStatus = getStatus;
    list->qzEncReadRawInput = readRawInput;
    list->qzEncSetWatermark = setWatermark;
    return QZ_ENC_SUCCESS;
}

// This and the exported functions after it are not part of the function list. They refuse without
// writing their output arguments, so a caller must test the result before reading a count or an
// array.
QZFBC_EXPORT int32_t qzEncGetEncodeProfileGUIDCount(QZ_ENC_HANDLE, QZ_ENC_GUID, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncGetEncodeProfileGUIDs(QZ_ENC_HANDLE, QZ_ENC_GUID, QZ_ENC_GUID *, uint32_t, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncGetInputFormatCount(QZ_ENC_HANDLE, QZ_ENC_GUID, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncGetInputFormats(QZ_ENC_HANDLE, QZ_ENC_GUID, int32_t *, uint32_t, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncGetEncodePresetCount(QZ_ENC_HANDLE, QZ_ENC_GUID, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncGetEncodePresetGUIDs(QZ_ENC_HANDLE, QZ_ENC_GUID, QZ_ENC_GUID *, uint32_t, uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

QZFBC_EXPORT int32_t qzEncDestroyMVBuffer(QZ_ENC_HANDLE, void *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

// Leaves the version argument unwritten; the version check happens in qzEncodeAPICreateInstance.
QZFBC_EXPORT int32_t qzEncodeAPIGetMaxSupportedVersion(uint32_t *)
{
    return QZ_ENC_ERR_UNSUPPORTED;
}

} // extern "C"
