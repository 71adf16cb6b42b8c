/*
 * Hands out a byte buffer as numbers of up to 32 bits; the buffer is not copied, so it must
 * outlive the queue.
 */
#include "toolbox/bit_queue.h"

#include "core/check.h"

extern "C" {

void bit_queue_init(BitQ* bq, const uint8_t* buffer, size_t size_bits) {
    mavo_check(bq != nullptr && buffer != nullptr);
    bq->buffer = buffer;
    bq->size_bits = size_bits;
    bq->size_bytes = (size_bits + 7) / 8;
    bq->byte_pos = 0;
    bq->bit_pos = 0;
    bq->bit_pos_total = 0;
}

uint32_t bit_queue_read(BitQ* bq, uint8_t width) {
    mavo_check(bq != nullptr);
    mavo_check(width <= 32);
    uint32_t value = 0;
    for (uint8_t i = 0; i < width && bq->bit_pos_total < bq->size_bits; ++i) {
        // The step to the next byte waits until another bit is wanted, so byte_pos stays on the
        // last byte after the last bit.
        if (bq->bit_pos == 8) {
            ++bq->byte_pos;
            bq->bit_pos = 0;
        }
        uint8_t bit = (bq->buffer[bq->byte_pos] >> (7 - bq->bit_pos)) & 1;
        value = value << 1 | bit;
        ++bq->bit_pos;
        ++bq->bit_pos_total;
    }
    return value;
}

bool bit_queue_end(const BitQ* bq) {
    mavo_check(bq != nullptr);
    return bq->bit_pos_total >= bq->size_bits;
}

} // extern "C"
