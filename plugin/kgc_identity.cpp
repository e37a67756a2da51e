// Callbacks answered from the record, the host's device and fixed texts.
#include "kgc_callbacks.h"
#include "kgc_detect.h"
#include "kgc_readers.h"
#include "kgc_text.h"

#include <pciaccess.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Answers the vendor call and is the default of the ODM call.
constexpr const char *kMaker = "Tavrel";

// Compares the device number alone; the vendor number plays no part.
bool isDevice(const KgcBoardInfo *b, std::initializer_list<uint32_t> ids)
{
    for (uint32_t id : ids)
        if (b->deviceId == id)
            return true;
    return false;
}

// A number kept in the record since detection.
template <auto Field, typename T>
int32_t recordField(KgcHostContext *host, T *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    *out = b->*Field;
    return 0;
}

} // namespace

int32_t kgc_get_vendor(KgcHostContext *host, uint32_t size, char *text)
{
    if (!kgcTextCall(host, size, text))
        return -1;
    kgcFormatText(size, text, kMaker);
    return 0;
}

int32_t kgc_get_model(KgcHostContext *host, uint32_t size, char *text)
{
    const KgcBoardInfo *b = kgcTextCall(host, size, text);
    if (!b)
        return -1;
    kgcFormatText(size, text, b->model);
    return 0;
}

int32_t kgc_get_chip_name(KgcHostContext *host, uint32_t size, char *text)
{
    const KgcBoardInfo *b = kgcTextCall(host, size, text);
    if (!b)
        return -1;
    // A chip type without a case below keeps this empty name, and the call still returns 0.
    const char *name = "";
    switch (b->chipType) {
    case kKgcChipKrt410A:
    // Both KRT410 variants share one name, so a host cannot tell them apart by this text.
    case kKgcChipKrt410B:
        name = "KRT410";
        break;
    case kKgcChipKrt310:
        name = "KRT310";
        break;
    case kKgcChipKrt410d:
        name = "KRT410D";
        break;
    default:
        break;
    }
    kgcFormatText(size, text, name);
    return 0;
}

int32_t kgc_get_bus_id(KgcHostContext *host, uint32_t size, char *text)
{
    // The record serves only as a check here. The address comes from the host's device pointer,
    // which therefore has to be non-null as well.
    if (!kgcTextCall(host, size, text) || !host->device)
        return -1;
    const pci_device *d = host->device;
    // Domain 0, bus 1, device 0, function 0 gives "0000:01:00.0", 12 characters. kgcFormatText
    // keeps at most size - 2 of them, so the host needs a size of 14 for the whole address.
    char busId[32];
    std::snprintf(busId, sizeof busId, "%04x:%02x:%02x.%d", d->domain, d->bus, d->dev, d->func);
    kgcFormatText(size, text, busId);
    return 0;
}

int32_t kgc_get_pci_ids(KgcHostContext *host, uint32_t *ids)
{
    const KgcBoardInfo *b = kgcBoard(host);
    if (!b || !ids)
        return -1;
    // No length is passed, so the host's array must have room for five values, in this fixed
    // order.
    ids[0] = b->vendorId;
    ids[1] = b->deviceId;
    ids[2] = b->subVendorId;
    ids[3] = b->subDeviceId;
    ids[4] = b->revision;
    return 0;
}

int32_t kgc_get_pcie_cur_speed(KgcHostContext *host, float *out)
{
    // The current speed comes from the record like the maximum; this call does not read the link
    // again.
    return recordField<&KgcBoardInfo::curLinkSpeed>(host, out);
}

int32_t kgc_get_pcie_cur_width(KgcHostContext *host, uint32_t *out)
{
    return recordField<&KgcBoardInfo::curLinkWidth>(host, out);
}

int32_t kgc_get_pcie_max_speed(KgcHostContext *host, float *out)
{
    return recordField<&KgcBoardInfo::maxLinkSpeed>(host, out);
}

int32_t kgc_get_pcie_max_width(KgcHostContext *host, uint32_t *out)
{
    return recordField<&KgcBoardInfo::maxLinkWidth>(host, out);
}

int32_t kgc_get_firmware_version(KgcHostContext *host, uint32_t size, char *text)
{
    const KgcBoardInfo *b = kgcTextCall(host, size, text);
    if (!b)
        return -1;
    // Zeroing the whole buffer first means that a chip type or driver without a branch below
    // returns an empty text together with 0.
    std::memset(text, 0, size);
    char line[kKgcLineSize] = "";
    if (kgcIsKrt410(b->chipType)) {
        // The driver is probed on each call, so the source follows the driver present now, not the
        // one found at init.
        switch (kgc_probe_driver()) {
        case kKgcDriverKrt410:
            kgcReadSysfsText("vbios_version", kSysfsKrt410Hwmon, line);
            kgcFormatText(size, text, line);
            break;
        case kKgcDriverQzgpu:
            // A result of 0 means only that the key was found. If no word could be read after the
            // colon, the text stays empty from the memset above.
            if (kgcGpuinfoText(b, "Firmware Version", size, text) != 0)
                kgcFormatText(size, text, "");
            break;
        default:
            break;
        }
    } else if (b->chipType == kKgcChipKrt410d) {
        // The null argument skips the number. The text keeps its line end here, while
        // kgcReadSysfsText in the krt410 branch cuts it off; a missing attribute leaves the line
        // empty.
        kgc_read_hwmon_attr("vbios_version", nullptr, &line);
        kgcFormatText(size, text, line);
    }
    return 0;
}

int32_t kgc_get_odm_maker(KgcHostContext *host, uint32_t size, char *text)
{
    const KgcBoardInfo *b = kgcTextCall(host, size, text);
    if (!b)
        return -1;
    // The default must be written first. The lookup below replaces it only when the key is found
    // and a word follows the colon, and its result is ignored, so a failed read still answers with
    // the default. Only the first word of a longer maker name is taken.
    kgcFormatText(size, text, kMaker);
    if (kgcIsKrt410(b->chipType))
        kgcGpuinfoText(b, "ODM Manufacture", size, text);
    return 0;
}

int32_t kgc_get_board_rating(KgcHostContext *host, float *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // Among the KRT410 boards 0x5630 gives 30 and 0x5610 gives 15. The device list here is not the
    // one in kgc_get_board_number, which also holds 0x5610, so the two have to be edited
    // separately.
    switch (b->chipType) {
    case kKgcChipKrt410A:
    case kKgcChipKrt410B:
        *out = isDevice(b, {0x5630, 0x560a, 0x570a}) ? 30.0f : 15.0f;
        break;
    case kKgcChipKrt310:
        *out = 10.0f;
        break;
    case kKgcChipKrt410d:
        *out = 25.0f;
        break;
    default:
        break;
    }
    return 0;
}

int32_t kgc_get_board_number(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // Device 0x5610 gives 800, 0x5600 gives 900 and a KRT310 board 1000. For other chip types
    // nothing is assigned here.
    if (kgcIsKrt410(b->chipType))
        *out = isDevice(b, {0x5610, 0x5630, 0x560a, 0x570a}) ? 800 : 900;
    else if (b->chipType == kKgcChipKrt310)
        *out = 1000;
    return 0;
}

int32_t kgc_get_auto_text(KgcHostContext *host, uint32_t size, char *text)
{
    if (!kgcTextCall(host, size, text))
        return -1;
    kgcFormatText(size, text, "auto");
    return 0;
}

int32_t kgc_get_auto_text_any_context(KgcHostContext *, uint32_t size, char *text)
{
    // The context is ignored, so this works with a null host too, and the arguments have to be
    // checked here. Size 0 must be refused because kgcFormatText computes size - 1, which would
    // wrap around.
    if (!text || size < 1)
        return -1;
    kgcFormatText(size, text, "auto");
    return 0;
}

// The name is overloaded. Storing it in a slot picks the version whose parameters match the slot's
// function type, so both must keep their exact signatures.
int32_t kgc_stub(KgcHostContext *, void *, void *)
{
    return 0;
}

int32_t kgc_stub(KgcHostContext *, void *)
{
    return 0;
}
