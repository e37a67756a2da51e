// PCI identity of the KRT board family, shared by every component that looks for the boards.
#pragma once

#include <stdint.h>

#define QZ_PCI_VENDOR_ID 0x1FE0
// Some boards of the family enumerate under a second vendor.
#define QZ_PCI_SECOND_VENDOR_ID 0x10EE

// A board's identity: vendor in the upper half, device in the lower.
#define QZ_QZ5500_IDENTITY (((uint32_t)QZ_PCI_VENDOR_ID << 16) | 0x5500u)
