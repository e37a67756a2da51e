// libpciaccess sees exactly the described devices, and their config space carries the PCIe link.
// Each test runs under `qzsim run` with the boards named in its CTest entry.
#include <gtest/gtest.h>

extern "C" {
#include <pciaccess.h>
}

#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Seen {
    std::string bdf;
    unsigned vendor, device, subVendor, subDevice, revision, cls;
    // std::tie holds references to the members, so the tuple must not outlive the Seen it came
    // from. Equality goes through it and therefore covers each field.
    auto key() const { return std::tie(bdf, vendor, device, subVendor, subDevice, revision, cls); }
    bool operator==(const Seen& o) const { return key() == o.key(); }
};

// gtest finds this by argument-dependent lookup, so a failed comparison of device lists prints ids
// in hex instead of raw bytes.
void PrintTo(const Seen& s, std::ostream* os)
{
    *os << s.bdf << std::hex << " " << s.vendor << ":" << s.device << " sub " << s.subVendor << ":" << s.subDevice
        << " rev " << s.revision << " class " << s.cls;
}

class PciAccess : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test walks devices without an
    // initialised library.
    void SetUp() override { ASSERT_EQ(pci_system_init(), 0); }
    void TearDown() override { pci_system_cleanup(); }

    static std::vector<pci_device*> devices()
    {
        std::vector<pci_device*> out;
        // A null match selects every device. The iterator is destroyed below, but the pci_device
        // pointers belong to libpciaccess and stay usable until pci_system_cleanup in TearDown.
        pci_device_iterator* it = pci_slot_match_iterator_create(nullptr);
        while (pci_device* d = pci_device_next(it))
            out.push_back(d);
        pci_iterator_destroy(it);
        return out;
    }

    static std::vector<Seen> seen()
    {
        std::vector<Seen> out;
        for (pci_device* d : devices()) {
            char bdf[16];
            snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", d->domain, d->bus, d->dev, d->func);
            out.push_back({bdf, d->vendor_id, d->device_id, d->subvendor_id, d->subdevice_id, d->revision,
                           d->device_class});
        }
        return out;
    }
};

// The PCIe capability's link fields, found by walking the list as a reader of config space would.
struct Link {
    unsigned curSpeed = 0, curWidth = 0, maxSpeed = 0, maxWidth = 0;
};

Link pcieLink(pci_device* d)
{
    Link l;
    uint16_t status = 0;
    uint8_t ptr = 0;
    pci_device_cfg_read_u16(d, &status, 0x06);
    // Status bit 4 says that a capability list exists; without it the pointer at 0x34 means
    // nothing. The zeroed Link then stands for "no PCIe link found".
    if (!(status & 0x10) || pci_device_cfg_read_u8(d, &ptr, 0x34) != 0)
        return l;
    // Capabilities are four-byte aligned and live in the 192 bytes above the 64-byte header, so a
    // sound list has at most 48 entries. The bound ends the walk on a list that loops.
    for (int hops = 0; ptr && hops < 48; ++hops) {
        uint8_t id = 0, next = 0;
        pci_device_cfg_read_u8(d, &id, ptr);
        pci_device_cfg_read_u8(d, &next, ptr + 1);
        if (id == 0x10) {
            uint32_t cap = 0;
            uint16_t sta = 0;
            pci_device_cfg_read_u32(d, &cap, ptr + 12);
            pci_device_cfg_read_u16(d, &sta, ptr + 18);
            // Both registers keep the speed code in bits 0-3 and the lane count in bits 4-9. A
            // status of 0x0083 gives speed 3 and width 8.
            return {sta & 0xfu, sta >> 4 & 0x3fu, cap & 0xfu, cap >> 4 & 0x3fu};
        }
        ptr = next & 0xfc;
    }
    return l;
}

TEST_F(PciAccess, DefaultBoards)
{
    const std::vector<Seen> expected = {
        {"0000:03:00.0", 0x1fe0, 0x2200, 0x1fe0, 0x2202, 0x01, 0x030000},
        {"0000:04:00.0", 0x1fe0, 0x5600, 0x1fe0, 0x5601, 0x02, 0x030000},
    };
    // The vectors compare element by element, so the enumeration order is checked as well as the
    // contents.
    EXPECT_EQ(seen(), expected);
    auto devs = devices();
    ASSERT_EQ(devs.size(), 2u);
    Link first = pcieLink(devs[0]), second = pcieLink(devs[1]);
    EXPECT_EQ(std::tie(first.curSpeed, first.curWidth, first.maxSpeed, first.maxWidth), std::make_tuple(3u, 8u, 3u, 16u));
    EXPECT_EQ(std::tie(second.curSpeed, second.curWidth, second.maxSpeed, second.maxWidth),
              std::make_tuple(3u, 16u, 4u, 16u));
    // Reads past the 256 bytes of config space fail rather than invent data.
    uint32_t v = 0;
    EXPECT_NE(pci_device_cfg_read_u32(devs[0], &v, 0x100), 0);
}

TEST_F(PciAccess, VirtualFunctionsAreDevicesToo)
{
    const std::vector<Seen> expected = {
        {"0000:06:00.0", 0x1fe0, 0x2200, 0x1fe0, 0x2202, 0x01, 0x030000},
        {"0000:06:00.1", 0x1fe0, 0x2210, 0x1fe0, 0x2202, 0x01, 0x030000},
        {"0000:06:00.2", 0x1fe0, 0x2210, 0x1fe0, 0x2202, 0x01, 0x030000},
    };
    EXPECT_EQ(seen(), expected);
}

// config.caps variants of the description for readers that must not hang or misread.
TEST_F(PciAccess, CapabilityLayouts)
{
    auto devs = devices();
    ASSERT_EQ(devs.size(), 4u);
    Link pcie = pcieLink(devs[0]);
    EXPECT_EQ(pcie.curWidth, 8u);
    // Zeros are what pcieLink returns whether the list is missing, ends without a PCIe entry or
    // never ends.
    for (size_t i = 1; i < devs.size(); ++i) {
        Link l = pcieLink(devs[i]);
        EXPECT_EQ(std::tie(l.curSpeed, l.curWidth, l.maxSpeed, l.maxWidth), std::make_tuple(0u, 0u, 0u, 0u))
            << "device " << i;
    }
    uint8_t type = 0;
    // The PCIe capability sits at 0x70 here, and the high half of the byte at offset 2 is the port
    // type: 0x92 >> 4 is 9.
    pci_device_cfg_read_u8(devs[0], &type, 0x72);
    EXPECT_EQ(type >> 4, 9);  // config.port_type
}

} // namespace
