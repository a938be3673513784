// What the NE2000 board module needs of the host kernel beyond the services
// of drivers/net/hostkernel.h: the PCI functions the host has found, and the
// flag for a shared interrupt line. The host-kernel layers that load the
// module implement these.
#pragma once

#include "drivers/net/hostkernel.h"

extern "C" {

// The line may be shared with other devices (level-triggered PCI lines).
inline constexpr unsigned long IRQF_SHARED = 0x80;

// A PCI function the host has found, as far as a driver reads it.
struct pci_dev {
    u16 vendor;
    u16 device;
    u8 bus;
    u8 devfn;
    u8 reserved[2];
    unsigned int irq;            // interrupt line the host routed for it
    unsigned long bar_start[6];  // decoded base addresses (I/O or memory)
    unsigned long bar_flags[6];  // bit 0: an I/O-space window
};
inline constexpr unsigned long PCI_BAR_IO = 0x1;

// The next function with this vendor and device after `from` (null: the
// first), or null.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
// Turns on the function's I/O and memory decoding and bus mastering. 0 or
// a negative error.
int pci_enable_device(pci_dev *dev);

}  // extern "C"
