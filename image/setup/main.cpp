// setup_main: the order in which the setup program fills its block, and
// the segment's memory rules.
#include "arch/realmode.h"
#include "image/setup/setup.h"

boot_info_block setup_block;
setup_heap_state setup_heap;

u32 setup_heap_end_for(u32 heap_start, u16 heap_end_field, u32 sp)
{
    u32 end = (u32)heap_end_field + 0x200;
    // A stack pointer below 0x400 leaves no room for the stack's reserve:
    // the heap stays empty instead of wrapping around the segment.
    u32 stack_limit = sp >= 0x400 ? sp - 0x400 : 0;
    if (stack_limit < end)
        end = stack_limit;
    if (end < heap_start)
        end = heap_start;
    return end;
}

u32 setup_heap_room()
{
    return setup_heap.heap_end > setup_heap.heap_ptr ? setup_heap.heap_end - setup_heap.heap_ptr : 0;
}

void setup_copy_bytes(void *dst, const void *src, u32 n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        u32 v;
        __builtin_memcpy(&v, s, 4);
        __builtin_memcpy(d, &v, 4);
    }
    while (n--)
        *d++ = *s++;
}

void copy_in_from_segment(void *dst, u32 src_offset, u32 n)
{
    u8 *d = (u8 *)dst;
    for (; n >= 4; n -= 4, src_offset += 4, d += 4) {
        u32 v = rm_rdfs32(src_offset);
        setup_copy_bytes(d, &v, 4);
    }
    while (n--)
        *d++ = rm_rdfs8(src_offset++);
}

void copy_out_to_segment(u32 dst_offset, const void *src, u32 n)
{
    const u8 *s = (const u8 *)src;
    for (; n >= 2; n -= 2, dst_offset += 2, s += 2)
        rm_wrfs16(dst_offset, (u16)(s[0] | s[1] << 8));
    if (n)
        rm_wrfs16(dst_offset, (u16)(s[0] | (rm_rdfs16(dst_offset) & 0xff00)));
}

#ifndef BOOT_HOST
// The compiler may call these for structure copies; the program has no
// library to take them from.
extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    setup_copy_bytes(dst, src, n);
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
    u8 *d = (u8 *)dst;
    while (n--)
        *d++ = (u8)c;
    return dst;
}
#endif

// The loader's header as it stands in our segment.
static const boot_header *segment_header() { return (const boot_header *)rm_ds_ptr(BOOT_HEADER_OFFSET); }

// A loader from before the header had cmdline_addr put the offset of the
// command line at 0x22 of the first sector, marked by 0xA33F at 0x20.
static void old_cmdline_protocol()
{
    boot_header &h = setup_block.boot_header;
    if (h.cmdline_addr != 0 || *(const u16 *)rm_ds_ptr(0x20) != 0xa33f)
        return;
    u32 off = *(const u16 *)rm_ds_ptr(0x22);
    u32 seg = off < h.setup_move_bytes ? rm_ds() : 0x9000;
    h.cmdline_addr = seg * 16 + off;
}

extern "C" void setup_main()
{
    setup_port_hooks_bind();
    setup_copy_bytes(&setup_block.boot_header, segment_header(), sizeof(boot_header));
    old_cmdline_protocol();
    setup_serial_from_options();

    boot_header &h = setup_block.boot_header;
    if (setup_cmdline_unreachable(h.cmdline_addr) || setup_cmdline_flag(h.cmdline_addr, "debug"))
        setup_put_string("early console in setup code\n");

    setup_heap.heap_ptr = setup_mem_end();
    setup_heap.heap_end = setup_mem_end();
    if (h.load_mode_flags & LMF_HEAP_OK)
        setup_heap.heap_end = setup_heap_end_for(setup_mem_end(), h.setup_heap_end, rm_sp());
    else
        setup_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");

    if (cpu_check_and_report() != 0) {
        setup_put_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        rm_halt_forever();
    }

    // Tell the BIOS the processor will run in long mode.
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0xec00;
    r.bx = 2;
    bios_call(0x15, &r, nullptr);

    memory_map_collect();
    // Short of RAM there, the protected-mode head would fault into a reset
    // before any console is up.
    u64 need_start, need_end;
    if (u32 missing = kernel_area_shortfall(&need_start, &need_end)) {
        setup_print("Not enough memory to boot: the kernel needs RAM at 0x%x-0x%x, %u KiB of it missing.\n",
                    (u32)need_start, (u32)(need_end - 1), missing);
        rm_halt_forever();
    }
    keyboard_collect();
    if (setup_cpu_feature_words.cpu_level > 5)
        e980_collect();
    disk_info_collect();
    video_select();
    leave_real_mode();
}
