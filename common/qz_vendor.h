/* PCI identity of the KRT board family, shared by every component that looks for the boards. */
#ifndef QZ_VENDOR_H
#define QZ_VENDOR_H

#define QZ_PCI_VENDOR_ID 0x1FE0

#endif
