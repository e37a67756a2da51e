// Board detection: PCI identity, the PCI Express link from configuration space, the kernel driver.
#pragma once

#include "kgc_context.h"

#include <cstdint>

struct pci_device;

// Configuration-space reads; a failed read gives 0.
uint8_t kgc_cfg_read_u8(struct pci_device *dev, uint32_t offset);
uint16_t kgc_cfg_read_u16(struct pci_device *dev, uint32_t offset);
uint32_t kgc_cfg_read_u32(struct pci_device *dev, uint32_t offset);

// Fills the link fields of the record from the PCI Express capability; leaves them when absent.
void kgc_find_pcie_link(struct pci_device *dev, KgcBoardInfo *board);
// The first known driver directory below /sys/bus/pci/drivers, in directory order.
KgcDriverKind kgc_probe_driver();
// 0, or -1 for a foreign or unaccepted device or no known driver.
int32_t kgc_detect_board(struct pci_device *dev, KgcBoardInfo *board);
