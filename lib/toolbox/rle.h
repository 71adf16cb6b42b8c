// Run-length decoding in blocks of bytes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs of a control byte c and n = c & 0x7F blocks of blk_size bytes: with c & 0x80, n
// literal blocks follow; otherwise one block follows, repeated n times. False when a run would
// pass dest_len or a block would reach past src_len; *result_len is the bytes written.
bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
                    size_t blk_size, size_t* result_len);

#ifdef __cplusplus
}
#endif
