// The decompressor's small bump heap. Blocks are never freed one by one: the
// heap empties when the last live block is released. Readable from C (the
// zstd build check takes the heap's size from here).
#pragma once

#include "arch/types.h"

#define STUB_HEAP_BYTES 0x30000

#ifdef __cplusplus
extern "C" {
#endif

// The area, in the decompressor's uninitialised data.
extern u8 stub_heap[STUB_HEAP_BYTES];
// First byte of the heap; one past its last byte (0: unbounded); the next
// free byte (0: start at heap_start); blocks handed out and not released.
extern u8 *heap_start;
extern u8 *heap_end;
extern u8 *heap_cursor;
extern int heap_live_count;

// 8-byte aligned block of size bytes, or null (negative size, or the heap is
// exhausted; once refused, every allocation is refused until it empties).
void *heap_alloc(int size);
// One live block fewer; at zero the whole heap is free again.
void heap_release(void *ignored);

#ifdef __cplusplus
}
#endif
