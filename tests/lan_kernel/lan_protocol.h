// The frames the lan test kernel exchanges with its peer outside the guest
// (tests/qemu/lancore/lan_exchange.py speaks the same).
//
// Control frames (EtherType 0x88b5): "LANT", op, then the op's arguments,
// numbers big-endian. Data frames (EtherType 0x88b6): seed (4), index (4),
// original length (2), then pattern bytes; a frame is fully given by its
// addresses, seed, index and length.
#pragma once

#include "arch/types.h"

inline constexpr u16 LAN_CONTROL_TYPE = 0x88b5;
inline constexpr u16 LAN_DATA_TYPE = 0x88b6;
inline constexpr unsigned LAN_DATA_HEADER = 14 + 10;

enum lan_op : u8 {
    LAN_HELLO = 1,   // guest -> peer; peer answers LAN_HELLO (its address is the source)
    LAN_SEND = 2,    // guest -> peer: count (2), length (2), destination (1), seed (4)
                     // [, length of the first frame (2), when not 0]
    LAN_END = 3,     // peer -> guest after a LAN_SEND batch: seed (4)
    LAN_REPORT = 4,  // guest -> peer: seed (4), count (2); peer answers LAN_REPORT:
                     // seed (4), frames seen (2), frames exact (2)
};

// Where the peer sends a LAN_SEND batch.
enum lan_dest : u8 {
    LAN_TO_GUEST = 0,
    LAN_TO_BROADCAST = 1,
    LAN_TO_GROUP_A = 2,  // 01:00:5e:00:00:01
    LAN_TO_GROUP_B = 3,  // 01:00:5e:00:00:03, another hash bucket
    LAN_TO_OTHER = 4,    // 02:00:00:00:00:99, not the guest
};

inline constexpr u8 LAN_GROUP_A[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
inline constexpr u8 LAN_GROUP_B[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x03};
inline constexpr u8 LAN_OTHER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

inline u8 lan_pattern_byte(u32 seed, u32 index, u32 k)
{
    return u8(seed * 31 + index * 7 + k * 13 + (k >> 8));
}
