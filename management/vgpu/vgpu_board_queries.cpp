// Per-board vGPU queries: supported, creatable and active vGPUs, the maximum instances of a type,
// the board's metadata and its encoder capacity.
#include <algorithm>
#include <cstring>

#include "api_frame.h"
#include "device_queries.h"
#include "vgpu_records.h"

namespace {

// Answers per-board vGPU questions by checking the arguments, loading what is needed through the
// board's vgpuContext and copying the result into the caller's buffers. Most entry points run
// their body as a lambda under qzml::apiRun and return early with an error code. Supported types
// are fetched into the context and shared by the supported-list and maximum-instances queries,
// while creatable types go through a local array on every call. Lists and metadata use a two-step
// size convention: a call with size 0 learns the needed size, a second one gets the data.
constexpr unsigned int kPgpuMetadataSize = sizeof(qzmlVgpuPgpuMetadata_t);
// Callers must offer this much for the string query, although the text written there takes
// kMetadataTextSize bytes.
constexpr unsigned int kPgpuMetadataStringSize = 256;
constexpr unsigned int kDriverVersionSize = 80;
// Must match the text[64] parameter of vgpuDeviceGetPgpuMetadataString, which clears exactly this
// many bytes.
constexpr unsigned int kMetadataTextSize = 64;
constexpr unsigned int kPgpuDataLength = 256;

// The query's return code is dropped: the answer depends on what mode holds afterwards, which is 0
// if nothing was written.
bool hostMode(qzmlDevice_t device)
{
    unsigned int mode = 0;
    deviceGetGpuVirtualizationMode(device, &mode);
    return mode == QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU;
}

// The board's supported list through its context's fetch-once cache.
qzmlReturn_t supportedTypes(qzmlDevice_t device)
{
    // The context is used without a test, so callers must have ruled out a null vgpuContext first.
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    // The lambda stores both the count and the ids in the context, so readers may use them only
    // after this has returned success.
    return qzml::fetchOnce(ctx->supportedCache, [&] {
        return deviceGetSupportedVgpus(device, &ctx->supportedCount, ctx->supportedTypeIds);
    });
}

// Hands a list of type ids to the caller, a type record made for each; the size convention of a count.
qzmlReturn_t giveTypes(const unsigned int *ids, unsigned int n, unsigned int *vgpuCount, qzmlVgpuTypeId_t *out)
{
    // Too little room reports the needed count and leaves the array alone: with three ids and
    // *vgpuCount 0, the caller gets 3 and the size error, then calls again with room for three.
    if (*vgpuCount < n) {
        *vgpuCount = n;
        return QZML_ERROR_INSUFFICIENT_SIZE;
    }
    // The records are made before anything is handed out, so a failure here leaves the caller's
    // count and array as they were. The record pointer itself is not needed; later lookups by id
    // find the record.
    for (unsigned int i = 0; i < n; ++i) {
        vgpuTypeInfo_t *type = nullptr;
        if (const qzmlReturn_t rc = vgpuGetOrAllocateTypeInfo(ids[i], &type))
            return rc;
    }
    *vgpuCount = n;
    memcpy(out, ids, n * sizeof *ids);
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

// Fills whichever of the two ranges is given with minimum 1 and maximum 1; a null range is
// skipped, so a caller can ask for one alone.
qzmlReturn_t vgpuGetVersion(unsigned int supported[2], unsigned int current[2])
{
    for (unsigned int *range : {supported, current})
        if (range)
            range[0] = range[1] = 1;
    return QZML_SUCCESS;
}

// The device plays no part: the text is fixed. Exactly 64 bytes of text are written, whatever the
// caller's own buffer size.
qzmlReturn_t vgpuDeviceGetPgpuMetadataString(qzmlDevice_t, char text[64])
{
    static constexpr char kText[] = "qzgpu 2200";
    memset(text, 0, kMetadataTextSize);
    // Copies the 10 characters without their terminator; the zeros from memset end the string and
    // fill the remaining 54 bytes.
    memcpy(text, kText, sizeof kText - 1);
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t deviceSetVgpuInstanceEncoderCapacity(void)
{
    return QZML_ERROR_NOT_SUPPORTED;
}

qzmlReturn_t qzmlDeviceGetSupportedVgpus(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuTypeId_t *vgpuTypeIds)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuTypeId_t *vgpuTypeIds)", "(%p %p %p)",
               (void *)device, (void *)vgpuCount, (void *)vgpuTypeIds);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetSupportedVgpus");
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        // Host mode is required here as well as a context; the creatable and active queries ask
        // for the context alone.
        if (!hostMode(device) || !device->vgpuContext)
            return QZML_ERROR_NOT_SUPPORTED;
        // A null array is accepted only together with a count of 0, which is how a caller asks for
        // the size.
        if (!vgpuCount || (*vgpuCount != 0 && !vgpuTypeIds))
            return QZML_ERROR_INVALID_ARGUMENT;
        // Must come before the context's list is read, since this call is what fills it.
        if (const qzmlReturn_t rc = supportedTypes(device))
            return rc;
        const vgpuDeviceContext_t *ctx = device->vgpuContext;
        return giveTypes(ctx->supportedTypeIds, ctx->supportedCount, vgpuCount, vgpuTypeIds);
    });
}

qzmlReturn_t qzmlDeviceGetCreatableVgpus(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuTypeId_t *vgpuTypeIds)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuTypeId_t *vgpuTypeIds)", "(%p %p %p)",
               (void *)device, (void *)vgpuCount, (void *)vgpuTypeIds);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetCreatableVgpus");
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (!device->vgpuContext)
            return QZML_ERROR_NOT_SUPPORTED;
        if (!vgpuCount || (*vgpuCount != 0 && !vgpuTypeIds))
            return QZML_ERROR_INVALID_ARGUMENT;
        // Local storage, so the creatable list is asked for afresh on each call instead of being
        // kept in the context like the supported one.
        unsigned int ids[VGPU_MAX_INSTANCES];
        unsigned int n = 0;
        if (const qzmlReturn_t rc = deviceGetCreatableVgpus(device, &n, ids))
            return rc;
        return giveTypes(ids, n, vgpuCount, vgpuTypeIds);
    });
}

qzmlReturn_t qzmlVgpuTypeGetMaxInstances(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId,
                                         unsigned int *vgpuInstanceCount)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId, unsigned int *vgpuInstanceCount)", "(%p %d %p)",
               (void *)device, (int)vgpuTypeId, (void *)vgpuInstanceCount);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiVgpuTypeGetMaxInstances");
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (!device->vgpuContext)
            return QZML_ERROR_NOT_SUPPORTED;
        if (!vgpuInstanceCount || vgpuTypeId == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The type is checked against the board's own list first, so a type that exists elsewhere
        // but is not supported by this board is an invalid argument.
        if (const qzmlReturn_t rc = supportedTypes(device))
            return rc;
        const vgpuDeviceContext_t *ctx = device->vgpuContext;
        const unsigned int *end = ctx->supportedTypeIds + ctx->supportedCount;
        if (std::find(ctx->supportedTypeIds, end, vgpuTypeId) == end)
            return QZML_ERROR_INVALID_ARGUMENT;
        vgpuTypeInfo_t *type = nullptr;
        // Whatever the reason for a failed lookup, the caller sees an invalid argument.
        if (vgpuGetTypeInfo(vgpuTypeId, &type) != QZML_SUCCESS)
            return QZML_ERROR_INVALID_ARGUMENT;
        // maxInstances may be read only after the type's static data has been loaded successfully.
        if (const qzmlReturn_t rc = vgpuTypeGetStaticInfoCached(vgpuTypeId, type))
            return rc;
        *vgpuInstanceCount = type->maxInstances;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetActiveVgpus(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuInstance_t *vgpuInstances)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *vgpuCount, qzmlVgpuInstance_t *vgpuInstances)", "(%p %p %p)",
               (void *)device, (void *)vgpuCount, (void *)vgpuInstances);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetActiveVgpus");
        if (!device)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (!device->vgpuContext)
            return QZML_ERROR_NOT_SUPPORTED;
        if (!vgpuCount || (*vgpuCount != 0 && !vgpuInstances))
            return QZML_ERROR_INVALID_ARGUMENT;
        bool done = false;
        // The flag decides, not the code: when done is set, rc is returned even if it is success.
        if (const qzmlReturn_t rc = qzml::vgpuLoadAndSize(device, vgpuCount, true, 0, done); done)
            return rc;
        vgpuDeviceContext_t *ctx = device->vgpuContext;
        unsigned int i = 0;
        // The list is circular with its head inside the context, so the walk ends on returning to
        // the head, and an empty list gives a count of 0. Capacity is not tested in the loop, so
        // the sizing call above has to come first.
        for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances; l = l->next)
            vgpuInstances[i++] = qzml::listEntry<vgpuInstanceRecord_t, &vgpuInstanceRecord_t::link>(l)->instanceId;
        *vgpuCount = i;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetVgpuMetadata(qzmlDevice_t device, qzmlVgpuPgpuMetadata_t *pgpuMetadata,
                                       unsigned int *bufferSize)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlVgpuPgpuMetadata_t *pgpuMetadata, unsigned int *bufferSize)", "(%p %p %p)",
               (void *)device, (void *)pgpuMetadata, (void *)bufferSize);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !bufferSize)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (!device->vgpuContext)
            return QZML_ERROR_NOT_SUPPORTED;
        if (!pgpuMetadata && *bufferSize != 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        // A size query (null with 0) and a buffer that is too small end alike: the needed size is
        // stored and the size error returned, with no metadata written.
        if (!pgpuMetadata || *bufferSize < kPgpuMetadataSize) {
            *bufferSize = kPgpuMetadataSize;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        pgpuMetadata->version = 3;
        pgpuMetadata->revision = 1;
        // The structure is filled in place, so when this fails the version and revision are
        // already set. Any failure becomes an unknown error.
        if (systemGetDriverVersionCached(pgpuMetadata->hostDriverVersion, kDriverVersionSize) != QZML_SUCCESS)
            return QZML_ERROR_UNKNOWN;
        unsigned int range[2] = {};
        // Only the supported range is wanted; the null current range is skipped.
        vgpuGetVersion(range, nullptr);
        pgpuMetadata->vgpuVersionMin = range[0];
        pgpuMetadata->vgpuVersionMax = range[1];
        pgpuMetadata->dataLength = kPgpuDataLength;
        // On success *bufferSize keeps the caller's value, unlike in the string query below.
        return vgpuDeviceGetPgpuMetadataString(device, pgpuMetadata->data);
    });
}

qzmlReturn_t qzmlDeviceGetPgpuMetadataString(qzmlDevice_t device, char *pgpuMetadata, unsigned int *bufferSize)
{
    QZML_ENTRY("(qzmlDevice_t device, char *pgpuMetadata, unsigned int *bufferSize)", "(%p %p %p)", (void *)device,
               (void *)pgpuMetadata, (void *)bufferSize);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !bufferSize)
            return QZML_ERROR_INVALID_ARGUMENT;
        // Host mode is tested before the buffer, so a board in another mode gives the unsupported
        // error even for a size query.
        if (!hostMode(device))
            return QZML_ERROR_NOT_SUPPORTED;
        if (!pgpuMetadata && *bufferSize != 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (!pgpuMetadata || *bufferSize < kPgpuMetadataStringSize) {
            *bufferSize = kPgpuMetadataStringSize;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        // The result needs no test, as this call has no failing path. The size stored next is the
        // text length without its terminator, 10 for the fixed text.
        vgpuDeviceGetPgpuMetadataString(device, pgpuMetadata);
        *bufferSize = (unsigned int)strlen(pgpuMetadata);
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetEncoderCapacity(qzmlDevice_t device, qzmlEncoderType_t encoderQueryType,
                                          unsigned int *pEncoderCapacity)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlEncoderType_t encoderQueryType, unsigned int *pEncoderCapacity)",
               "(%p %d %p)", (void *)device, (int)encoderQueryType, (void *)pEncoderCapacity);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // Arguments come before the platform check here, so a null device is refused without
        // reaching it.
        if (!device || !pEncoderCapacity)
            return QZML_ERROR_INVALID_ARGUMENT;
        QZML_PLATFORM_CHECK(qzmlSite, device, "tsapiDeviceGetEncoderCapacity");
        // Types are accepted up to and including HEVC; a larger value is refused before the device
        // is asked.
        if (encoderQueryType > QZML_ENCODER_QUERY_HEVC)
            return QZML_ERROR_INVALID_ARGUMENT;
        return deviceGetGpuEncoderCapacity(device, encoderQueryType, pEncoderCapacity);
    });
}

} // extern "C"
