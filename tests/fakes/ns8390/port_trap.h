// Port I/O of code under test, answered by device models. User-mode code
// runs with I/O privilege level 0 and no I/O permission bitmap, so every IN,
// OUT, INS and OUTS faults; the handler installed here decodes the
// instruction, lets the device attached at that port answer, writes the
// result into the registers and steps over it. No real port is touched.
#pragma once

#include "arch/types.h"

struct port_device {
    virtual u32 port_in(unsigned port, int width) = 0;
    virtual void port_out(unsigned port, u32 value, int width) = 0;

protected:
    ~port_device() = default;
};

// Installs the handler (once per process); later faults that are not port
// instructions go to the handler that was there before.
void port_trap_install();
// Ports [first, first + count) answered by `dev` until detached.
void port_trap_attach(unsigned first, unsigned count, port_device *dev);
void port_trap_detach(port_device *dev);

// Trapped instructions so far.
u64 port_trap_instructions();
