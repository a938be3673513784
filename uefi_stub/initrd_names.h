// Finding the file names that the "initrd=" words of the load options give:
// the scan of the UTF-16 option text, without any firmware call.
#pragma once

#include "arch/types.h"

inline constexpr u32 INITRD_NAME_UNITS = 256;  // a name of up to 255 units and its 0

// From *pos (in units) on, finds the next option word (word_units units,
// "initrd=" for the initrd) followed by at least one unit, skips the '/' and '\' that lead the name, copies the name (up to a
// NUL, line feed or space, the end of the text or 255 units) into name with
// a terminating 0 and moves *pos past the word, the name and the separator
// that ended it. False when no further word exists.
bool initrd_option_next_name(const u16 *text, u32 units, const u16 *word, u32 word_units, u32 *pos,
                             u16 name[INITRD_NAME_UNITS]);

// Copies the path text of a file-path node (bytes after its 4-byte header)
// into name, cut so that it stays terminated inside the buffer.
void initrd_name_from_path_node(const void *node, u16 name[INITRD_NAME_UNITS]);

// Turns every '/' of a terminated name into '\'.
void initrd_name_to_backslashes(u16 *name);
