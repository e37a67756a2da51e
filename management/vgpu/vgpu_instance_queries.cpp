// Per-instance vGPU queries: a listed instance's guest, UUID, driver version, frame-buffer use,
// type, limits, metadata, encoder sessions, virtual function and use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api_frame.h"
#include "bounded_text.h"
#include "device_queries.h"
#include "handles.h"
#include "timelib.h"
#include "vgpu_records.h"

namespace {

constexpr unsigned int kVmIdMinSize = 80;
// Both the smallest buffer qzmlVgpuInstanceGetMetadata accepts and the size it reports back to a
// caller whose buffer is missing or too small.
constexpr unsigned int kMetadataSize = sizeof(qzmlVgpuMetadata_t);
constexpr unsigned int kDriverVersionSize = 80;
constexpr unsigned int kMetadataDataLength = 260;
// Compared with "greater than", so a new read happens once 1000000 microseconds, one second, have
// passed since the last one.
constexpr unsigned long long kFbRefreshUs = 999999;

// When any instance's frame-buffer use was last read; one time for all, kept across shutdowns.
uint64_t lastFbRefresh;

// Common frame of the per-instance entries: the entry's own checks, then the listed instance.
template <class Body>
qzmlReturn_t onInstance(const qzml::ApiSite &site, qzmlVgpuInstance_t id, bool argsOk, Body body)
{
    // The checks run inside apiRun, so a refused argument leaves through the same path as a
    // result. The body receives the record that sits in the board's list, not a copy, and runs
    // after the pointers and the id have been accepted. An id that belongs to no loaded board ends
    // in vgpuInstanceFind with not found, and the body is skipped.
    return qzml::apiRun(site, [&]() -> qzmlReturn_t {
        if (!argsOk || id == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        vgpuInstanceRecord_t *r = nullptr;
        if (const qzmlReturn_t rc = vgpuInstanceFind(id, &r))
            return rc;
        return body(*r);
    });
}

// The whole text, or insufficient size and nothing written.
qzmlReturn_t copyText(const char *text, char *out, unsigned int size)
{
    return qzml::copyWhole(out, size, text) ? QZML_SUCCESS : QZML_ERROR_INSUFFICIENT_SIZE;
}

using Sessions = qzml::Malloced<qzmlEncoderSessionInfo_t>;

// The board's encoder sessions are asked for twice: their number, then the list (20 when it cannot be held).
qzmlReturn_t listSessions(qzmlDevice_t device, unsigned int &n, Sessions &list)
{
    // At least one element is requested, because calloc may return null for a zero size and that
    // would look like running out of memory.
    list.reset(static_cast<qzmlEncoderSessionInfo_t *>(calloc(n ? n : 1, sizeof(qzmlEncoderSessionInfo_t))));
    if (!list)
        return QZML_ERROR_MEMORY;
    // The count goes in by address and may come back changed. Callers must loop up to the updated
    // n, not up to the number they first asked for.
    return deviceGetEncoderSessions(device, &n, list.get());
}

} // namespace

extern "C" {

qzmlReturn_t vgpuInstanceGetVmDriverVersionText(unsigned int instanceId, char *version, unsigned int length)
{
    // This function has no API frame of its own, so that qzmlVgpuInstanceGetMetadata can call it
    // from inside its frame. It therefore repeats the argument checks and the lookup that
    // onInstance does for the other entries.
    if (instanceId == 0 || !version)
        return QZML_ERROR_INVALID_ARGUMENT;
    vgpuInstanceRecord_t *r = nullptr;
    if (const qzmlReturn_t rc = vgpuInstanceFind(instanceId, &r))
        return rc;
    // deviceGetVgpuGuestVmInfo sets the flag after it has found the guest alive and formatted its
    // driver version. Without the flag the text in the record is still empty, and not found is
    // returned instead of an empty string.
    if (r->guestInfoValid != 1)
        return QZML_ERROR_NOT_FOUND;
    return copyText(r->vmDriverVersion, version, length);
}

qzmlReturn_t qzmlVgpuInstanceGetVmID(qzmlVgpuInstance_t vgpuInstance, char *vmId, unsigned int size,
                                     qzmlVgpuVmIdType_t *vmIdType)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, char *vmId, unsigned int size, qzmlVgpuVmIdType_t *vmIdType)",
               "(%d %p %d %p)", (int)vgpuInstance, (void *)vmId, (int)size, (void *)vmIdType);
    // The size is tested before the pointers and the id, so a short buffer gives insufficient size
    // even when the other arguments are bad too. With 80 bytes, the 20 digits of the largest
    // 64-bit number fit.
    if (size < kVmIdMinSize)
        return qzml::apiRun(qzmlSite, [] { return QZML_ERROR_INSUFFICIENT_SIZE; });
    // The type is written before the switch, so the caller also receives it when the switch ends
    // in an error.
    return onInstance(qzmlSite, vgpuInstance, vmIdType && vmId, [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
        *vmIdType = r.vmIdType;
        switch (r.vmIdType) {
        case QZML_VGPU_VM_ID_NUMBER: {
            uint64_t number = 0;
            // The number is stored as raw bytes in a character array. memcpy avoids reading it
            // through a pointer that may be misaligned. On a little-endian host the bytes 2A 00 00
            // 00 00 00 00 00 become the text "42".
            memcpy(&number, r.vmId, sizeof number);
            snprintf(vmId, size, "%" PRIu64, number);
            return QZML_SUCCESS;
        }
        case QZML_VGPU_VM_ID_UUID:
            return uuidBytesToString(reinterpret_cast<const unsigned char *>(r.vmId), vmId, size);
        case QZML_VGPU_VM_ID_NAME:
            // This is the form the enumeration stores when it matches a QEMU process to the
            // instance: the guest name from that command line. A name longer than the caller's
            // buffer is cut, not refused.
            snprintf(vmId, size, "%s", r.vmId);
            return QZML_SUCCESS;
        default:
            return QZML_ERROR_INVALID_ARGUMENT;
        }
    });
}

qzmlReturn_t qzmlVgpuInstanceGetUUID(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size)", "(%d %p %d)", (int)vgpuInstance,
               (void *)uuid, (int)size);
    // The text is the mediated device's name on the bus, copied at enumeration. A UUID of 36
    // characters needs a buffer of 37 bytes; a smaller one gets insufficient size.
    return onInstance(qzmlSite, vgpuInstance, uuid != nullptr,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t { return copyText(r.uuid, uuid, size); });
}

qzmlReturn_t qzmlVgpuInstanceGetVgpuUUID(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, char *uuid, unsigned int size)", "(%d %p %d)", (int)vgpuInstance,
               (void *)uuid, (int)size);
    // Reads the same record field as qzmlVgpuInstanceGetUUID, so both entries give the same text
    // and errors.
    return onInstance(qzmlSite, vgpuInstance, uuid != nullptr,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t { return copyText(r.uuid, uuid, size); });
}

qzmlReturn_t qzmlVgpuInstanceGetVmDriverVersion(qzmlVgpuInstance_t vgpuInstance, char *version, unsigned int length)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, char *version, unsigned int length)", "(%d %p %d)", (int)vgpuInstance,
               (void *)version, (int)length);
    // onInstance is not used here because the called function already checks the arguments and
    // finds the record.
    return qzml::apiRun(qzmlSite, [&] { return vgpuInstanceGetVmDriverVersionText(vgpuInstance, version, length); });
}

qzmlReturn_t qzmlVgpuInstanceGetFbUsage(qzmlVgpuInstance_t vgpuInstance, unsigned long long *fbUsage)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned long long *fbUsage)", "(%d %p)", (int)vgpuInstance,
               (void *)fbUsage);
    return onInstance(qzmlSite, vgpuInstance, fbUsage != nullptr, [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
        const unsigned long long now = timelib_usecSince1970();
        // The time is shared by all instances: if A was read 0.2 seconds ago, a query for B
        // returns the value B's record already holds, however old that is. The time starts at
        // zero, so the first query reads the device. The subtraction is unsigned, so a clock set
        // back wraps to a huge difference and causes a read, not a long wait.
        if (now - __atomic_load_n(&lastFbRefresh, __ATOMIC_RELAXED) > kFbRefreshUs) {
            // On success this call stores the value in the record as well as in the caller's
            // variable, which is what later queries within the second return. On failure the
            // shared time stays as it was, so the next query tries again.
            if (const qzmlReturn_t rc = deviceGetVgpuInstanceFbUsage(r.device, r.instanceId, fbUsage))
                return rc;
            // The clock is read again so that the interval starts when the read has finished, not
            // when the query came in.
            __atomic_store_n(&lastFbRefresh, timelib_usecSince1970(), __ATOMIC_RELAXED);
            return QZML_SUCCESS;
        }
        *fbUsage = r.fbUsage;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuInstanceGetType(qzmlVgpuInstance_t vgpuInstance, unsigned int *vgpuTypeId)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned int *vgpuTypeId)", "(%d %p)", (int)vgpuInstance,
               (void *)vgpuTypeId);
    // Listed records have a nonzero type, since deviceGetVgpuGuestInstancesInfo leaves out those
    // whose type could not be read.
    return onInstance(qzmlSite, vgpuInstance, vgpuTypeId != nullptr,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
                          *vgpuTypeId = r.typeId;
                          return QZML_SUCCESS;
                      });
}

qzmlReturn_t qzmlVgpuInstanceGetFrameRateLimit(qzmlVgpuInstance_t vgpuInstance, unsigned int *frameRateLimit)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned int *frameRateLimit)", "(%d %p)", (int)vgpuInstance,
               (void *)frameRateLimit);
    return onInstance(qzmlSite, vgpuInstance, frameRateLimit != nullptr,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
                          if (r.typeId == 0 || !r.typeInfo)
                              return QZML_ERROR_INVALID_ARGUMENT;
                          // The static data of the type must be loaded before frameRateLimitOn is
                          // read from it. An error here goes back to the caller and leaves the
                          // output untouched.
                          if (const qzmlReturn_t rc = vgpuTypeGetStaticInfoCached(r.typeId, r.typeInfo))
                              return rc;
                          // The switch belongs to the type while the limit belongs to the
                          // instance. With the switch off, the caller gets not supported instead
                          // of a limit that does not apply.
                          if (!r.typeInfo->frameRateLimitOn)
                              return QZML_ERROR_NOT_SUPPORTED;
                          *frameRateLimit = r.frameRateLimit;
                          return QZML_SUCCESS;
                      });
}

qzmlReturn_t qzmlVgpuInstanceGetEncoderCapacity(qzmlVgpuInstance_t vgpuInstance, unsigned int *encoderCapacity)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned int *encoderCapacity)", "(%d %p)", (int)vgpuInstance,
               (void *)encoderCapacity);
    return onInstance(qzmlSite, vgpuInstance, encoderCapacity != nullptr,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
                          *encoderCapacity = r.encoderCapacity;
                          return QZML_ERROR_NOT_SUPPORTED;
                      });
}

qzmlReturn_t qzmlVgpuInstanceGetMetadata(qzmlVgpuInstance_t vgpuInstance, qzmlVgpuMetadata_t *vgpuMetadata,
                                         unsigned int *bufferSize)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, qzmlVgpuMetadata_t *vgpuMetadata, unsigned int *bufferSize)",
               "(%d %p %p)", (int)vgpuInstance, (void *)vgpuMetadata, (void *)bufferSize);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // A null buffer is accepted only together with a size of zero, which is how a caller asks
        // for the needed size.
        if (!bufferSize || (!vgpuMetadata && *bufferSize != 0))
            return QZML_ERROR_INVALID_ARGUMENT;
        // The size question is settled before the id is looked at, so a caller can learn the size
        // with any id, even zero. A larger buffer passes, and its size is left unchanged.
        if (!vgpuMetadata || *bufferSize < kMetadataSize) {
            *bufferSize = kMetadataSize;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        if (vgpuInstance == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        vgpuInstanceRecord_t *r = nullptr;
        if (const qzmlReturn_t rc = vgpuInstanceFind(vgpuInstance, &r))
            return rc;
        qzmlVgpuMetadata_t &m = *vgpuMetadata;
        m.version = 3;
        m.revision = 1;
        m.guestInfoState = r->guestInfoValid;
        // Both driver versions are required. When the guest's information is not valid, the second
        // call answers not found and the whole query returns unknown. The fields set above have
        // then already been written to the caller's buffer.
        if (systemGetDriverVersionCached(m.hostDriverVersion, kDriverVersionSize) != QZML_SUCCESS ||
            vgpuInstanceGetVmDriverVersionText(vgpuInstance, m.guestDriverVersion, kDriverVersionSize) != QZML_SUCCESS)
            return QZML_ERROR_UNKNOWN;
        m.dataLength = kMetadataDataLength;
        m.vgpuTypeId = r->typeId;
        vgpuDeviceGetPgpuMetadataString(r->device, m.data);
        m.instanceWord = r->reserved;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuInstanceGetEncoderStats(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount,
                                             unsigned int *averageFps, unsigned int *averageLatency)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount, unsigned int *averageFps, unsigned "
               "int *averageLatency)",
               "(%d %p %p %p)", (int)vgpuInstance, (void *)sessionCount, (void *)averageFps, (void *)averageLatency);
    return onInstance(qzmlSite, vgpuInstance, sessionCount && averageFps && averageLatency,
                      [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
                          unsigned int n = 0;
                          // With a null list the call yields just the number of sessions on the
                          // whole board, which sizes the allocation below.
                          if (const qzmlReturn_t rc = deviceGetEncoderSessions(r.device, &n, nullptr))
                              return rc;
                          Sessions list;
                          const qzmlReturn_t rc = listSessions(r.device, n, list);
                          if (rc == QZML_ERROR_NOT_SUPPORTED)
                              return QZML_SUCCESS;
                          if (rc != QZML_SUCCESS)
                              return rc;
                          unsigned int matched = 0, fps = 0, latency = 0;
                          for (unsigned int i = 0; i < n; ++i) {
                              const qzmlEncoderSessionInfo_t &s = list.get()[i];
                              // The board's session list carries the guest's process id in the
                              // vgpuInstance field, so the match is against vmPid and not against
                              // the instance id.
                              if (s.vgpuInstance != r.vmPid)
                                  continue;
                              // Sums are divided once at the end with whole numbers: two sessions
                              // at 30 and 45 frames per second give 75 / 2 = 37. With no match the
                              // averages are set to zero, which avoids dividing by zero.
                              ++matched;
                              fps += s.averageFps;
                              latency += s.averageLatency;
                          }
                          *averageFps = matched ? fps / matched : 0;
                          *averageLatency = matched ? latency / matched : 0;
                          *sessionCount = matched;
                          return QZML_SUCCESS;
                      });
}

qzmlReturn_t qzmlVgpuInstanceGetEncoderSessions(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount,
                                                qzmlEncoderSessionInfo_t *sessionInfo)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, unsigned int *sessionCount, qzmlEncoderSessionInfo_t *sessionInfo)",
               "(%d %p %p)", (int)vgpuInstance, (void *)sessionCount, (void *)sessionInfo);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // The array may be null only when the count is zero. That combination asks how many
        // sessions the instance has.
        if (!sessionCount || (*sessionCount != 0 && !sessionInfo) || vgpuInstance == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        vgpuInstanceRecord_t *r = nullptr;
        if (const qzmlReturn_t rc = vgpuInstanceFind(vgpuInstance, &r))
            return rc;
        unsigned int n = 0;
        if (const qzmlReturn_t rc = deviceGetEncoderSessions(r->device, &n, nullptr))
            return rc;
        // An empty board needs no allocation and no second call.
        if (n == 0) {
            *sessionCount = 0;
            return QZML_SUCCESS;
        }
        Sessions list;
        if (const qzmlReturn_t rc = listSessions(r->device, n, list))
            return rc;
        unsigned int matched = 0;
        // Matches are counted before anything is copied, so a short array is refused without being
        // partly filled. If the board has 5 sessions, 2 of them for this guest, and the caller
        // offers room for 1, the count becomes 2 and the array stays untouched.
        for (unsigned int i = 0; i < n; ++i)
            matched += list.get()[i].vgpuInstance == r->vmPid;
        // A zero count is a size query even when an array was passed, and it succeeds, unlike a
        // nonzero count that is too small.
        if (!sessionInfo || *sessionCount == 0) {
            *sessionCount = matched;
            return QZML_SUCCESS;
        }
        // The needed number is reported with the error so that the caller can retry with enough
        // room.
        if (matched > *sessionCount) {
            *sessionCount = matched;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        unsigned int out = 0;
        for (unsigned int i = 0; i < n; ++i) {
            if (list.get()[i].vgpuInstance != r->vmPid)
                continue;
            sessionInfo[out] = list.get()[i];
            // The copy still holds the guest's process id. It is replaced by the instance id, the
            // number that callers use in this API.
            sessionInfo[out++].vgpuInstance = r->instanceId;
        }
        *sessionCount = matched;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuInstanceGetPciId(qzmlVgpuInstance_t vgpuInstance, char *vgpuPciId)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, char *vgpuPciId)", "(%d %p)", (int)vgpuInstance, (void *)vgpuPciId);
    return onInstance(qzmlSite, vgpuInstance, vgpuPciId != nullptr, [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
        // The entry takes no size, so the caller must provide at least as many bytes as the busId
        // field holds. The address is that of the mediated device's parent, recorded at
        // enumeration.
        snprintf(vgpuPciId, sizeof r.vfPci.busId, "%s", r.vfPci.busId);
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuInstanceGetInUse(qzmlVgpuInstance_t vgpuInstance, int *inUse)
{
    QZML_ENTRY("(qzmlVgpuInstance_t vgpuInstance, int *inUse)", "(%d, %p)", (int)vgpuInstance, (void *)inUse);
    // In use means that the guest was alive at enumeration or that a guest identity was stored. An
    // identity shorter than two characters does not count. strnlen keeps the scan inside the array
    // even when no zero byte ends it.
    return onInstance(qzmlSite, vgpuInstance, inUse != nullptr, [&](const vgpuInstanceRecord_t &r) -> qzmlReturn_t {
        *inUse = r.guestAlive || strnlen(r.vmId, sizeof r.vmId) >= 2;
        return QZML_SUCCESS;
    });
}

} // extern "C"
