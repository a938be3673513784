// The landing of an Exit that returns under 32-bit firmware.
#include "uefi_stub/mixed_mode.h"

#include "uefi_stub/firmware.h"

extern "C" u32 firmware_return_landing;

void mixed_mode_prepare_exit()
{
    u64 page = 0;
    // Without the page, Exit comes back through the thunk as before.
    if (efi_is_error(alloc_pages_below(EFI_PAGE_SIZE, &page, 0xffffffffull)))
        return;
    u8 *code = (u8 *)(uintptr_t)page;
    code[0] = 0xfa;  // cli
    code[1] = 0xf4;  // hlt
    code[2] = 0xeb;  // jmp back to the hlt
    code[3] = 0xfd;
    firmware_return_landing = (u32)page;
}
