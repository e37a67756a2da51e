/*
 * Produces the binary config space and the "resource" text for one simulated PCI device. The
 * standard header, the BARs and the chosen capability chain are written into a 256-byte buffer,
 * and the description's pokes go on top, so they win over computed values. Link rates arrive as
 * sysfs text and are turned into the numeric codes that the PCIe registers hold.
 */
#include "config_space.h"

#include <array>
#include <cstdio>

namespace qzsim {
namespace {

constexpr unsigned kCapPm = 0x40, kCapMsi = 0x50, kCapPcie = 0x70;

class Header {
public:
    Header() { bytes_.fill(0); }
    // at() throws for an offset beyond the 256 bytes. The wider writers build on this one, low
    // byte first, so 0x1fe0 is stored as e0 1f.
    void u8(unsigned off, unsigned v) { bytes_.at(off) = static_cast<uint8_t>(v); }
    void u16(unsigned off, unsigned v) { u8(off, v & 0xff); u8(off + 1, v >> 8 & 0xff); }
    void u32(unsigned off, uint32_t v) { u16(off, v & 0xffff); u16(off + 2, v >> 16); }
    std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    std::array<uint8_t, 256> bytes_;
};

} // namespace

unsigned linkSpeedCode(std::string_view text)
{
    // The trailing space makes the number match whole. "16.0 GT/s PCIe" gives 4; unknown or empty
    // text gives 0.
    static constexpr std::pair<std::string_view, unsigned> kRates[] = {
        {"2.5 ", 1}, {"5.0 ", 2}, {"8.0 ", 3}, {"16.0 ", 4}, {"32.0 ", 5}, {"64.0 ", 6}};
    for (const auto& [prefix, code] : kRates)
        if (text.starts_with(prefix))
            return code;
    return 0;
}

std::string buildConfigSpace(const Device& dev, const LinkInfo& link, const BarLayout& bars)
{
    Header h;
    h.u16(0x00, dev.vendor);
    h.u16(0x02, dev.device);
    h.u16(0x04, 0x0006);  // memory space and bus master on
    // Status bit 4 announces the capability list, and readers check it before following the
    // pointer at 0x34.
    h.u16(0x06, dev.caps == CapsLayout::None ? 0 : 0x0010);
    h.u8(0x08, dev.revision);
    h.u8(0x09, dev.classCode & 0xff);
    h.u8(0x0a, dev.classCode >> 8 & 0xff);
    h.u8(0x0b, dev.classCode >> 16 & 0xff);
    h.u32(0x10, static_cast<uint32_t>(bars.mmioBase));
    // The low bits 0xc mark a 64-bit prefetchable memory BAR, whose upper half fills the next
    // register. Base 0x4010000000 is stored as 0x1000000c and 0x40.
    h.u32(0x18, static_cast<uint32_t>(bars.vramBase) | 0xc);
    h.u32(0x1c, static_cast<uint32_t>(bars.vramBase >> 32));
    h.u16(0x2c, dev.subsystemVendor);
    h.u16(0x2e, dev.subsystemDevice);
    h.u8(0x3c, 0xff);
    h.u8(0x3d, 0x01);
    switch (dev.caps) {
    case CapsLayout::None:
        break;
    case CapsLayout::Loop:
        // Power management -> MSI -> back to power management, never reaching an end.
        h.u8(0x34, kCapPm);
        // The low byte is the capability id and the high byte the offset of the next one: 0x5001
        // is power management, followed by the entry at 0x50.
        h.u16(kCapPm, 0x01 | kCapMsi << 8);
        h.u16(kCapMsi, 0x05 | kCapPm << 8);
        break;
    case CapsLayout::NoPcie:
        h.u8(0x34, kCapPm);
        h.u16(kCapPm, 0x01 | kCapMsi << 8);
        h.u16(kCapMsi, 0x05);
        break;
    case CapsLayout::Pcie:
        h.u8(0x34, kCapPm);
        h.u16(kCapPm, 0x01 | kCapMsi << 8);
        h.u16(kCapPm + 2, 0x0003);
        h.u16(kCapMsi, 0x05 | kCapPcie << 8);
        h.u16(kCapPcie, 0x10);
        h.u16(kCapPcie + 2, 0x0002 | (dev.portType & 0xf) << 4);  // capability version 2
        // Speed goes into bits 0-3 and width into bits 4-9, so speed 4 with 16 lanes gives 0x104.
        h.u32(kCapPcie + 12, (link.maxSpeed & 0xf) | (link.maxWidth & 0x3f) << 4);
        h.u16(kCapPcie + 18, (link.curSpeed & 0xf) | (link.curWidth & 0x3f) << 4);
        break;
    }
    std::string out = h.str();
    for (const auto& [off, bytes] : dev.configPokes)
        out.replace(off, bytes.size(), bytes);
    return out;
}

std::string buildResourceText(const BarLayout& bars)
{
    struct Line {
        uint64_t start, size, flags;
    };
    const Line bar0{bars.mmioBase, bars.mmioSize, 0x40200};
    const Line bar2{bars.vramBase, bars.vramSize, 0x14220c};
    std::string out;
    for (int i = 0; i < 13; ++i) {
        // Unused slots print as zeros, so the text has 13 lines for any device. Testing the size
        // first also keeps start + size - 1, the inclusive end, from being computed for an empty
        // range.
        const Line* l = i == 0 && bars.mmioSize ? &bar0 : i == 2 && bars.vramSize ? &bar2 : nullptr;
        char buf[80];
        std::snprintf(buf, sizeof buf, "0x%016llx 0x%016llx 0x%016llx\n",
                      l ? static_cast<unsigned long long>(l->start) : 0ULL,
                      l ? static_cast<unsigned long long>(l->start + l->size - 1) : 0ULL,
                      l ? static_cast<unsigned long long>(l->flags) : 0ULL);
        out += buf;
    }
    return out;
}

} // namespace qzsim
