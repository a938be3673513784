// Enters an exception entry stub for real, the way the processor delivers an
// exception: a frame of ss, rsp, rflags, cs, rip (and the error code unless it
// is NO_ERROR_CODE) on a 16-byte aligned stack, the general registers loaded
// from in[] (rax, rbx, rcx, rdx, rsi, rdi, rbp, r8-r15). The stub's IRETQ
// comes back here; the registers it resumed with are stored into out[0..14]
// and the resumed stack pointer into out[15].
//
// With at_cpuid the frame names a CPUID as the faulting instruction, for a
// #VC handler that must answer it and step over it: were it executed, the
// processor's own values would come back instead.
#pragma once

#include "arch/types.h"

inline constexpr u64 NO_ERROR_CODE = ~0ull;

extern "C" void enter_through_stub(void (*stub)(), u64 error_code, const u64 *in, u64 *out,
                                   bool at_cpuid = false);
