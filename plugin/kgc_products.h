// The boards the plug-in accepts and the product table it names them from.
#pragma once

#include <cstdint>

struct KgcProduct {
    uint32_t vendor, device, chipType;
    char series[12];
    char model[24];
    uint32_t maxCoreClockMhz;
};

bool kgcIsSupportedDevice(uint32_t vendor, uint32_t device);
// The first row for vendor and device, or NULL.
const KgcProduct *kgcFindProduct(uint32_t vendor, uint32_t device);
