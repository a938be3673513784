// The image's stand-in for the mixed-mode thunk. The thunk is assembly that
// switches to 32-bit protected mode for each call; it comes with the 32-bit
// firmware work, together with the IA32 entry and the 32-bit handover. Until
// then every entry of the image is a 64-bit one, firmware_is_64bit stays 1
// and nothing reaches this; should something, the call fails cleanly with
// EFI_UNSUPPORTED in its 32-bit form instead of jumping anywhere.
#include "uefi_stub/firmware.h"

u32 call_32bit_firmware(u32, u32, u32, u32, u32, u32, u32, u32, u32)
{
    return EFI_ERROR_BIT_32 | 3;
}
