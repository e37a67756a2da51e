// Identity queries of a board: product name, brand, VBIOS version, board id and PCI identity.
#include <cstring>
#include <strings.h>
#include <string_view>

#include "api_frame.h"
#include "bounded_text.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// Works out what a board is from its record: product name, brand, firmware version and PCI device
// ID. Names come from the libpci text, rewritten when it is only a number or when the subsystem ID
// matches a table row. The exported name and firmware queries store their text in the device
// record through fetchOnce, then copy it out with a length check. Brand is kept in the record in
// the same way, and for one device ID working it out also sets a global selector.
struct SubsystemName {
    uint16_t subsystemDevice;
    const char *name;
};

// Boards that libpci only knows by number, named by their subsystem device ID.
constexpr SubsystemName kSubsystemNames[] = {
    {0x2201, "QZ2200-C"},  {0x2202, "QZ2200-II"}, {0x2203, "QZ2200-I"},  {0x2204, "QZ2200-M"},
    {0x2205, "QZ2200-Y"},  {0x2206, "QZ2200-EI"}, {0x2207, "QZ2200-EM"}, {0x220F, "QZ2209"},
};

// libpci's numeric name of a device whose ID begins with 5: "Device 55NN" and the like.
constexpr std::string_view kNumericPrefix = "Device 5";
// Length of "Device ", leaving the leading 5 in place: "Device 5512" gives "5512".
constexpr size_t kNumericIdOffset = 7;

struct FirmwarePrefix {
    const char *text;
    size_t length;
};

// The views refer to string literals, so the returned pointer stays valid after the call. Any
// device other than the QZ5500 gets the second prefix.
FirmwarePrefix firmwarePrefix(const qzmlDeviceRecord_t &rec)
{
    static constexpr std::string_view qz5500 = "qz5500firmware-", other = "krt410dfirmware-";
    const std::string_view p = rec.pciDeviceId == QZ_QZ5500_IDENTITY ? qz5500 : other;
    return {p.data(), p.size()};
}

} // namespace

// Copies all or nothing: "QZ2209" has 6 characters and needs a length of 7, and a shorter buffer
// is left untouched. The caller picks the error because the public queries answer a short buffer
// differently.
qzmlReturn_t qzml::copyKeptText(const char *kept, char *out, unsigned int length, qzmlReturn_t tooShort)
{
    const size_t n = strlen(kept);
    if (n + 1 > length)
        return tooShort;
    memcpy(out, kept, n + 1);
    return QZML_SUCCESS;
}

extern "C" {

qzmlReturn_t deviceGetName(qzmlDevice_t device, char *name, unsigned int size)
{
    // built aside: name may be the record's own libpci name
    char product[sizeof device->name];
    // strnlen bounds the view to the array even if the name fills it without a terminator.
    const std::string_view pciName(device->name, strnlen(device->name, sizeof device->name));
    if (pciName.size() >= kNumericPrefix.size() &&
        strncasecmp(pciName.data(), kNumericPrefix.data(), kNumericPrefix.size()) == 0) {
        std::string_view id = pciName.substr(kNumericIdOffset);
        // "Device 5512" becomes "QZ5512"; the explicit length is needed because a view need not
        // end in a zero.
        snprintf(product, sizeof product, "QZ%.*s", (int)id.size(), id.data());
    } else {
        qzml::copyText(product, pciName);
        // The high 16 bits must hold the vendor ID and the low 16 the subsystem device: 0x220F
        // selects "QZ2209". With no matching row the libpci name stays.
        if ((device->pciSubSystemId >> 16) == QZ_PCI_VENDOR_ID) {
            for (const SubsystemName &row : kSubsystemNames)
                if (row.subsystemDevice == (device->pciSubSystemId & 0xFFFF))
                    qzml::copyText(product, row.name);
        }
    }
    qzml::copyText(name, size, product);
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetBrandInformation(qzmlDevice_t device, unsigned int *brand)
{
    if (device->pciDeviceId == QZ_QZ5500_IDENTITY) {
        *brand = QZML_BRAND_QZ5500;
        // This changes state shared by the whole process, and the other branch does not reset it.
        globals.chipSelector = QZ_QZ5500_IDENTITY;
    } else {
        *brand = QZML_BRAND_QZ2200;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t tsapiDeviceGetBrand(qzmlDevice_t device, qzmlBrandType_t *type)
{
    const qzmlReturn_t rc =
        qzml::fetchOnce(device->brandCache, [&] { return deviceGetBrandInformation(device, &device->brand); });
    if (rc == QZML_SUCCESS)
        *type = device->brand;
    QZML_LOG(QZML_LVL_DEBUG, "qzmlIndex %u -> brand %d. qzmlResult %d\n", device->index, (int)device->brand, (int)rc);
    return rc;
}

qzmlReturn_t deviceGetVbiosVersion(qzmlDevice_t device, char *version, unsigned int size)
{
    char raw[64] = {};
    const qzmlReturn_t rc = osGetHwmonAttr(device->sysfsPath, "vbios_version", raw, sizeof raw);
    if (rc != QZML_SUCCESS)
        return rc;
    const FirmwarePrefix prefix = firmwarePrefix(*device);
    // Strips the prefix regardless of case: "QZ5500firmware-1.2" on a QZ5500 leaves "1.2", while
    // text without it is kept whole.
    const char *kept = strncasecmp(raw, prefix.text, prefix.length) == 0 ? raw + prefix.length : raw;
    qzml::copyText(version, size, kept);
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetBoardId(qzmlDevice_t, unsigned int *) { return QZML_ERROR_NOT_SUPPORTED; }

qzmlReturn_t deviceGetPciDeviceId(qzmlDevice_t device, unsigned int *pciDeviceId)
{
    // Marks the cache as fetched although the value comes straight from the record, with no read
    // that could fail.
    qzml::atomicStore(&device->pciIdCache.fetched, 1);
    *pciDeviceId = device->pciDeviceId;
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlDeviceGetName(qzmlDevice_t device, char *name, unsigned int length)
{
    QZML_ENTRY("(qzmlDevice_t device, char *name, unsigned int length)", "(%p, %p, %d)", (void *)device,
               (void *)name, (int)length);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !name)
            return QZML_ERROR_INVALID_ARGUMENT;
        const qzmlReturn_t rc = qzml::fetchOnce(
            device->nameCache, [&] { return deviceGetName(device, device->name, sizeof device->name); });
        if (rc != QZML_SUCCESS)
            return rc;
        return qzml::copyKeptText(device->name, name, length, QZML_ERROR_INSUFFICIENT_SIZE);
    });
}

qzmlReturn_t qzmlDeviceGetBrand(qzmlDevice_t device, qzmlBrandType_t *type)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlBrandType_t *type)", "(%p, %p)", (void *)device, (void *)type);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, type != nullptr,
                             [&] { return tsapiDeviceGetBrand(device, type); });
}

qzmlReturn_t qzmlDeviceGetVbiosVersion(qzmlDevice_t device, char *version, unsigned int length)
{
    QZML_ENTRY("(qzmlDevice_t device, char *version, unsigned int length)", "(%p, %p, %d)", (void *)device,
               (void *)version, (int)length);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !version)
            return QZML_ERROR_INVALID_ARGUMENT;
        const qzmlReturn_t rc = qzml::fetchOnce(device->vbiosCache, [&] {
            return deviceGetVbiosVersion(device, device->vbiosVersion, sizeof device->vbiosVersion);
        });
        if (rc != QZML_SUCCESS)
            return rc;
        // A short buffer gives not supported here, not the insufficient size that the name query
        // returns.
        return qzml::copyKeptText(device->vbiosVersion, version, length, QZML_ERROR_NOT_SUPPORTED);
    });
}

qzmlReturn_t qzmlDeviceGetBoardId(qzmlDevice_t device, unsigned int *boardId)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *boardId)", "(%p, %p)", (void *)device, (void *)boardId);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, boardId != nullptr,
                             [&] { return deviceGetBoardId(device, boardId); });
}

} // extern "C"
