// The real-mode setup program: it runs from the BIOS boot loader's jump to
// the 32-bit entry, filling its own boot_info_block from BIOS services.
#pragma once

#include <stdarg.h>

#include "arch/types.h"
#include "decompressor/cpu_features.h"
#include "image/boot_format.h"

// ---------------------------------------------------------------------------
// BIOS calls

// The whole register state of one BIOS call, in the order the call thunk
// pops and pushes it.
struct bios_reg_block {
    union {
        u32 edi;
        u16 di;
    };
    union {
        u32 esi;
        u16 si;
    };
    union {
        u32 ebp;
        u16 bp;
    };
    u32 esp_slot;
    union {
        u32 ebx;
        u16 bx;
        struct {
            u8 bl, bh;
        };
    };
    union {
        u32 edx;
        u16 dx;
        struct {
            u8 dl, dh;
        };
    };
    union {
        u32 ecx;
        u16 cx;
        struct {
            u8 cl, ch;
        };
    };
    union {
        u32 eax;
        u16 ax;
        struct {
            u8 al, ah;
        };
    };
    u16 gs, fs, es, ds;
    u32 eflags;
} __attribute__((packed));
static_assert(sizeof(bios_reg_block) == 44);
static_assert(__builtin_offsetof(bios_reg_block, eax) == 28);
static_assert(__builtin_offsetof(bios_reg_block, gs) == 32);
static_assert(__builtin_offsetof(bios_reg_block, eflags) == 40);

inline constexpr u32 FLAG_CF = 0x0001;
inline constexpr u32 FLAG_ZF = 0x0040;

extern "C" void bios_call(u8 int_no, const bios_reg_block *in, bios_reg_block *out);
void bios_regs_init(bios_reg_block *r);

// ---------------------------------------------------------------------------
// Memory of the setup segment

// End of the program's memory (its zero-initialised data); the heap starts
// here. A symbol of the real-mode link.
u32 setup_mem_end();

struct setup_heap_state {
    u32 heap_ptr;
    u32 heap_end;
};
extern setup_heap_state setup_heap;

// Heap end rule of setup_main: with the loader's permission the smaller of
// heap_end_field + 0x200 and sp - 0x400, never below the heap start (a stack
// that low, or wrapped, leaves no room).
u32 setup_heap_end_for(u32 heap_start, u16 heap_end_field, u32 sp);
// Bytes left between the heap pointer and the heap end; 0 when none.
u32 setup_heap_room();

void setup_copy_bytes(void *dst, const void *src, u32 n);
void copy_in_from_segment(void *dst, u32 src_offset, u32 n);
void copy_out_to_segment(u32 dst_offset, const void *src, u32 n);
#ifdef BOOT_HOST
#include <string.h>
#else
extern "C" void *memcpy(void *dst, const void *src, size_t n);
extern "C" void *memset(void *dst, int c, size_t n);
#endif

// The setup program's block; its boot_header copy is the one it works on.
extern boot_info_block setup_block;

// ---------------------------------------------------------------------------
// Ports and console

struct port_hooks16 {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port);
};
extern port_hooks16 setup_port_hooks;
void setup_port_hooks_bind();
void port_delay();

extern u32 setup_serial_port;

void setup_put_char(int c);
extern "C" void setup_put_string(const char *s);
int setup_vformat(char *buf, const char *fmt, va_list va);
int setup_format(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int setup_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void setup_serial_from_options();
void setup_serial_program(u32 port, u32 baud);

// ---------------------------------------------------------------------------
// Command line and strings

// The command line lies above what a real-mode segment reaches.
bool setup_cmdline_unreachable(u32 cmdline);
int setup_cmdline_value(u32 cmdline, const char *option, char *buf, int bufsize);
int setup_cmdline_flag(u32 cmdline, const char *option);
// The flag counts when present, and also when the command line cannot be
// read at all (none, or above 1 MiB).
bool setup_flag_present(const char *option);

int str_compare(const char *a, const char *b);
int str_compare_n(const char *a, const char *b, size_t n);
size_t str_length_bounded(const char *s, size_t max);
u64 parse_unsigned(const char *s, const char **end, unsigned base);

// ---------------------------------------------------------------------------
// Processor, memory, disks, the way out

extern cpu_feature_record setup_cpu_feature_words;
extern u32 setup_vendor_words[3];
extern u8 setup_features_loaded;
extern u32 missing_feature_words[CPU_FEATURE_WORD_COUNT];
extern const u32 needed_feature_words[CPU_FEATURE_WORD_COUNT];

void setup_cpu_features_probe();
u32 missing_features_compute();
int cpu_requirements_check(int *level, int *req_level, u32 **missing);
int cpu_check_and_report();

void memory_map_collect();
// KiB of [*start, *end) (the output address and the init_bytes after it,
// where the 32-bit entry puts its page tables and the kernel is unpacked)
// that the E820 map does not list as usable; 0 also without a map.
u32 kernel_area_shortfall(u64 *start, u64 *end);
void keyboard_collect();
void e980_collect();
void disk_info_collect();

int a20_wrap_test(int rounds);
int kbc_wait_empty();
int a20_gate_open();
[[noreturn]] void leave_real_mode();

// ---------------------------------------------------------------------------
// Video

void video_select();

extern "C" [[noreturn]] void setup_main();
