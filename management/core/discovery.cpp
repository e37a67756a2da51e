// The one PCI scan of a first initialisation, the device table and the identity entries that
// work on the table alone.
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

#include "api_frame.h"
#include "bounded_text.h"
#include "bus_id.h"
#include "device_queries.h"
#include "handles.h"
#include "qz_vendor.h"
#include "sysattr.h"
#include "system_helpers.h"
#include "vgpu_records.h"

namespace {

// libpci reports a fatal error through a callback that must not return; we leave the scan
// through this jump so the client's process is not ended. Discovery runs under initLock.
thread_local sigjmp_buf *scanEscape;

// libpci's error callback. The message is formatted into a stack buffer, cut at 511 characters,
// since the jump that follows would skip the destructor of a std::string and leak it.
[[noreturn]] void pciError(char *msg, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(text, sizeof text, msg, ap);
    va_end(ap);
    QZML_LOG(QZML_LVL_ERROR, "%s\n", text);
    // Makes the sigsetjmp in deviceGetGpus return 1, which takes its failure branch. scanEscape
    // must already point at that frame's buffer, so it is set before the first scanning call.
    siglongjmp(*scanEscape, 1);
}

// realpath() into a fixed field; a longer result counts as unresolved rather than being cut.
bool resolveInto(const char *path, char (&out)[QZML_PATH_SIZE])
{
    // With a null second argument realpath allocates the result itself, so the holder has to free
    // it on each return below.
    qzml::Malloced<char> real(realpath(path, nullptr));
    // The comparison is >= because the terminating zero needs a byte too: a text as long as the
    // field would not fit.
    if (!real || strlen(real.get()) >= sizeof out)
        return false;
    qzml::copyText(out, real.get());
    return true;
}

// Reads fields that pci_fill_info has to load first. A device with a subsystem id of zero is
// passed over even when its vendor matches.
bool isBoard(const pci_dev *dev)
{
    return (dev->vendor_id == QZ_PCI_VENDOR_ID || dev->vendor_id == QZ_PCI_SECOND_VENDOR_ID) && dev->subsys_id != 0;
}

// Fills the next free record from one libpci device; false when the device is skipped.
// libpci may leave through scanEscape from any of its calls here, so nothing in this frame
// needs a destructor.
bool keepDevice(pci_access *pacc, pci_dev *dev, uint32_t index, qzmlDeviceRecord_t &rec)
{
    pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_CLASS | PCI_FILL_SUBSYS);
    if (!isBoard(dev))
        return false;

    char busId[64];
    // Builds the name sysfs gives the device directory: domain 0, bus 0x1a, device 0, function 0
    // becomes "0000:1a:00.0".
    snprintf(busId, sizeof busId, "%04x:%02x:%02x.%01x", (unsigned)dev->domain, dev->bus, dev->dev, dev->func);
    char dir[QZML_PATH_SIZE];
    // The path is copied into a plain array so that no std::string is alive when pci_lookup_name
    // runs further down and may jump out.
    qzml::copyText(dir, qzml::sysPath(qzml::SysPath::DeviceDir, busId));
    if (access(qzml::sysPath(qzml::SysPath::Child, dir, "physfn").c_str(), F_OK) == 0)
        return false; // a virtual function of an SR-IOV board

    // The slot may hold leftovers of a device that was given up at resolveInto below, because the
    // caller reuses the slot of a skipped device.
    memset(&rec, 0, sizeof rec);
    qzml::copyText(rec.busId, busId);
    rec.index = index;
    rec.domain = (uint32_t)dev->domain;
    rec.bus = dev->bus;
    rec.device = dev->dev;
    if (!resolveInto(dir, rec.sysfsPath))
        return false;

    pci_lookup_name(pacc, rec.name, sizeof rec.name, PCI_LOOKUP_DEVICE, dev->vendor_id, dev->device_id);
    // Vendor goes into the high half and device into the low half: 0x1234 and 0x5678 give
    // 0x12345678. The cast comes before the shift so that it is done on an unsigned 32-bit value.
    rec.pciDeviceId = (uint32_t)dev->vendor_id << 16 | dev->device_id;
    rec.pciSubSystemId = (uint32_t)dev->subsys_vendor_id << 16 | dev->subsys_id;
    QZML_LOG(QZML_LVL_DEBUG, "Found GPU %s with index %u, domain:0x%x bus:0x%x device:0x%x\n%s\n\n", rec.name,
             rec.index, rec.domain, rec.bus, rec.device, rec.sysfsPath);

    // resolveInto stands first in the condition so that driverPath is filled for each kept device,
    // even once firstDriverPath is taken. A device without a resolvable driver link is still kept.
    // Only the first driver path without "vfio" in it becomes the global one.
    if (resolveInto(qzml::sysPath(qzml::SysPath::Child, rec.sysfsPath, "driver").c_str(), rec.driverPath) &&
        globals.firstDriverPath[0] == '\0' && !strstr(rec.driverPath, "vfio"))
        qzml::copyText(globals.firstDriverPath, rec.driverPath);
    return true;
}

// Searches the index field of the filled records; null means that no device has this index.
qzmlDeviceRecord_t *recordWithIndex(unsigned int index)
{
    for (uint32_t i = 0; i < globals.deviceCount; ++i)
        if (globals.devices[i].index == index)
            return &globals.devices[i];
    return nullptr;
}

} // namespace

extern "C" {

// Scans the bus into globals.devices and returns the number kept, or -1 when libpci cannot be set
// up or reports a fatal error during the scan.
int deviceGetGpus(void)
{
    pci_access *pacc = pci_alloc();
    if (!pacc)
        return -1;
    pacc->error = pciError;

    sigjmp_buf escape;
    scanEscape = &escape;
    int kept = 0;
    // The mask argument 0 means the signal mask is neither saved nor restored. After a jump the
    // value of kept is indeterminate, since it changed after this call and is not volatile, so the
    // other branch assigns it without reading it. pacc did not change and can still be cleaned up.
    if (sigsetjmp(escape, 0) == 0) {
        pci_init(pacc);
        pci_scan_bus(pacc);
        // kept is both the slot and the index, so indexes stay dense: if the second of three
        // devices is skipped, the third gets index 1. Testing kept here keeps the write inside the
        // table.
        for (pci_dev *dev = pacc->devices; dev && kept < QZML_MAX_DEVICES; dev = dev->next)
            if (keepDevice(pacc, dev, (uint32_t)kept, globals.devices[kept]))
                ++kept;
    } else {
        kept = -1;
    }
    // escape lives in this frame, so the pointer must not outlast the call.
    scanEscape = nullptr;
    pci_cleanup(pacc);
    // After a failed scan the count is 0, which hides any records already filled from the lookups,
    // as these stop at deviceCount.
    globals.deviceCount = kept > 0 ? (uint32_t)kept : 0;
    return kept;
}

// Turns the scan result into a library code: a failed scan and a scan that found no board are told
// apart as unknown error and not found.
qzmlReturn_t deviceManagerInit(void)
{
    const int n = deviceGetGpus();
    if (n < 0)
        return QZML_ERROR_UNKNOWN;
    return n == 0 ? QZML_ERROR_NOT_FOUND : QZML_SUCCESS;
}

// The result runs opposite to a boolean: 0 when the module directory exists, 1 when it does not.
int checkVirtKernelMod(void)
{
    return osDirExists(qzml::sysPath(qzml::SysPath::VirtModule).c_str()) == QZML_SUCCESS ? 0 : 1;
}

// Nothing calls this yet.
qzmlReturn_t findHandleByBusId(unsigned int domain, unsigned int bus, unsigned int device, qzmlDevice_t *handle)
{
    if (!handle)
        return QZML_ERROR_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < globals.deviceCount; ++i) {
        qzmlDeviceRecord_t &rec = globals.devices[i];
        // Bus and device are compared by their low 16 bits, so a bus of 0x10003 matches 3, while
        // the domain must match in full. The PCI function plays no part.
        if (rec.domain == domain && rec.bus == (bus & 0xFFFF) && rec.device == (device & 0xFFFF)) {
            *handle = &rec;
            return QZML_SUCCESS;
        }
    }
    QZML_LOG(QZML_LVL_ERROR, "Unable to find a GPU with matching bus ID\n");
    return QZML_ERROR_NOT_FOUND;
}

// Non-zero means only that the directory could not be opened. Without a matching entry the result
// is still 0 and id keeps what it held, so the caller has to clear it first.
int qzIdFromBusId(const char *busId, char id[8])
{
    const std::string dir = qzml::sysPath(qzml::SysPath::Infiniband, busId);
    qzml::Dir d(opendir(dir.c_str()));
    if (!d)
        return 1;
    while (dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, "qz") == 0)
            qzml::copyText(id, 8, e->d_name);
    return 0;
}

// Compares length before bytes, so numbers of different width sort by value: "qz9" (3 characters)
// comes before "qz10" (4), which strncmp alone would reverse. strnlen stops at 8 in case the field
// is filled without a zero.
int qzComparator(const void *a, const void *b)
{
    const char *ia = static_cast<const qzGpuRow_t *>(a)->id;
    const char *ib = static_cast<const qzGpuRow_t *>(b)->id;
    const size_t la = strnlen(ia, 8), lb = strnlen(ib, 8);
    if (la != lb)
        return la < lb ? -1 : 1;
    return strncmp(ia, ib, 8);
}

// Nothing calls this yet.
int findRenderNodes(void) { return 0; }

// Nothing calls this yet.
int findGpuDevices(unsigned int capacity, qzGpuRow_t *rows)
{
    qzml::Dir drivers(opendir(qzml::sysPath(qzml::SysPath::DriverList).c_str()));
    if (!drivers)
        return -1;
    unsigned int count = 0;
    while (dirent *drv = readdir(drivers.get())) {
        if (strncmp(drv->d_name, "qz", 2) != 0)
            continue;
        qzml::Dir bound(opendir(qzml::sysPath(qzml::SysPath::DriverDir, drv->d_name).c_str()));
        if (!bound)
            continue;
        while (dirent *e = readdir(bound.get())) {
            // A driver directory holds control files such as "bind" beside its device links; a
            // leading digit singles out the links named by bus address.
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            // Counting goes on past capacity while storing stops, so with capacity 0 a caller
            // learns the total and rows is never touched.
            if (count < capacity) {
                qzGpuRow_t &row = rows[count];
                if (strlen(e->d_name) >= sizeof row.busId)
                    return -1;
                // Clears the id as well, which qzIdFromBusId may leave unwritten.
                memset(&row, 0, sizeof row);
                qzml::copyText(row.busId, e->d_name);
                if (qzIdFromBusId(row.busId, row.id) != 0)
                    return -1;
            }
            ++count;
        }
    }
    // With capacity 4 and 6 devices found, 4 rows are sorted and 6 is returned; the caller must
    // not read rows beyond its own capacity.
    const unsigned int stored = count < capacity ? count : capacity;
    if (stored > 1) // qsort takes no null array, even for no rows
        qsort(rows, stored, sizeof *rows, qzComparator);
    return (int)count;
}

qzmlReturn_t qzmlDeviceGetCount(unsigned int *deviceCount)
{
    QZML_ENTRY("(unsigned int *deviceCount)", "(%p)", (void *)deviceCount);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!deviceCount)
            return QZML_ERROR_INVALID_ARGUMENT;
        *deviceCount = globals.deviceCount;
        return QZML_SUCCESS;
    });
}

// The handle is a pointer into globals.devices, not a copy, so it shows whatever a later scan
// writes into that slot.
qzmlReturn_t qzmlDeviceGetHandleByIndex(unsigned int index, qzmlDevice_t *device)
{
    QZML_ENTRY("(unsigned int index, qzmlDevice_t *device)", "(%d, %p)", (int)index, (void *)device);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // A null output pointer skips the lookup and ends in the same error as an unknown index.
        qzmlDeviceRecord_t *rec = device ? recordWithIndex(index) : nullptr;
        if (!rec)
            return QZML_ERROR_INVALID_ARGUMENT;
        *device = rec;
        AllocateVgpuDevice(rec);
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetIndex(qzmlDevice_t device, unsigned int *index)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *index)", "(%p, %p)", (void *)device, (void *)index);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !index)
            return QZML_ERROR_INVALID_ARGUMENT;
        *index = device->index;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlDeviceGetPciInfo(qzmlDevice_t device, qzmlPciInfo_t *pci)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlPciInfo_t *pci)", "(%p, %p)", (void *)device, (void *)pci);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !pci)
            return QZML_ERROR_INVALID_ARGUMENT;
        char legacy[32];
        // Masking the domain to 28 bits leaves at most seven hex digits, so the text is at most 15
        // characters and its zero: 0x12345678 prints as 2345678. The function is fixed at 0, as in
        // the field below.
        snprintf(legacy, sizeof legacy, "%04X:%02X:%02X.%01X", device->domain & 0x0FFFFFFF, device->bus,
                 device->device, 0);
        qzml::copyText(pci->busIdLegacy, legacy);
        pci->domain = device->domain;
        pci->bus = device->bus;
        pci->device = device->device;
        pci->function = 0;
        deviceGetPciDeviceId(device, &pci->pciDeviceId);
        pci->pciSubSystemId = device->pciSubSystemId;
        // only the legacy-sized head of busId is ours to write
        memset(pci->busId, 0, QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE);
        // Copies the characters only; the zero after a shorter text comes from the clearing just
        // before.
        memcpy(pci->busId, pci->busIdLegacy, strnlen(pci->busIdLegacy, QZML_DEVICE_PCI_BUS_ID_LEGACY_SIZE));
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlUtilParseBusId(const char *pciBusId, unsigned int *pciDomain, unsigned int *pciBus,
                                unsigned int *pciDevice, unsigned int *pciFunction)
{
    QZML_ENTRY_SPELLED("Entering qzmlUtilParseBusId(const char *pciBusId, unsigned int *pciDomain, unsigned int "
                       "*pciBus, unsigned int *pciDevice, unsigned int *pciFunction)(%p, %p, %p, %p, %p)\n",
                       (const void *)pciBusId, (void *)pciDomain, (void *)pciBus, (void *)pciDevice,
                       (void *)pciFunction);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!pciBusId || !pciDomain || !pciBus || !pciDevice || !pciFunction)
            return QZML_ERROR_INVALID_ARGUMENT;
        qz::BusId id;
        if (qz::parseBusId(pciBusId, &id) != qz::BusIdRead::Parsed)
            return QZML_ERROR_INVALID_ARGUMENT;
        *pciDomain = id.domain;
        *pciBus = id.bus;
        *pciDevice = id.device;
        *pciFunction = id.function;
        return QZML_SUCCESS;
    });
}

qzmlReturn_t qzmlGetPciDeviceForIndex(unsigned int qzmlIndex, unsigned int *domain, unsigned int *bus,
                                      unsigned int *device)
{
    QZML_ENTRY_SPELLED("Entering qzmlGetPciDeviceForIndex(unsigned int qzmlIndex, unsigned int *domain, unsigned "
                       "int *bus, unsigned int *device)(%u, %p, %p, %p)\n",
                       qzmlIndex, (void *)domain, (void *)bus, (void *)device);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!domain || !bus || !device || qzmlIndex >= globals.deviceCount)
            return QZML_ERROR_INVALID_ARGUMENT;
        // Uses the index as the slot number directly, which agrees with the index field because
        // the scan gives both the same value.
        const qzmlDeviceRecord_t &rec = globals.devices[qzmlIndex];
        *domain = rec.domain;
        *bus = rec.bus;
        *device = rec.device;
        return QZML_SUCCESS;
    });
}

} // extern "C"
