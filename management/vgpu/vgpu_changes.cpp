// vGPU changes: create an instance on a virtual function, remove it, reset it, read and set its
// display heads, all through the mediated-device framework and the virtualisation driver's
// attributes. Caller texts become path components, so they are checked first: a UUID only in its
// 8-4-4-4-12 hexadecimal form, a bus ID only in its full dddd:bb:dd.f form.
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "api_frame.h"
#include "bounded_text.h"
#include "handles.h"
#include "report_writer.h"
#include "sysattr.h"
#include "system_helpers.h"
#include "vgpu_records.h"

namespace {

// Turns requests to create, remove, reset or configure a vGPU into reads and writes of sysfs
// attributes. Entry points check the caller's texts, copy them into a zeroed vgpuInstanceRecord_t
// and hand it to a worker that builds the path and touches the attribute. Reset and both heads
// calls share instanceChange for their checks, while creation also looks up the type and can pick
// a free virtual function and a random UUID. The request lives for one call, and workers rely on
// its fields being set and validated beforehand.
constexpr unsigned int kMaxVirtualFunctions = 32;
constexpr size_t kUuidLength = 36;
constexpr size_t kBusIdLength = 12;

// Tests the half-open range from..to and does no bounds check of its own: the validators compare
// the length first, and && stops before this runs on a short text.
bool hexAt(std::string_view text, size_t from, size_t to)
{
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can have.
    for (size_t i = from; i < to; ++i)
        if (!isxdigit((unsigned char)text[i]))
            return false;
    return true;
}

bool validUuid(const char *text)
{
    // Looking at one character more than allowed tells a longer text apart without scanning it
    // all: 36 characters plus a tail give size 37 and fail the length test.
    const std::string_view t(text, strnlen(text, kUuidLength + 1));
    return t.size() == kUuidLength && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-' && hexAt(t, 0, 8) &&
           hexAt(t, 9, 13) && hexAt(t, 14, 18) && hexAt(t, 19, 23) && hexAt(t, 24, 36);
}

bool validBusId(const char *text)
{
    // Same bounded length test as for UUIDs. In 0000:3b:00.4 the separators sit at 4, 7 and 10,
    // leaving a single hexadecimal digit for the function at 11.
    const std::string_view t(text, strnlen(text, kBusIdLength + 1));
    return t.size() == kBusIdLength && t[4] == ':' && t[7] == ':' && t[10] == '.' && hexAt(t, 0, 4) && hexAt(t, 5, 7) &&
           hexAt(t, 8, 10) && hexAt(t, 11, 12);
}

// Null and the empty string count alike, which lets callers test both before a validator reads the
// text.
bool empty(const char *text)
{
    return !text || !*text;
}

using Request = qzml::Malloced<vgpuInstanceRecord_t>;

Request makeRequest()
{
    // calloc leaves unset fields zero, so a remove request has a null typeInfo and an empty bus
    // ID. A null result is logged here, and callers turn it into an unknown error.
    Request r(static_cast<vgpuInstanceRecord_t *>(calloc(1, sizeof(vgpuInstanceRecord_t))));
    if (!r)
        QZML_LOG(QZML_LVL_ERROR, "Failed to allocate memory for vgpu instance info\n");
    return r;
}

// Texts the checks let through always fit the request's fields.
void setUuid(vgpuInstanceRecord_t *r, const char *uuid)
{
    snprintf(r->uuid, sizeof r->uuid, "%s", uuid);
}
void setBusId(vgpuInstanceRecord_t *r, const char *busId)
{
    snprintf(r->vfPci.busId, sizeof r->vfPci.busId, "%s", busId);
}

// A macro so that __LINE__ names the calling line. The format must end in a newline, because
// traceLogPrint holds text back until it sees one; a second newline adds an empty trace line.
// __VA_OPT__ drops the comma when there are no arguments.
#define QZML_TRACE(format, ...)                                                                                        \
    do {                                                                                                               \
        char qzmlTag[96];                                                                                              \
        snprintf(qzmlTag, sizeof qzmlTag, "DEBUG %s:%d", loggingBaseName(__FILE__), __LINE__);                         \
        traceLogPrint(qzmlTag, format __VA_OPT__(, ) __VA_ARGS__);                                                     \
    } while (0)

// Always the krt410d directory of the instance.
void instanceAttrPath(char (&path)[QZML_PATH_SIZE], const vgpuInstanceRecord_t *r, const char *attr)
{
    qzml::copyText(path, qzml::sysPath(qzml::SysPath::InstanceAttr, r->vfPci.busId, r->uuid, attr));
}

using qzml::AttrAccess;

// The heads attribute: missing 3; refused 2 for EINVAL, else 3.
qzmlReturn_t headsResult(AttrAccess access, int err)
{
    if (access == AttrAccess::Done)
        return QZML_SUCCESS;
    return access == AttrAccess::Refused && err == EINVAL ? QZML_ERROR_INVALID_ARGUMENT : QZML_ERROR_NOT_SUPPORTED;
}

qzmlReturn_t randomUuid(char *text)
{
    unsigned char bytes[16];
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop adds
    // up partial results and retries on EINTR.
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QZML_ERROR_UNKNOWN;
        have += (size_t)n;
    }
    // Keeps the low four bits and forces the high ones: 0xAB becomes 0x4B, so the third group of
    // the text starts with 4.
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80); // variant
    // text must have room for 37 bytes, the 36 characters and a terminator.
    return uuidBytesToString(bytes, text, (unsigned int)kUuidLength + 1);
}

// Reset and heads: root, then a bus ID and a UUID in their full forms.
template <class Worker>
qzmlReturn_t instanceChange(const qzml::ApiSite &site, const char *busId, const char *uuid, bool ok, Worker worker)
{
    // The permission test comes first, so an unprivileged caller gets that error even with bad
    // arguments. ok carries a check made by the entry point, such as a non-null output pointer, so
    // that it is reported in this same order.
    return qzml::apiRun(site, [&]() -> qzmlReturn_t {
        if (!isRootUser())
            return QZML_ERROR_NO_PERMISSION;
        if (empty(busId) || empty(uuid) || !ok)
            return QZML_ERROR_INVALID_ARGUMENT;
        // Must precede the copies below, as both texts go into sysfs paths and into fixed-size
        // fields.
        if (!validBusId(busId) || !validUuid(uuid))
            return QZML_ERROR_INVALID_ARGUMENT;
        Request request = makeRequest();
        if (!request)
            return QZML_ERROR_UNKNOWN;
        setBusId(request.get(), busId);
        setUuid(request.get(), uuid);
        return worker(request.get());
    });
}

} // namespace

extern "C" {

// Sixteen bytes give 32 lower-case digits and 4 dashes, so size must be at least 37 or the text is
// cut. Only text is tested for null; bytes must be valid.
qzmlReturn_t uuidBytesToString(const unsigned char bytes[16], char *text, unsigned int size)
{
    if (!text)
        return QZML_ERROR_INVALID_ARGUMENT;
    const unsigned char *b = bytes;
    snprintf(text, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return QZML_SUCCESS;
}

qzmlReturn_t mdevGetVgpuPathByUuid(char path[256], const char *uuid)
{
    // The array parameter is really a pointer, so the size is passed explicitly; the caller's
    // buffer must hold 256 bytes.
    qzml::copyText(path, 256, qzml::sysPath(qzml::SysPath::MdevDevice, uuid));
    return QZML_SUCCESS;
}

// Walks the virtual functions from 0 and takes the first whose available_instances for this type
// is not zero, then gets its PCI data from the function's link.
qzmlReturn_t vgpuGetAvailablePci(qzmlDevice_t device, const char *typeDir, qzmlPciInfo_t *pci)
{
    for (unsigned int vf = 0; vf < kMaxVirtualFunctions; ++vf) {
        const std::string number = std::to_string(vf);
        const std::string vfPath = qzml::sysPath(qzml::SysPath::VirtFn, device->sysfsPath, number);
        const std::string attr =
            qzml::sysPath(qzml::SysPath::VirtFnType, device->sysfsPath, number, typeDir, "available_instances");
        char text[32];
        const qzmlReturn_t rc = osGetSysAttr(attr.c_str(), text, sizeof text);
        // A missing attribute ends the whole search, whereas other read failures just move on to
        // the next function.
        if (rc == QZML_ERROR_NOT_FOUND)
            return rc;
        // The digit test rejects empty text and a minus sign, which strtoull would accept: "-1"
        // would turn into a huge count. A text of "0" means no room and is skipped.
        if (rc != QZML_SUCCESS || !isdigit((unsigned char)text[0]) || strtoull(text, nullptr, 0) == 0)
            continue;
        char link[QZML_PATH_SIZE];
        // readlink adds no terminator, so one byte is held back for the one set below.
        const ssize_t n = readlink(vfPath.c_str(), link, sizeof link - 1);
        if (n < 0)
            return QZML_ERROR_NOT_FOUND; // no bus ID to build the create path from
        link[n] = '\0';
        return getPciInfoByPath(link, pci);
    }
    return QZML_ERROR_NOT_FOUND;
}

// Needs uuid, vfPci.busId and a non-null typeInfo in the request, since the create path is built
// from the bus ID and the type's directory.
qzmlReturn_t vgpuCreate(vgpuInstanceRecord_t *request)
{
    QZML_TRACE("[func %s] create vgpu %s on %s with type %s\n", "vgpuCreate", request->uuid, request->vfPci.busId,
               request->typeInfo ? request->typeInfo->name : "");
    char path[QZML_PATH_SIZE];
    mdevGetVgpuPathByUuid(path, request->uuid);
    // An existing device directory for this UUID means it is taken, and this is reported before
    // anything is written.
    if (access(path, F_OK) == 0)
        return QZML_ERROR_ALREADY_INITIALIZED;
    char create[QZML_PATH_SIZE + 128];
    qzml::copyText(create, qzml::sysPath(qzml::SysPath::MdevCreate, request->vfPci.busId, request->typeInfo->typeDir));
    // Writing the UUID to the create node makes the device; the length leaves out the terminator.
    return osSetSysAttr(create, request->uuid, (int)strlen(request->uuid));
}

qzmlReturn_t vgpuRemove(vgpuInstanceRecord_t *request)
{
    QZML_TRACE("[func %s] Remove vgpu %s\n\n", "vgpuRemove", request->uuid);
    // Fills mdevPath first, because the remove path below is built from it.
    mdevGetVgpuPathByUuid(request->mdevPath, request->uuid);
    unsigned char alive = 0;
    // Removal is refused only when the check succeeds and reports a running guest; if the check
    // itself fails, removal goes on.
    if (deviceCheckVgpuGuestAlive(request, &alive) == QZML_SUCCESS && alive)
        return QZML_ERROR_IN_USE;
    char path[QZML_PATH_SIZE + 8];
    qzml::copyText(path, qzml::sysPath(qzml::SysPath::Child, request->mdevPath, "remove"));
    return osSetSysAttr(path, "1", 1);
}

qzmlReturn_t vgpuReset(vgpuInstanceRecord_t *request)
{
    QZML_TRACE("[func %s] Reset vgpu %s\n\n", "vgpuReset", request->vfPci.busId);
    char path[QZML_PATH_SIZE];
    instanceAttrPath(path, request, "reset");
    int err = 0;
    switch (qzml::writeAttr(path, "1", 1, &err)) {
    case AttrAccess::NoAttr:
        return QZML_ERROR_NOT_FOUND;
    case AttrAccess::Refused:
        return QZML_ERROR_NOT_SUPPORTED;
    case AttrAccess::Done:
        break;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t vgpuSetHeads(vgpuInstanceRecord_t *request, unsigned int heads)
{
    QZML_TRACE("[func %s] Set vgpu %s heads\n\n", "vgpuSetHeads", request->vfPci.busId);
    char text[16];
    snprintf(text, sizeof text, "%u", heads);
    char path[QZML_PATH_SIZE];
    instanceAttrPath(path, request, "heads");
    int err = 0;
    const AttrAccess access = qzml::writeAttr(path, text, strlen(text), &err);
    return headsResult(access, err);
}

qzmlReturn_t vgpuGetHeads(vgpuInstanceRecord_t *request, unsigned int *heads)
{
    QZML_TRACE("[func %s] Get vgpu %s heads\n\n", "vgpuGetHeads", request->vfPci.busId);
    char path[QZML_PATH_SIZE];
    instanceAttrPath(path, request, "heads");
    char text[16];
    int err = 0;
    const AttrAccess access = qzml::readAttr(path, text, sizeof text, &err);
    if (const qzmlReturn_t rc = headsResult(access, err))
        return rc;
    const unsigned int value = (unsigned int)strtoull(text, nullptr, 0);
    if (value == 0 || value == 0xFFFFFFFFu)
        return QZML_ERROR_INVALID_ARGUMENT;
    *heads = value;
    return QZML_SUCCESS;
}

// Both texts are input and output: an empty string asks for a choice to be made here, and on
// success each buffer receives the value used. The buffers must therefore hold a full UUID (37
// bytes) and a full bus ID even when passed in empty.
qzmlReturn_t tsapiDeviceCreateVgpu(qzmlDevice_t device, unsigned int vgpuTypeId, char *vgpuBusId, char *vgpuUuid)
{
    if (!isRootUser())
        return QZML_ERROR_NO_PERMISSION;
    if (vgpuTypeId == 0 || !vgpuBusId || !vgpuUuid)
        return QZML_ERROR_INVALID_ARGUMENT;
    // An empty text skips its format check because it will be replaced, while a given one must be
    // in full form before it reaches a path.
    if ((*vgpuUuid && !validUuid(vgpuUuid)) || (*vgpuBusId && !validBusId(vgpuBusId)))
        return QZML_ERROR_INVALID_ARGUMENT;
    if (!*vgpuBusId && !device)
        return QZML_ERROR_INVALID_ARGUMENT; // no board to search for a free virtual function

    // a private record: its cache is new, so the boards are asked again on every call
    vgpuTypeInfo_t type{};
    qzmlReturn_t rc = vgpuTypeGetStaticInfoCached(vgpuTypeId, &type);
    if (rc != QZML_SUCCESS)
        return rc;
    Request request = makeRequest();
    if (!request)
        return QZML_ERROR_UNKNOWN;
    if (!*vgpuBusId) {
        // type.typeDir comes from the static data loaded above, so the lookup has to precede this
        // search.
        rc = vgpuGetAvailablePci(device, type.typeDir, &request->vfPci);
        if (rc != QZML_SUCCESS)
            return rc;
    } else {
        setBusId(request.get(), vgpuBusId);
    }
    if (!*vgpuUuid) {
        rc = randomUuid(request->uuid);
        if (rc != QZML_SUCCESS)
            return rc;
    } else {
        setUuid(request.get(), vgpuUuid);
    }
    request->typeId = vgpuTypeId;
    // Points to the local record, which is fine as the request does not outlive this call. device
    // may be null when a bus ID was given.
    request->typeInfo = &type;
    request->device = device;
    rc = vgpuCreate(request.get());
    if (rc == QZML_SUCCESS) {
        // Copied back only after creation succeeded, so on failure the caller's texts are
        // unchanged.
        memcpy(vgpuBusId, request->vfPci.busId, strlen(request->vfPci.busId) + 1);
        memcpy(vgpuUuid, request->uuid, strlen(request->uuid) + 1);
    }
    return rc;
}

qzmlReturn_t qzmlDeviceCreateVgpu(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId, char *vgpuBusId, char *vgpuUuid)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlVgpuTypeId_t vgpuTypeId, char *vgpuBusId, char *vgpuUuid)",
               "(%p, %d, %p, %p)", (void *)device, (int)vgpuTypeId, (void *)vgpuBusId, (void *)vgpuUuid);
    return qzml::apiRun(qzmlSite, [&]() { return tsapiDeviceCreateVgpu(device, vgpuTypeId, vgpuBusId, vgpuUuid); });
}

qzmlReturn_t qzmlDeviceRemoveVgpu(qzmlDevice_t device, char *vgpuUuid)
{
    QZML_ENTRY("(qzmlDevice_t device, char *vgpuUuid)", "(%p, %p)", (void *)device, (void *)vgpuUuid);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // The null and empty test comes first, because validUuid reads the text without checking
        // the pointer.
        if (empty(vgpuUuid) || !validUuid(vgpuUuid))
            return QZML_ERROR_INVALID_ARGUMENT;
        Request request = makeRequest();
        if (!request)
            return QZML_ERROR_UNKNOWN;
        // The UUID is enough for removal: the device directory is found by it, with no bus ID.
        setUuid(request.get(), vgpuUuid);
        return vgpuRemove(request.get());
    });
}

qzmlReturn_t qzmlDeviceResetVgpu(qzmlDevice_t device, char *busId, char *uuid)
{
    QZML_ENTRY("(qzmlDevice_t device, char *busId, char *uuid)", "(%p, %p, %p)", (void *)device, (void *)busId,
               (void *)uuid);
    // The instance is found by bus ID and UUID; device goes no further than the entry macro.
    return instanceChange(qzmlSite, busId, uuid, true, vgpuReset);
}

qzmlReturn_t qzmlDeviceGetVgpuHeads(qzmlDevice_t device, char *busId, char *uuid, unsigned int *heads)
{
    QZML_ENTRY("(qzmlDevice_t device, char *busId, char *uuid, unsigned int *heads)", "(%p, %p, %p, %p)",
               (void *)device, (void *)busId, (void *)uuid, (void *)heads);
    // The null test of heads is passed as a flag, so vgpuGetHeads can store through the pointer
    // without checking it.
    return instanceChange(qzmlSite, busId, uuid, heads != nullptr,
                          [&](vgpuInstanceRecord_t *r) { return vgpuGetHeads(r, heads); });
}

qzmlReturn_t qzmlDeviceSetVgpuHeads(qzmlDevice_t device, char *busId, char *uuid, unsigned int heads)
{
    QZML_ENTRY("(qzmlDevice_t device, char *busId, char *uuid, unsigned int heads)", "(%p, %p, %p, %u)", (void *)device,
               (void *)busId, (void *)uuid, heads);
    // heads is passed by value, so there is no further argument to check and the flag is true.
    return instanceChange(qzmlSite, busId, uuid, true, [&](vgpuInstanceRecord_t *r) { return vgpuSetHeads(r, heads); });
}

} // extern "C"
