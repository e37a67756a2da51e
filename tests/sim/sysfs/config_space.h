// The 256-byte PCI configuration header of a simulated device.
#pragma once

#include "description.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qzsim {

struct LinkInfo {
    unsigned curSpeed = 0, curWidth = 0, maxSpeed = 0, maxWidth = 0;  // speed as the PCIe code 1..6
};

// "8.0 GT/s PCIe" -> 3; 0 when the text names no known rate.
unsigned linkSpeedCode(std::string_view text);

struct BarLayout {
    uint64_t mmioBase = 0, mmioSize = 0;  // BAR0, 32-bit memory
    uint64_t vramBase = 0, vramSize = 0;  // BAR2, 64-bit prefetchable
};

std::string buildConfigSpace(const Device& dev, const LinkInfo& link, const BarLayout& bars);
// The sysfs "resource" text matching the same layout.
std::string buildResourceText(const BarLayout& bars);

} // namespace qzsim
