// A fake real-mode PC for the setup program's host tests: the first MiB
// (plus the high memory area) as a byte array, the segment registers, a
// scripted BIOS behind bios_call, and the A20 line. Ports and CPUID go
// through the processor fake of tests/fakes/arch_fake.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "image/setup/setup.h"
#include "tests/fakes/arch_fake.h"

struct bios_call_record {
    u8 int_no;
    bios_reg_block in;
};

// Thrown where the setup program would enter the 32-bit entry.
struct fake_pm_entered {
    u32 entry;
    u32 block_linear;
};

struct fake_rm_machine {
    std::vector<u8> mem = std::vector<u8>(0x110000);
    u16 ds = 0x1000, fs = 0, gs = 0;
    u32 sp = 0xa000;
    bool a20 = false;
    u32 cr0 = 0x10;
    u16 fpu_status = 0, fpu_control = 0x037f;
    u32 mem_end = 0x5a00;
    // The BIOS: called for every interrupt with the registers, which it
    // changes in place (they start as the caller passed them, carry set).
    std::function<void(u8 int_no, bios_reg_block &r)> bios;
    std::vector<bios_call_record> calls;
    std::string teletype;  // INT 10h AH=0Eh characters
    std::vector<u32> far_calls;
    bool interrupts_off = false;
    u16 idt_limit = 0xffff, gdt_limit = 0;
    u32 idt_base = 0xffffffff, gdt_base = 0;
    std::vector<void *> objects;  // program objects handed to the BIOS by offset
};

extern fake_rm_machine g_rm;

void fake_rm_reset();
// Memory at a real-mode address; offsets that name one of the program's own
// objects (see rm_ds_off) resolve to that object.
u8 *fake_rm_at(u16 seg, u32 off);
u8 *fake_rm_linear(u32 linear);
