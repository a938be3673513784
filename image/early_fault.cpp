// Page faults before the identity maps exist. On the 64-bit entry the head
// runs on the loader's page tables until identity_maps_init; before
// relocation the exception table only serves the VMM-communication
// exception, so a loader's map that misses what the early steps touch (the
// command line, and for a paging-depth switch the BIOS data area and low
// memory, see paging_switch.h) would end in a triple fault. The gate
// installed here turns that into a message; the relocated table replaces it.
#include "decompressor/console.h"
#include "decompressor/placement/early_idt.h"

extern "C" {
void head_early_fault();  // head_64.S: entry code of the gate
void head_catch_early_faults();
[[noreturn]] void head_early_fault_report(u64 address, u64 error_code, u64 ip);
}

// The serial port a message can still reach: the console is not set up yet.
inline constexpr int EARLY_FAULT_SERIAL_PORT = 0x3f8;
inline constexpr int EARLY_FAULT_SERIAL_BAUD = 115200;

void head_catch_early_faults() { idt_gate_install(VECTOR_PAGE_FAULT, head_early_fault); }

void head_early_fault_report(u64 address, u64 error_code, u64 ip)
{
    port_io_hooks_bind_plain();
    // The screen is not set up before decompressor_main: what these words
    // hold here is the loader's leftovers in the uncleared data.
    screen_cols = screen_lines = 0;
    serial_port_program(EARLY_FAULT_SERIAL_PORT, EARLY_FAULT_SERIAL_BAUD);
    console_write_string("\nPage fault at 0x");
    console_write_hex64(address);
    console_write_string(" (error code 0x");
    console_write_hex64(error_code);
    console_write_string(", ip 0x");
    console_write_hex64(ip);
    console_write_string(") before the identity maps exist.\n"
                         "A loader entering the 64-bit entry must identity-map the image, the "
                         "block, the command line, [output, output + init_bytes) and the first "
                         "1 MiB (the BIOS data area and the low memory of the paging switch, "
                         "writable and executable).");
    fatal_error("Memory not mapped by the loader");
}
