// The decoder is a small state machine over a bit reader: each field (flag, literal, index,
// count) is taken whole or not at all, so a field split across two sinks waits for the rest.
#include "heatshrink_decoder.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum class State : uint8_t { Flag, Literal, Index, Count, Copy };

} // namespace

struct heatshrink_decoder {
    uint16_t input_capacity;
    uint16_t input_size;  // valid bytes in input
    uint16_t input_index; // next whole byte to take
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint8_t current_byte; // the byte being read bit by bit
    uint8_t bits_left;    // unread bits of current_byte
    State state;
    uint16_t copy_distance; // back-reference being copied
    uint16_t copy_left;
    uint16_t head; // where the next output byte goes in the window
    uint8_t* input;
    uint8_t* window; // the last 2^window_sz2 output bytes, circular
};

namespace {

size_t bits_available(const heatshrink_decoder* d) {
    return d->bits_left + 8u * size_t(d->input_size - d->input_index);
}

// The next `count` bits (at most 15), most significant first, or -1 when fewer are buffered.
int take_bits(heatshrink_decoder* d, uint8_t count) {
    if (bits_available(d) < count) {
        return -1;
    }
    int value = 0;
    for (uint8_t i = 0; i < count; ++i) {
        if (d->bits_left == 0) {
            d->current_byte = d->input[d->input_index++];
            d->bits_left = 8;
        }
        --d->bits_left;
        value = (value << 1) | ((d->current_byte >> d->bits_left) & 1);
    }
    if (d->input_index == d->input_size) {
        d->input_index = 0;
        d->input_size = 0;
    }
    return value;
}

void emit(heatshrink_decoder* d, uint8_t byte, uint8_t* out, size_t* produced) {
    out[(*produced)++] = byte;
    uint16_t mask = uint16_t((1u << d->window_sz2) - 1);
    d->window[d->head & mask] = byte;
    d->head = uint16_t((d->head + 1) & mask);
}

} // namespace

extern "C" {

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size,
                                             uint8_t expansion_buffer_sz2, uint8_t lookahead_sz2) {
    if (input_buffer_size < 2 || !HEATSHRINK_SIZES_VALID(expansion_buffer_sz2, lookahead_sz2)) {
        return nullptr;
    }
    auto* d = static_cast<heatshrink_decoder*>(calloc(1, sizeof(heatshrink_decoder)));
    if (d == nullptr) {
        return nullptr;
    }
    d->input_capacity = input_buffer_size;
    d->window_sz2 = expansion_buffer_sz2;
    d->lookahead_sz2 = lookahead_sz2;
    d->input = static_cast<uint8_t*>(malloc(input_buffer_size));
    d->window = static_cast<uint8_t*>(malloc(size_t(1) << expansion_buffer_sz2));
    if (d->input == nullptr || d->window == nullptr) {
        heatshrink_decoder_free(d);
        return nullptr;
    }
    heatshrink_decoder_reset(d);
    return d;
}

void heatshrink_decoder_free(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return;
    }
    free(hsd->input);
    free(hsd->window);
    free(hsd);
}

void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return;
    }
    hsd->input_size = 0;
    hsd->input_index = 0;
    hsd->bits_left = 0;
    hsd->state = State::Flag;
    hsd->copy_distance = 0;
    hsd->copy_left = 0;
    hsd->head = 0;
    memset(hsd->window, 0, size_t(1) << hsd->window_sz2);
}

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size,
                                     size_t* input_size) {
    if (hsd == nullptr || in_buf == nullptr || input_size == nullptr) {
        return HSDR_SINK_ERROR_NULL;
    }
    if (hsd->input_index > 0) { // keep the unread bytes at the front
        hsd->input_size = uint16_t(hsd->input_size - hsd->input_index);
        memmove(hsd->input, hsd->input + hsd->input_index, hsd->input_size);
        hsd->input_index = 0;
    }
    size_t room = size_t(hsd->input_capacity - hsd->input_size);
    if (room == 0) {
        *input_size = 0;
        return HSDR_SINK_FULL;
    }
    size_t n = size < room ? size : room;
    memcpy(hsd->input + hsd->input_size, in_buf, n);
    hsd->input_size = uint16_t(hsd->input_size + n);
    *input_size = n;
    return HSDR_SINK_OK;
}

HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size) {
    if (hsd == nullptr || out_buf == nullptr || output_size == nullptr) {
        return HSDR_POLL_ERROR_NULL;
    }
    *output_size = 0;
    uint16_t mask = uint16_t((1u << hsd->window_sz2) - 1);
    for (;;) {
        switch (hsd->state) {
        case State::Flag: {
            int bit = take_bits(hsd, 1);
            if (bit < 0) {
                return HSDR_POLL_EMPTY;
            }
            hsd->state = bit != 0 ? State::Literal : State::Index;
            break;
        }
        case State::Literal: {
            if (*output_size == out_buf_size) {
                return HSDR_POLL_MORE;
            }
            int byte = take_bits(hsd, 8);
            if (byte < 0) {
                return HSDR_POLL_EMPTY;
            }
            emit(hsd, uint8_t(byte), out_buf, output_size);
            hsd->state = State::Flag;
            break;
        }
        case State::Index: {
            int index = take_bits(hsd, hsd->window_sz2);
            if (index < 0) {
                return HSDR_POLL_EMPTY;
            }
            hsd->copy_distance = uint16_t(index + 1);
            hsd->state = State::Count;
            break;
        }
        case State::Count: {
            int count = take_bits(hsd, hsd->lookahead_sz2);
            if (count < 0) {
                return HSDR_POLL_EMPTY;
            }
            hsd->copy_left = uint16_t(count + 1);
            hsd->state = State::Copy;
            break;
        }
        case State::Copy:
            // A distance beyond what was produced reads the window's initial zeros.
            while (hsd->copy_left > 0) {
                if (*output_size == out_buf_size) {
                    return HSDR_POLL_MORE;
                }
                uint8_t byte = hsd->window[(hsd->head - hsd->copy_distance) & mask];
                emit(hsd, byte, out_buf, output_size);
                --hsd->copy_left;
            }
            hsd->state = State::Flag;
            break;
        default:
            return HSDR_POLL_ERROR_UNKNOWN;
        }
    }
}

HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return HSDR_FINISH_ERROR_NULL;
    }
    // Bits left over in the last byte are padding; a field that cannot complete is the end.
    if (hsd->state == State::Copy && hsd->copy_left > 0) {
        return HSDR_FINISH_MORE;
    }
    size_t need = hsd->state == State::Literal ? 8
                  : hsd->state == State::Index ? hsd->window_sz2
                  : hsd->state == State::Count ? hsd->lookahead_sz2
                                               : 1;
    return bits_available(hsd) >= need ? HSDR_FINISH_MORE : HSDR_FINISH_DONE;
}

} // extern "C"
