/* Build check: the decompression context that unpack_kernel_image places in
 * the stub heap must fit there, with room for the heap's 8-byte alignment.
 * The size is zstd's own (ZSTD_estimateDCtxSize returns sizeof(ZSTD_DCtx)). */
#include "decompress/zstd_decompress_internal.h"
#include "decompressor/heap.h"

_Static_assert(sizeof(ZSTD_DCtx) + 8 < STUB_HEAP_BYTES,
               "the stub heap cannot hold zstd's decompression context");
