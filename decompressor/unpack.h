// Unpacking the kernel proper: decompress the payload into the output area,
// place the ELF image's LOAD segments, apply the relocation lists, and
// report failures through the caller's callback.
//
// The payload and its build constants come from the payload builder
// (tools/payload/build_payload.py, CMake function boot_payload in
// tools/payload.cmake). For the image, the OBJECT library img_payload (alias
// payload_default; the kernel named by the cache variable KERNEL, else the
// sample kernel) defines, from its generated payload.S:
//   compressed_payload      the payload bytes (section .payload, 4-byte aligned)
//   compressed_payload_end  one past its last byte
//   payload_length_word, unpacked_length_word, kernel_mem_bytes,
//   kernel_reloc_bound, kernel_text_bytes, kernel_inittext_offset,
//   kernel_inittext_bytes   u32 words in .rodata.payload_constants
// and the same values as macros in the generated payload.h (PAYLOAD_*), which
// the image build uses for its header fields (payload_bytes, init_bytes).
//
// Payload formats (all little-endian):
//   compressed_payload: one zstd frame (content checksum, no content size,
//     window at most 2^27) followed by the u32 length of its content.
//   unpacked_image: an ELF64 x86-64 executable whose LOAD segments are linked
//     at physical addresses from KERNEL_LINK_BASE (p_align a multiple of
//     2 MiB), followed directly by the reloc_table.
//   reloc_table: u32 0, the 64-bit field entries, u32 0, the 32-bit field
//     entries, up to the end of the image. An entry is the low 32 bits of the
//     link-time virtual address of a field; the field lies at
//     output + KERNEL_RELOC_BIAS + (s32)entry.
#pragma once

#include "arch/types.h"

// Physical link address of the kernel proper, and the base of e_entry.
inline constexpr u64 KERNEL_LINK_BASE = 0x1000000;
// Link-time virtual address of the kernel proper's first byte.
inline constexpr u64 KERNEL_VIRT_LINK_BASE = 0xffffffff81000000;
// Turns a sign-extended relocation entry into an offset from the output.
inline constexpr u64 KERNEL_RELOC_BIAS = 0x7f000000;
static_assert(KERNEL_VIRT_LINK_BASE + KERNEL_RELOC_BIAS == 0,
              "the bias undoes the kernel's virtual link base");

#ifdef BOOT_HOST
// Host tests install a payload of their own.
extern const u8 *compressed_payload;
extern u32 payload_length_word, unpacked_length_word, kernel_mem_bytes, kernel_reloc_bound, kernel_text_bytes,
    kernel_inittext_offset, kernel_inittext_bytes;
#else
extern "C" const u8 compressed_payload[];
extern "C" const u8 compressed_payload_end[];
extern "C" const u32 payload_length_word, unpacked_length_word, kernel_mem_bytes, kernel_reloc_bound,
    kernel_text_bytes, kernel_inittext_offset, kernel_inittext_bytes;
#endif

// Takes one message; may return (the UEFI stub's reporter) or not
// (fatal_error).
using unpack_error_fn = void (*)(const char *message);

// Builds the kernel proper at output and returns its entry point's offset
// from output (e_entry - KERNEL_LINK_BASE). virt_addr is the virtual offset
// at which it will run (KERNEL_LINK_BASE when not randomised); any other
// value applies the relocation lists. Every failure goes to on_error; -1 when
// that returns. Needs room at output for max(unpacked_length_word,
// kernel_mem_bytes) bytes.
long unpack_kernel_image(u8 *output, u64 virt_addr, unpack_error_fn on_error);

// The memory the kernel proper needs at its output on every road: the
// unpacked payload first, then the placed segments, so the larger of
// unpacked_length_word and kernel_mem_bytes, in whole 2 MiB units.
u64 decompress_needed_bytes();

// Reports a failed zstd result through on_error; -1 when that returns.
int report_zstd_error(size_t zstd_result, unpack_error_fn on_error);

// 1 when the processor has BMI1, BMI2 and LZCNT: zstd then takes its BMI2
// code paths (decompressor/zstd_deps.h). Probes on every call.
extern "C" int unpack_cpu_has_bmi2();
