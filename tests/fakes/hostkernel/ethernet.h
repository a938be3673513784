// The Ethernet services both host-kernel layers give the modules alike: the
// hosted one here and the lan test kernel's bare-metal one.
#pragma once

#include "drivers/net/hostkernel.h"

// A unicast address that is not all zeroes.
bool valid_ether_addr(const u8 *a);
