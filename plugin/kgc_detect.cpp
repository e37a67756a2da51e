/*
 * Fills a board record from a PCI device: its ids, PCIe link, kernel driver and product row, in
 * that order. Detection gives up when the device is not supported or no known driver is found.
 * Config space is read through small helpers that turn a failed read into 0, which the capability
 * walk takes as no list, the end of the list or an empty field.
 */
#include "kgc_detect.h"

#include "kgc_handles.h"
#include "kgc_products.h"

#include <pciaccess.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr uint32_t kStatusRegister = 0x06, kStatusCapList = 0x10;
constexpr uint32_t kCapPointer = 0x34;
constexpr uint8_t kCapIdPcie = 0x10, kCapIdEnd = 0xff;
// Root-complex integrated endpoints and event collectors have no link.
constexpr unsigned kPortTypeRcEndpoint = 9, kPortTypeRcEventCollector = 10;
constexpr uint32_t kLinkCapabilities = 12, kLinkStatus = 18;

// Codes 1 to 6 give GT/s, code 4 being 16.0; code 0 and codes past the table give 0.0.
float linkSpeed(unsigned code)
{
    static constexpr float kSpeeds[] = {0.0f, 2.5f, 5.0f, 8.0f, 16.0f, 32.0f, 64.0f};
    return code < std::size(kSpeeds) ? kSpeeds[code] : 0.0f;
}

constexpr const char *kDriversDir = "/sys/bus/pci/drivers";

struct DriverName {
    std::string_view name;
    KgcDriverKind kind;
};
constexpr DriverName kDrivers[] = {
    {"krt410d", kKgcDriverKrt410d}, {"krt410", kKgcDriverKrt410}, {"qzgpu", kKgcDriverQzgpu}};

bool isDirectory(DIR *dir, const dirent *ent)
{
    // Some file systems leave the type unknown; only then is the entry looked up with fstatat.
    if (ent->d_type != DT_UNKNOWN)
        return ent->d_type == DT_DIR;
    struct stat st;
    return ::fstatat(::dirfd(dir), ent->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

void copyText(char *to, size_t size, const char *from)
{
    std::snprintf(to, size, "%s", from);
}

} // namespace

uint8_t kgc_cfg_read_u8(struct pci_device *dev, uint32_t offset)
{
    uint8_t v = 0;
    return pci_device_cfg_read_u8(dev, &v, offset) == 0 ? v : 0;
}

uint16_t kgc_cfg_read_u16(struct pci_device *dev, uint32_t offset)
{
    uint16_t v = 0;
    return pci_device_cfg_read_u16(dev, &v, offset) == 0 ? v : 0;
}

uint32_t kgc_cfg_read_u32(struct pci_device *dev, uint32_t offset)
{
    uint32_t v = 0;
    return pci_device_cfg_read_u32(dev, &v, offset) == 0 ? v : 0;
}

void kgc_find_pcie_link(struct pci_device *dev, KgcBoardInfo *board)
{
    if (!(kgc_cfg_read_u16(dev, kStatusRegister) & kStatusCapList))
        return;
    bool visited[256] = {};
    // Pointers are masked to a multiple of 4, as their low two bits are reserved. visited stops a
    // list that loops back on itself.
    for (uint8_t at = kgc_cfg_read_u8(dev, kCapPointer) & ~3u; at != 0 && !visited[at];) {
        visited[at] = true;
        const uint8_t id = kgc_cfg_read_u8(dev, at);
        const uint8_t next = kgc_cfg_read_u8(dev, at + 1u) & ~3u;
        const uint16_t flags = kgc_cfg_read_u16(dev, at + 2u);
        // Config space that does not answer reads as all ones, so this id ends the walk.
        if (id == kCapIdEnd)
            return;
        if (id != kCapIdPcie) {
            at = next;
            continue;
        }
        const unsigned portType = flags >> 4 & 0xf;
        if (portType == kPortTypeRcEndpoint || portType == kPortTypeRcEventCollector)
            return;
        const uint32_t caps = kgc_cfg_read_u32(dev, at + kLinkCapabilities);
        const uint16_t status = kgc_cfg_read_u16(dev, at + kLinkStatus);
        // Both registers hold the speed code in bits 0 to 3 and the width in bits 4 to 9: caps of
        // 0x104 give 16.0 GT/s and 16 lanes.
        board->maxLinkSpeed = linkSpeed(caps & 0xf);
        board->maxLinkWidth = caps >> 4 & 0x3f;
        board->curLinkSpeed = linkSpeed(status & 0xf);
        board->curLinkWidth = status >> 4 & 0x3f;
        return;
    }
}

KgcDriverKind kgc_probe_driver()
{
    kgc::Dir dir(::opendir(kDriversDir));
    if (!dir) {
        std::perror("Failed to open /sys/bus/pci/drivers");
        return kKgcDriverNone;
    }
    while (const dirent *ent = ::readdir(dir.get())) {
        // Names must match whole, so krt410d is not taken for krt410. If several known drivers are
        // present, the first in directory order wins.
        for (const auto &d : kDrivers)
            if (d.name == ent->d_name && isDirectory(dir.get(), ent))
                return d.kind;
    }
    return kKgcDriverNone;
}

int32_t kgc_detect_board(struct pci_device *dev, KgcBoardInfo *board)
{
    if (!dev || !board)
        return -1;
    board->series[0] = '\0';
    board->model[0] = '\0';
    if (!kgcIsSupportedDevice(dev->vendor_id, dev->device_id))
        return -1;
    board->vendorId = dev->vendor_id;
    board->deviceId = dev->device_id;
    board->subVendorId = dev->subvendor_id;
    board->subDeviceId = dev->subdevice_id;
    board->revision = dev->revision;
    kgc_find_pcie_link(dev, board);
    board->driverKind = kgc_probe_driver();
    // The ids and any link values are already stored by now, so a record can be partly filled when
    // the result is -1.
    if (board->driverKind == kKgcDriverNone)
        return -1;
    // A supported device without a product row still succeeds; chipType and tableCoreClockMhz then
    // keep what the caller put there, and the texts stay empty.
    if (const KgcProduct *row = kgcFindProduct(board->vendorId, board->deviceId)) {
        board->chipType = row->chipType;
        board->tableCoreClockMhz = row->maxCoreClockMhz;
        copyText(board->series, sizeof board->series, row->series);
        copyText(board->model, sizeof board->model, row->model);
    }
    return 0;
}
