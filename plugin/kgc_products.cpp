/*
 * Decides which boards are accepted and supplies their chip type, names and maximum core clock. A
 * vendor and device number can be put to two separate constant lists: kgcIsSupportedDevice
 * searches the short list of accepted numbers, kgcFindProduct the longer table. Each accepted
 * number also has a row in the table, but not the other way round, so a new board needs an entry
 * in both.
 */
#include "kgc_products.h"

#include "qz_vendor.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint16_t kgcSupportedDevices[] = {0x3300, 0x5500, 0x550a, 0x5600, 0x560a, 0x5610, 0x5630,
                                            0x5650, 0x570a, 0x2200, 0xf011, 0xf111, 0xff11};

constexpr uint32_t V = QZ_PCI_VENDOR_ID;
// Rows whose device is not accepted above stay unreachable; they are kept as the maker lists them.
constexpr KgcProduct kgcProductTable[] = {
    {V, 0x3300, 3, "QZ", "QZ3300", 1000},  {V, 0x3301, 3, "QZ", "QZ3301", 1000},
    {V, 0x3302, 3, "QZ", "QZ3302", 1000},  {V, 0x3308, 3, "QZ", "QZ3300", 1000},
    {V, 0x3312, 3, "QZ", "QZ3300", 1000},  {V, 0x3314, 3, "QZ", "QZ3300", 1000},
    {V, 0x3315, 3, "QZ", "QZ3300", 1000},  {V, 0x5500, 1, "QZ", "QZ5500", 1000},
    {V, 0x5501, 1, "QZ", "QZ5500", 1000},  {V, 0x5502, 1, "QZ", "QZ5500-I", 1000},
    {V, 0x5503, 1, "QZ", "QZ5500M", 600},  {V, 0x550a, 1, "QN", "QN510", 1000},
    {V, 0x550b, 1, "QN", "QN510-I", 1000}, {V, 0x550c, 1, "QN", "QN510-M", 1000},
    {V, 0x5600, 2, "QZ", "QZ5600", 1200},  {V, 0x560a, 2, "QN", "QN520", 1200},
    {V, 0x560b, 2, "QN", "QN520-I", 1200}, {V, 0x560c, 2, "QN", "QN520-M", 1000},
    {V, 0x5610, 2, "QZ", "QZ5610", 800},   {V, 0x5611, 2, "QZ", "QZ5610-I", 800},
    {V, 0x5630, 2, "QZ", "QZ5630", 1200},  {V, 0x5631, 2, "QZ", "QZ5630-I", 1200},
    {V, 0x5650, 2, "QZ", "QZ5650", 1200},  {V, 0x570a, 2, "QN", "QN530-I", 1200},
    {V, 0x570b, 2, "QN", "QN530-M", 1000}, {V, 0x570c, 2, "QN", "QN530", 1200},
    {V, 0x2200, 4, "QZ", "QZ2200", 1200},  {V, 0xf011, 4, "QZ", "QZ2200", 1200},
    {V, 0xf111, 4, "QZ", "QZ2200", 1200},  {V, 0xff11, 4, "QZ", "QZ2200", 1200},
};
// Stops the build when an entry is added or dropped without changing these counts, a reminder to
// keep both lists in step.
static_assert(std::size(kgcProductTable) == 30 && std::size(kgcSupportedDevices) == 13);

} // namespace

bool kgcIsSupportedDevice(uint32_t vendor, uint32_t device)
{
    // The device number is compared at its full 32 bits, so 0x15600 does not pass for 0x5600. The
    // order of the list does not matter.
    return vendor == QZ_PCI_VENDOR_ID && std::find(std::begin(kgcSupportedDevices), std::end(kgcSupportedDevices),
                                                   device) != std::end(kgcSupportedDevices);
}

const KgcProduct *kgcFindProduct(uint32_t vendor, uint32_t device)
{
    // The model need not repeat the device number: 0x3308 yields "QZ3300". The result points into
    // the constant table, so it stays valid while the plug-in is loaded and must not be freed.
    for (const auto &row : kgcProductTable)
        if (row.vendor == vendor && row.device == device)
            return &row;
    return nullptr;
}
