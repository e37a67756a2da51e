// vGPU instances: the mediated devices of a board found on the "mdev" bus, each with its guest
// attributes and its guest process, kept in the board's context from the first query on.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <sysfs/libsysfs.h>
}

#include "bus_id.h"
#include "bounded_text.h"
#include "handles.h"
#include "logging.h"
#include "qzml_internal.h"
#include "sysattr.h"
#include "vgpu_records.h"

namespace {

// Ids of the instances found by any enumeration of this process; never reset.
uint32_t nextInstanceId = 1;

// One build of a board's instance list, even when first queries race.
std::mutex instanceListMutex;

// Cannot be mistaken for a real count, because the enumeration stops at VGPU_MAX_INSTANCES. It
// lets the caller tell "no device list" from "a list with none of this board's instances".
constexpr unsigned int kNotEnumerated = UINT_MAX;
constexpr unsigned int kTextSize = 256;

// Lets a unique_ptr release the whole chain of guests, not just its first node.
struct GuestListFree {
    void operator()(qemuVmPidNode_t *l) const { osFreeQemuVmPids(l); }
};

// The instance's type id: "mdev_type/id" when it exists, else the "id=" of "mdev_type/description"; 0 when unread.
unsigned int readInstanceType(const char *mdevPath)
{
    char text[kTextSize];
    struct stat st;
    std::string path = qzml::sysPath(qzml::SysPath::MdevTypeAttr, mdevPath, "id");
    if (stat(path.c_str(), &st) == 0) {
        // strtoul returns 0 for text that is not a number, and it also accepts signs and blanks.
        // The digit test refuses those. When "id" exists but cannot be used, the description is
        // not tried.
        if (osGetSysAttr(path.c_str(), text, sizeof text) != QZML_SUCCESS || !isdigit((unsigned char)text[0]))
            return 0;
        return (unsigned int)strtoul(text, nullptr, 0);
    }
    path = qzml::sysPath(qzml::SysPath::MdevTypeAttr, mdevPath, "description");
    unsigned int id = 0;
    // A description that starts with "id=46" gives 46. The pattern must match from the first
    // character.
    if (osGetSysAttr(path.c_str(), text, sizeof text) != QZML_SUCCESS || sscanf(text, "id=%u", &id) != 1)
        return 0;
    return id;
}

// The mediated device belongs to the board when its parent's physical function is the board.
bool onBoard(qzmlDevice_t device, const sysfs_device *parent)
{
    char link[QZML_PATH_SIZE];
    const std::string physfn = qzml::sysPath(qzml::SysPath::Child, parent->path, "physfn");
    // readlink does not end the text with a zero byte, so one byte is held back for it. A parent
    // without a "physfn" link fails here and counts as not on the board.
    const ssize_t n = readlink(physfn.c_str(), link, sizeof link - 1);
    if (n < 0)
        return false;
    link[n] = '\0';
    const std::string pf = qzml::sysPath(qzml::SysPath::Child, parent->path, link);
    // The link is relative to the parent, so the joined path may contain "..". Comparing the files
    // behind the paths instead of their text makes such spellings match.
    return checkSamePath(device->sysfsPath, pf.c_str()) == 0;
}

vgpuInstanceRecord_t *recordOf(qzmlListLink_t *l)
{
    return qzml::listEntry<vgpuInstanceRecord_t, &vgpuInstanceRecord_t::link>(l);
}

// True once the list is complete. Readers walk the list without a lock, so they must pass this
// test first; a null context counts as not loaded.
bool loaded(const vgpuDeviceContext_t *ctx)
{
    return ctx && qzml::atomicLoad(&ctx->instancesLoaded) != 0;
}

} // namespace

extern "C" {

int checkSamePath(const char *a, const char *b)
{
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return -1;
    // Returns 0 for the same file and -1 otherwise, including when either path is null or cannot
    // be read. stat follows links, so two routes to one directory have equal device and inode
    // numbers.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 0 : -1;
}

qzmlReturn_t getPciInfoByPath(const char *path, qzmlPciInfo_t *pci)
{
    const char *slash = strrchr(path, '/');
    snprintf(pci->busId, sizeof pci->busId, "%s", slash ? slash + 1 : path);
    qz::BusId id;
    if (qz::parseBusId(pci->busId, &id) == qz::BusIdRead::Parsed) {
        pci->domain = id.domain;
        pci->bus = id.bus;
        pci->device = id.device;
        pci->function = id.function;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t vgpuGetHwmonInt(vgpuInstanceRecord_t *record, const char *attribute, unsigned long long *value)
{
    return osGetUtilizationLinux(record->mdevPath, attribute, value);
}

qzmlReturn_t vgpuGetFbUsage(vgpuInstanceRecord_t *record, unsigned long long *value)
{
    return vgpuGetHwmonInt(record, "fb_memory_used", value);
}

// Nothing calls this yet.
qzmlReturn_t vgpuGetFbTotal(vgpuInstanceRecord_t *record, unsigned long long *value)
{
    return vgpuGetHwmonInt(record, "fb_memory_total", value);
}

qzmlReturn_t deviceCheckVgpuGuestAlive(vgpuInstanceRecord_t *record, unsigned char *alive)
{
    unsigned long long v = 0;
    const qzmlReturn_t rc = vgpuGetHwmonInt(record, "alive", &v);
    if (rc != QZML_SUCCESS)
        return rc;
    // Writes nothing for other values, so the caller must start from zero. Records come here
    // zeroed by the enumeration.
    if (v == 1)
        *alive = 1;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetVgpuGuestVmInfo(vgpuInstanceRecord_t *record)
{
    qzmlReturn_t rc = deviceCheckVgpuGuestAlive(record, &record->guestAlive);
    // A guest that is not alive is no error: the record keeps guestInfoValid at zero and success
    // is returned.
    if (rc != QZML_SUCCESS || !record->guestAlive)
        return rc;
    unsigned long long version = 0;
    rc = vgpuGetHwmonInt(record, "drv_version", &version);
    if (rc != QZML_SUCCESS)
        return rc;
    // The version is packed one part per byte: 0x023719 gives 2, 55 and 25, so the text is
    // "2.55.25".
    snprintf(record->vmDriverVersion, sizeof record->vmDriverVersion, "%d.%d.%d", (int)(version >> 16 & 0xff),
             (int)(version >> 8 & 0xff), (int)(version & 0xff));
    unsigned long long used = 0;
    // Memory use is optional. If it cannot be read, the stored value stays and the guest
    // information is still marked valid.
    if (vgpuGetFbUsage(record, &used) == QZML_SUCCESS)
        record->fbUsage = used;
    record->guestInfoValid = 1;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetVgpuGuestInstances(qzmlDevice_t device, unsigned int *count,
                                         vgpuInstanceRecord_t records[VGPU_MAX_INSTANCES])
{
    qzml::SysfsBus bus(sysfs_open_bus("mdev"));
    if (!bus) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to get %s bus.\n", "mdev");
        return QZML_ERROR_NOT_FOUND;
    }
    // The list belongs to the open bus, so the bus handle has to outlive the loop below.
    dlist *devices = sysfs_get_bus_devices(bus.get());
    if (!devices)
        return QZML_SUCCESS; // nothing counted: the next query looks again

    qemuVmPidNode_t *raw = nullptr;
    osGetQemuVmPids(&raw); // no guests is an empty list
    // Guests are read once for the whole walk and freed on return. Records copy the pid and the
    // name, so nothing points into this list afterwards.
    std::unique_ptr<qemuVmPidNode_t, GuestListFree> guests(raw);

    unsigned int n = 0;
    sysfs_device *dev = nullptr;
    dlist_for_each_data(devices, dev, sysfs_device)
    {
        if (n >= VGPU_MAX_INSTANCES)
            break;
        sysfs_device *parent = sysfs_get_device_parent(dev);
        // The bus lists the mediated devices of all boards; those of other boards are passed over
        // here.
        if (!parent || !onBoard(device, parent))
            continue;
        vgpuInstanceRecord_t &r = records[n];
        memset(&r, 0, sizeof r);
        if (!qzml::copyWhole(r.mdevPath, sizeof r.mdevPath, dev->path) ||
            !qzml::copyWhole(r.uuid, sizeof r.uuid, dev->name)) {
            QZML_LOG(QZML_LVL_DEBUG, "Skipping mediated device with an over-long name or path\n");
            // n has not moved, so the next device reuses and clears this slot. No instance id has
            // been spent either.
            continue;
        }
        r.typeId = readInstanceType(r.mdevPath);
        getPciInfoByPath(parent->path, &r.vfPci);
        // Ids come from one counter for all boards, and the atomic step keeps them distinct. They
        // start at 1, which leaves 0 free to mean an invalid id in the queries.
        r.instanceId = __atomic_fetch_add(&nextInstanceId, 1, __ATOMIC_RELAXED);
        // The result is ignored on purpose of listing: an instance whose guest is down or
        // unreadable still gets a record, without guest information.
        deviceGetVgpuGuestVmInfo(&r);
        // The guest whose VFIO host address equals this virtual function's address owns the
        // instance. Without a match vmPid stays zero and vmId stays empty.
        if (const qemuVmPidNode_t *guest = osGetQemuVmPidByBusid(guests.get(), r.vfPci.busId)) {
            r.vmPid = guest->pid;
            r.vmIdType = QZML_VGPU_VM_ID_NAME;
            snprintf(r.vmId, sizeof r.vmId, "%s", guest->name);
        }
        ++n;
    }
    *count = n;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetVgpuGuestInstancesInfo(qzmlDevice_t device)
{
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    if (!ctx)
        return QZML_ERROR_NOT_SUPPORTED;
    auto records = std::make_unique<vgpuInstanceRecord_t[]>(VGPU_MAX_INSTANCES);
    unsigned int count = kNotEnumerated;
    qzmlReturn_t rc = deviceGetVgpuGuestInstances(device, &count, records.get());
    // An untouched count means that no device list was available. Returning before the loaded flag
    // is set makes the next query enumerate again.
    if (rc != QZML_SUCCESS || count == kNotEnumerated)
        return rc;

    // the count is what the list holds, also when an instance is skipped or an allocation fails
    unsigned int listed = 0;
    for (unsigned int i = 0; i < count; ++i) {
        vgpuTypeInfo_t *type = nullptr;
        if (records[i].typeId == 0 || vgpuGetOrAllocateTypeInfo(records[i].typeId, &type) != QZML_SUCCESS) {
            QZML_LOG(QZML_LVL_DEBUG, "Skipping vgpu instance %s: its type is unknown\n", records[i].uuid);
            // The skipped instance already took an id, so listed ids can have gaps: of 1, 2 and 3
            // with an unknown type at 2, the list holds 1 and 3.
            continue;
        }
        auto *r = static_cast<vgpuInstanceRecord_t *>(malloc(sizeof(vgpuInstanceRecord_t)));
        if (!r) {
            QZML_LOG(QZML_LVL_ERROR, "Failed to allocate memory for vgpu instance info\n");
            rc = QZML_ERROR_UNKNOWN;
            break;
        }
        *r = records[i];
        r->typeInfo = type;
        r->device = device;
        // The context owns the record from here on, and deviceFreeVgpuInstances frees it.
        qzml::listAppend(&ctx->instances, &r->link);
        ++listed;
    }
    ctx->instanceCount = listed;
    // Set last, after the list and the count, because readers that see the flag use both without
    // taking the mutex.
    qzml::atomicStore(&ctx->instancesLoaded, 1);
    return rc;
}

qzmlReturn_t vgpuLoadInstances(qzmlDevice_t device)
{
    if (loaded(device->vgpuContext))
        return QZML_SUCCESS;
    std::lock_guard lock(instanceListMutex);
    // Tested again under the mutex: a thread that waited while another built the list would
    // otherwise append every instance a second time.
    if (loaded(device->vgpuContext))
        return QZML_SUCCESS;
    return deviceGetVgpuGuestInstancesInfo(device);
}

// Searches boards that are already loaded and starts no enumeration itself, so an id is found
// after its board's instances have been queried. The returned pointer refers to the list's own
// record and is valid until deviceFreeVgpuInstances runs.
qzmlReturn_t vgpuInstanceFind(unsigned int instanceId, vgpuInstanceRecord_t **record)
{
    for (uint32_t i = 0; i < globals.deviceCount && i < QZML_MAX_DEVICES; ++i) {
        vgpuDeviceContext_t *ctx = globals.devices[i].vgpuContext;
        if (!loaded(ctx))
            continue;
        for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances; l = l->next) {
            if (recordOf(l)->instanceId == instanceId) {
                *record = recordOf(l);
                return QZML_SUCCESS;
            }
        }
    }
    return QZML_ERROR_NOT_FOUND;
}

qzmlReturn_t deviceGetVgpuInstanceFbUsage(qzmlDevice_t device, unsigned int instanceId, unsigned long long *fbUsage)
{
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    if (!loaded(ctx))
        return QZML_ERROR_NOT_FOUND;
    for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances; l = l->next) {
        vgpuInstanceRecord_t *r = recordOf(l);
        if (r->instanceId != instanceId)
            continue;
        unsigned long long used = 0;
        const qzmlReturn_t rc = vgpuGetFbUsage(r, &used);
        if (rc != QZML_SUCCESS)
            return rc;
        // The largest value is refused as a reading before it can reach the record or the caller,
        // so the last good value stays stored.
        if (used == ULLONG_MAX)
            return QZML_ERROR_UNKNOWN;
        r->fbUsage = used;
        *fbUsage = used;
        return QZML_SUCCESS;
    }
    return QZML_ERROR_NOT_FOUND;
}

} // extern "C"

// Shared first half of queries that fill an array. When done is true the caller returns the result
// as it is; when false the array is large enough and the caller goes on to fill it. A board
// without instances is finished at once with a count of zero, whatever need says.
qzmlReturn_t qzml::vgpuLoadAndSize(qzmlDevice_t device, unsigned int *count, bool array, unsigned int need, bool &done)
{
    done = true;
    if (const qzmlReturn_t rc = vgpuLoadInstances(device))
        return rc;
    const unsigned int instances = device->vgpuContext->instanceCount;
    if (instances == 0) {
        *count = 0;
        return QZML_SUCCESS;
    }
    // A need of zero stands for one element per instance. With 3 instances and a count of 2, the
    // count becomes 3 and the result is insufficient size.
    if (need == 0)
        need = instances;
    if (!array || *count < need) {
        *count = need;
        return QZML_ERROR_INSUFFICIENT_SIZE;
    }
    done = false;
    return QZML_SUCCESS;
}
