// The A20 gate and the way out of real mode into the 32-bit entry.
#include "arch/realmode.h"
#include "image/setup/setup.h"

// Opens the A20 gate and leaves real mode for the 32-bit entry. leave_real_mode calls the loader's
// hook or turns interrupts off, then needs a20_gate_open to succeed before it masks the interrupt
// controllers, loads the descriptor tables and switches. a20_gate_open tries the BIOS, the
// keyboard controller and port 0x92 in turn, and a20_wrap_test tells it whether an attempt worked.
int a20_wrap_test(int rounds)
{
    rm_set_fs(0x0000);
    // 0xffff0 + 0x210 is 0x100200, which wraps to 0x200 while A20 is closed; a difference between
    // the two reads therefore means open.
    rm_set_gs(0xffff);
    u32 kept = rm_rdfs32(0x200);
    u32 value = kept;
    int result = 0;
    while (rounds--) {
        // A new value each round keeps a chance match above 1 MiB from lasting.
        rm_wrfs32(0x200, ++value);
        port_delay();
        u32 high = rm_rdgs32(0x210);
        if (high != value) {
            result = (int)(high ^ value);
            break;
        }
    }
    // Address 0x200 lies in the interrupt vector table, so its content must be put back.
    rm_wrfs32(0x200, kept);
    return result;
}

int kbc_wait_empty()
{
    int ff_budget = 32;
    for (u32 round = 0; round < 100000; round++) {
        port_delay();
        u8 status = setup_port_hooks.in_byte(0x64);
        // Repeated 0xff readings suggest that no controller is there.
        if (status == 0xff && --ff_budget == 0)
            return -1;
        if (status & 1) {
            port_delay();
            setup_port_hooks.in_byte(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int a20_gate_open()
{
    for (int round = 0; round < 255; round++) {
        if (a20_wrap_test(32))
            return 0;
        bios_reg_block r;
        bios_regs_init(&r);
        r.ax = 0x2401;
        bios_call(0x15, &r, nullptr);
        if (a20_wrap_test(32))
            return 0;
        int kbc = kbc_wait_empty();
        if (a20_wrap_test(32))
            return 0;
        if (kbc == 0) {
            kbc_wait_empty();
            setup_port_hooks.out_byte(0xd1, 0x64);
            kbc_wait_empty();
            setup_port_hooks.out_byte(0xdf, 0x60);
            kbc_wait_empty();
            setup_port_hooks.out_byte(0xff, 0x64);
            kbc_wait_empty();
            if (a20_wrap_test(0x200000))
                return 0;
        }
        u8 v = setup_port_hooks.in_byte(0x92);
        // Bit 1 opens A20; bit 0 would reset the machine and must stay clear.
        setup_port_hooks.out_byte((u8)((v & ~1) | 2), 0x92);
        if (a20_wrap_test(0x200000))
            return 0;
    }
    return -1;
}

static const u64 setup_descriptor_table[5] __attribute__((aligned(8))) = {
    0,
    0,
    0x00cf9b000000ffffull,  // 0x10: flat 32-bit code
    0x00cf93000000ffffull,  // 0x18: flat 32-bit data
    0x0000890010000067ull,  // 0x20: task state segment at 0x1000
};

void leave_real_mode()
{
    u32 hook = setup_block.boot_header.realmode_hook;
    if (hook) {
        rm_far_call(hook);
    } else {
        rm_cli();
        setup_port_hooks.out_byte(0x80, 0x70);  // NMI off
        port_delay();
    }
    if (a20_gate_open() != 0) {
        setup_put_string("A20 gate not responding, unable to boot...\n");
        rm_halt_forever();
    }
    setup_port_hooks.out_byte(0, 0xf0);
    port_delay();
    setup_port_hooks.out_byte(0, 0xf1);
    port_delay();
    setup_port_hooks.out_byte(0xff, 0xa1);
    port_delay();
    // Leaves only IRQ 2, the cascade, unmasked.
    setup_port_hooks.out_byte(0xfb, 0x21);
    port_delay();
    rm_lidt(0, 0);
    u32 base = (u32)rm_ds() * 16;
    // The table register takes a linear address, not a segment offset.
    rm_lgdt(sizeof setup_descriptor_table - 1, base + rm_ds_off(setup_descriptor_table));
    switch_to_32bit(setup_block.boot_header.pm_entry_addr, base + rm_ds_off(&setup_block));
}
