// What the rest of the stub asks of the mixed-mode thunk (mixed_mode.S).
#pragma once

#include "arch/types.h"

#ifdef BOOT_HOST
// The host's fake firmware never unloads the caller.
static inline void mixed_mode_prepare_exit() {}
#else
// Before Exit under 32-bit firmware: Exit returns to a halt loop in a page of
// its own, not into the image, which the firmware may already have unloaded
// (a loader that calls the IA32 entry directly has not started the image).
void mixed_mode_prepare_exit();
#endif
