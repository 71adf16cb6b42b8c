// Reading a byte buffer bit by bit, most significant bit of each byte first.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const uint8_t* buffer;
    size_t size_bytes;
    size_t size_bits;
    size_t byte_pos;
    uint8_t bit_pos; // bits used of the current byte, 0-8
    size_t bit_pos_total;
} BitQ;

void bit_queue_init(BitQ* bq, const uint8_t* buffer, size_t size_bits);
// Up to 32 bits, the first bit read in the most significant place; fewer at the end of the
// buffer (the result then holds only the bits read).
uint32_t bit_queue_read(BitQ* bq, uint8_t width);
// All bits consumed.
bool bit_queue_end(const BitQ* bq);

#ifdef __cplusplus
}
#endif
