#include "decompressor/heap.h"

alignas(8) u8 stub_heap[STUB_HEAP_BYTES];
u8 *heap_start;
u8 *heap_end;
u8 *heap_cursor;
int heap_live_count;

void *heap_alloc(int size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = (uintptr_t)(heap_cursor ? heap_cursor : heap_start);
    p = (p + 7) & ~(uintptr_t)7;
    // The cursor moves even when the block is refused: a refused heap stays
    // refused until it is emptied.
    heap_cursor = (u8 *)(p + (uintptr_t)size);
    if (heap_end && (uintptr_t)heap_cursor >= (uintptr_t)heap_end)
        return nullptr;
    heap_live_count++;
    return (void *)p;
}

void heap_release(void *)
{
    // A release with nothing live would drive the count negative, and the
    // heap would later be emptied under a live block.
    if (heap_live_count <= 0)
        return;
    if (--heap_live_count == 0)
        heap_cursor = heap_start;
}
