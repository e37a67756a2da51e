// Per-type vGPU queries: a type's class, name, board, frame buffer, heads, resolution and limits,
// from its static description (read once per initialisation).
#include <cstring>

#include "api_frame.h"
#include "vgpu_records.h"

namespace {

// Equals the size of the name and typeClass arrays in vgpuTypeInfo_t. typeText copies this many
// bytes whatever the text length, so a larger value would read past the field.
constexpr unsigned int kTypeTextSize = 64;

// The described type: no record is 2, else the static information's own code.
qzmlReturn_t describedType(unsigned int typeId, vgpuTypeInfo_t **type)
{
    // The record has to be found first because the next call fills it. Any lookup failure is
    // reported as a bad type id; the callers only read the record and do not free it.
    if (vgpuGetTypeInfo(typeId, type) != QZML_SUCCESS)
        return QZML_ERROR_INVALID_ARGUMENT;
    return vgpuTypeGetStaticInfoCached(typeId, *type);
}

// Class and name: a 64-byte text with the size convention.
template <class Field>
qzmlReturn_t typeText(const qzml::ApiSite &site, qzmlVgpuTypeId_t typeId, char *out, unsigned int *size, Field field)
{
    // The checks run in a fixed order: size pointer and id, size query, output pointer, room, and
    // only then the type. A size query may therefore pass a null out, and gets 64 for any nonzero
    // id, known or not.
    return qzml::apiRun(site, [&]() -> qzmlReturn_t {
        if (!size || typeId == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (*size == 0) {
            *size = kTypeTextSize;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        if (!out)
            return QZML_ERROR_INVALID_ARGUMENT;
        // A buffer of 32 bytes is not filled in part: *size becomes 64 and nothing is written to
        // out.
        if (*size < kTypeTextSize) {
            *size = kTypeTextSize;
            return QZML_ERROR_INSUFFICIENT_SIZE;
        }
        vgpuTypeInfo_t *type = nullptr;
        if (const qzmlReturn_t rc = describedType(typeId, &type))
            return rc;
        *size = kTypeTextSize;
        // Copies the whole array, including the bytes after the terminator, so *size reports 64
        // and not the length of the text.
        memcpy(out, field(type), kTypeTextSize);
        return QZML_SUCCESS;
    });
}

// The other per-type entries: checked pointers and id, then a value of the described type.
template <class Body>
qzmlReturn_t typeValue(const qzml::ApiSite &site, qzmlVgpuTypeId_t typeId, bool pointersGiven, Body body)
{
    // The caller works out pointersGiven from its own output pointers, and body runs only when it
    // is true. Bodies can therefore write through them untested, and an error before body leaves
    // the outputs unchanged.
    return qzml::apiRun(site, [&]() -> qzmlReturn_t {
        if (!pointersGiven || typeId == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        vgpuTypeInfo_t *type = nullptr;
        if (const qzmlReturn_t rc = describedType(typeId, &type))
            return rc;
        return body(*type);
    });
}

} // namespace

extern "C" {

qzmlReturn_t qzmlVgpuTypeGetClass(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeClass, unsigned int *size)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeClass, unsigned int *size)", "(%d %p %p)", (int)vgpuTypeId,
               (void *)vgpuTypeClass, (void *)size);
    // The lambda picks the field; it must return one of the 64-byte arrays, since its size is not
    // checked.
    return typeText(qzmlSite, vgpuTypeId, vgpuTypeClass, size, [](vgpuTypeInfo_t *t) { return t->typeClass; });
}

qzmlReturn_t qzmlVgpuTypeGetName(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeName, unsigned int *size)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, char *vgpuTypeName, unsigned int *size)", "(%d %p %p)", (int)vgpuTypeId,
               (void *)vgpuTypeName, (void *)size);
    return typeText(qzmlSite, vgpuTypeId, vgpuTypeName, size, [](vgpuTypeInfo_t *t) { return t->name; });
}

qzmlReturn_t qzmlVgpuTypeGetDeviceID(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *deviceID,
                                     unsigned long long *subsystemID)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *deviceID, unsigned long long *subsystemID)",
               "(%d %p %p)", (int)vgpuTypeId, (void *)deviceID, (void *)subsystemID);
    // Both pointers are required, even from a caller that wants just one of the two values.
    return typeValue(qzmlSite, vgpuTypeId, deviceID && subsystemID, [&](const vgpuTypeInfo_t &t) -> qzmlReturn_t {
        *deviceID = t.deviceIndex;
        *subsystemID = t.subsystemId;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuTypeGetFramebufferSize(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *fbSize)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned long long *fbSize)", "(%d %p)", (int)vgpuTypeId, (void *)fbSize);
    // The record counts in MiB and the result is in bytes: 1024 MiB << 20 is 1,073,741,824. The
    // field is 64 bits wide, so sizes of 4096 MiB and more do not wrap.
    return typeValue(qzmlSite, vgpuTypeId, fbSize != nullptr, [&](const vgpuTypeInfo_t &t) -> qzmlReturn_t {
        *fbSize = t.framebufferMiB << 20;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuTypeGetNumDisplayHeads(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *numDisplayHeads)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *numDisplayHeads)", "(%d %p)", (int)vgpuTypeId,
               (void *)numDisplayHeads);
    // This count is also the bound for displayIndex in qzmlVgpuTypeGetResolution.
    return typeValue(qzmlSite, vgpuTypeId, numDisplayHeads != nullptr, [&](const vgpuTypeInfo_t &t) -> qzmlReturn_t {
        *numDisplayHeads = t.numHeads;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuTypeGetResolution(qzmlVgpuTypeId_t vgpuTypeId, unsigned int displayIndex, unsigned int *xdim,
                                       unsigned int *ydim)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned int displayIndex, unsigned int *xdim, unsigned int *ydim)",
               "(%d %d %p %p)", (int)vgpuTypeId, (int)displayIndex, (void *)xdim, (void *)ydim);
    return typeValue(qzmlSite, vgpuTypeId, xdim && ydim, [&](const vgpuTypeInfo_t &t) -> qzmlReturn_t {
        // Indexes start at 0, so a type with 2 heads accepts 0 and 1, and one with no heads
        // rejects every index. The index is only checked: all heads of a type report the same
        // maximum.
        if (displayIndex >= t.numHeads)
            return QZML_ERROR_INVALID_ARGUMENT;
        *xdim = t.maxResolutionX;
        *ydim = t.maxResolutionY;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuTypeGetFrameRateLimit(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *frameRateLimit)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *frameRateLimit)", "(%d %p)", (int)vgpuTypeId,
               (void *)frameRateLimit);
    return typeValue(qzmlSite, vgpuTypeId, frameRateLimit != nullptr, [&](const vgpuTypeInfo_t &t) -> qzmlReturn_t {
        // A limit that is switched off is reported as not supported, and *frameRateLimit is left
        // as it was.
        if (!t.frameRateLimitOn)
            return QZML_ERROR_NOT_SUPPORTED;
        *frameRateLimit = t.frameRateLimit;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlVgpuTypeGetMaxInstancesPerVm(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *vgpuInstanceCountPerVm)
{
    QZML_ENTRY("(qzmlVgpuTypeId_t vgpuTypeId, unsigned int *vgpuInstanceCountPerVm)", "(%d %p)", (int)vgpuTypeId,
               (void *)vgpuInstanceCountPerVm);
    // The answer is 1 for every type, so no record is looked up and any nonzero id succeeds,
    // unlike in the queries that go through typeValue.
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!vgpuInstanceCountPerVm || vgpuTypeId == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        *vgpuInstanceCountPerVm = 1;
        return QZML_SUCCESS;
    });
}

} // extern "C"
