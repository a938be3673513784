// What the NE2000 board module needs of the host kernel beyond the network
// services every module shares (drivers/net/hostkernel.h): interrupt-line
// registration, busy-wait delays and the PCI devices the host has found.
// The host-kernel layers that load the module implement these.
#pragma once

#include "drivers/net/hostkernel.h"

extern "C" {

inline constexpr int IRQ_NONE = 0;
inline constexpr int IRQ_HANDLED = 1;
// The line may be shared with other devices (level-triggered PCI lines).
inline constexpr unsigned long IRQF_SHARED = 0x80;

typedef int (*irq_handler_t)(int irq, void *cookie);

// Registers handler for the line, cookie passed back on every call. 0, or
// -22 for a line the host does not have, -16 when the line is taken by a
// handler that does not share it.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *cookie);
// Removes the handler registered with this cookie; waits for it to finish.
void free_irq(unsigned int irq, void *cookie);

// Busy-waits xloops / 4295 microseconds (the host's constant-delay unit,
// 2^32 per second / 10^6).
void __const_udelay(unsigned long xloops);

// A PCI function the host has found, as far as a driver reads it.
struct pci_dev {
    u16 vendor;
    u16 device;
    u8 bus;
    u8 devfn;
    u8 reserved[2];
    unsigned int irq;              // interrupt line the host routed for it
    unsigned long bar_start[6];    // decoded base addresses (I/O or memory)
    unsigned long bar_flags[6];    // bit 0: an I/O-space window
};
inline constexpr unsigned long PCI_BAR_IO = 0x1;

// The next function with this vendor and device after `from` (null: the
// first), or null.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
// Turns on the function's I/O and memory decoding and bus mastering. 0 or
// a negative error.
int pci_enable_device(pci_dev *dev);

}  // extern "C"
