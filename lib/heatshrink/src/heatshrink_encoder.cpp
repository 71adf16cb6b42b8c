// The encoder keeps every byte sunk (it serves host tools, where memory is plentiful) and finds
// matches through hash chains over two-byte prefixes. A position is encoded only once a whole
// look-ahead is buffered (or at finish), so the output does not depend on how input is split.
#include "heatshrink_encoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

namespace {

// Marks the end of a hash chain. The sink keeps the input at most kNone - 1 bytes long, so no real
// position can equal it.
constexpr uint32_t kNone = UINT32_MAX; // positions are 32-bit: inputs below 4 GiB
// Bounds the work on repetitive input, where one two-byte prefix can have a very long chain. A
// longer match further back than this many candidates is not found; the output is then larger but
// still decodes.
constexpr int kChainSteps = 512;       // candidates tried per position

} // namespace

struct heatshrink_encoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    bool finishing = false;
    std::vector<uint8_t> input;
    size_t position = 0; // next byte to encode
    // Equals chain_prev.size(), because hash_up_to appends one entry per position. That lets
    // chain_prev be indexed by position.
    size_t hashed = 0;   // positions entered in the chains
    // Newest hashed position for each two-byte key, one slot per uint16_t value. The zeros set
    // here would all mean position 0, so reset() must fill in kNone before the first search.
    std::array<uint32_t, 65536> chain_head{};
    std::vector<uint32_t> chain_prev;
    std::vector<uint8_t> output; // finished bytes not yet polled
    size_t output_read = 0;
    uint8_t bit_byte = 0;
    uint8_t bit_count = 0; // bits in bit_byte

    void reset() {
        finishing = false;
        input.clear();
        position = 0;
        hashed = 0;
        chain_head.fill(kNone);
        chain_prev.clear();
        output.clear();
        output_read = 0;
        bit_byte = 0;
        bit_count = 0;
    }

    size_t window() const { return size_t(1) << window_sz2; }
    size_t lookahead() const { return size_t(1) << lookahead_sz2; }

    // Appends the low `count` bits of value, highest first, carrying an unfinished byte over to
    // the next call. From an empty bit_byte, put_bits(0x141, 9) outputs 0xA0 and leaves a single 1
    // bit waiting.
    void put_bits(uint32_t value, uint8_t count) {
        while (count-- > 0) {
            bit_byte = uint8_t(bit_byte << 1 | ((value >> count) & 1));
            if (++bit_count == 8) {
                output.push_back(bit_byte);
                bit_byte = 0;
                bit_count = 0;
            }
        }
    }

    uint16_t key(size_t at) const { return uint16_t(input[at] << 8 | input[at + 1]); }

    // Enters the positions below `end` that have a following byte to form a key. Positions skipped
    // by a back-reference are caught up on the next call.
    void hash_up_to(size_t end) {
        for (; hashed < end && hashed + 1 < input.size(); ++hashed) {
            chain_prev.push_back(chain_head[key(hashed)]);
            chain_head[key(hashed)] = uint32_t(hashed);
        }
    }

    // Longest earlier match within the window: {distance, length}.
    std::pair<size_t, size_t> longest_match() {
        // Less than a full look-ahead remains only when finishing. With one byte left there is no
        // second byte for key() to read, so the search is skipped.
        size_t limit = std::min(lookahead(), input.size() - position);
        if (limit < 2) {
            return {0, 0};
        }
        // Stops short of the current position, so every candidate is earlier and the distance is
        // at least 1.
        hash_up_to(position);
        size_t best_length = 0;
        size_t best_distance = 0;
        uint32_t candidate = chain_head[key(position)];
        for (int step = 0; step < kChainSteps && candidate != kNone; ++step) {
            size_t distance = position - candidate;
            // Chains run from newest to oldest, so all further candidates are out of the window
            // too.
            if (distance > window()) {
                break;
            }
            size_t length = 0;
            // The match may run past `position` into the bytes being encoded: a run of one
            // repeated byte matches at distance 1. The decoder copies byte by byte, so it
            // reproduces such overlaps.
            while (length < limit && input[candidate + length] == input[position + length]) {
                ++length;
            }
            // Strictly longer, so among equal lengths the nearest match is kept.
            if (length > best_length) {
                best_length = length;
                best_distance = distance;
                if (length == limit) {
                    break;
                }
            }
            candidate = chain_prev[candidate];
        }
        return {best_distance, best_length};
    }

    // Encodes what can be encoded now.
    void encode() {
        size_t cost = 1 + window_sz2 + lookahead_sz2; // bits of a back-reference
        while (position < input.size() && (finishing || input.size() - position >= lookahead())) {
            auto [distance, length] = longest_match();
            // A literal takes 9 bits. With sizes 8 and 4 a back-reference costs 13, so two matched
            // bytes (18 bits) already pay; length 0, meaning no match, always falls through to the
            // literal.
            if (length * 9 > cost) {
                put_bits(0, 1);
                put_bits(uint32_t(distance - 1), window_sz2);
                put_bits(uint32_t(length - 1), lookahead_sz2);
                position += length;
            } else {
                // 0x100 puts the literal's 1 flag just above its eight bits, so one call writes
                // both.
                put_bits(0x100 | input[position], 9);
                ++position;
            }
        }
        // At most 7 padding bits are added, and the smallest back-reference takes 8 (1 + 4 + 3),
        // so the decoder cannot mistake padding for one. Afterwards bit_count is 0, so later calls
        // from poll or finish add nothing.
        if (finishing && position == input.size() && bit_count > 0) {
            put_bits(0, uint8_t(8 - bit_count));
        }
    }
};

extern "C" {

heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if (!HEATSHRINK_SIZES_VALID(window_sz2, lookahead_sz2)) {
        return nullptr;
    }
    auto* e = new (std::nothrow) heatshrink_encoder;
    if (e == nullptr) {
        return nullptr;
    }
    e->window_sz2 = window_sz2;
    e->lookahead_sz2 = lookahead_sz2;
    e->reset();
    return e;
}

void heatshrink_encoder_free(heatshrink_encoder* hse) {
    delete hse;
}

void heatshrink_encoder_reset(heatshrink_encoder* hse) {
    if (hse != nullptr) {
        hse->reset();
    }
}

HSE_sink_res heatshrink_encoder_sink(heatshrink_encoder* hse, const uint8_t* in_buf, size_t size,
                                     size_t* input_size) {
    if (hse == nullptr || in_buf == nullptr || input_size == nullptr) {
        return HSER_SINK_ERROR_NULL;
    }
    // Once finishing is set the tail may already be encoded and padded, so more input is refused
    // until a reset.
    if (hse->finishing) {
        return HSER_SINK_ERROR_MISUSE;
    }
    size_t room = size_t(kNone - 1) - hse->input.size();
    size_t n = size < room ? size : room;
    hse->input.insert(hse->input.end(), in_buf, in_buf + n);
    *input_size = n;
    return HSER_SINK_OK;
}

HSE_poll_res heatshrink_encoder_poll(heatshrink_encoder* hse, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size) {
    if (hse == nullptr || out_buf == nullptr || output_size == nullptr) {
        return HSER_POLL_ERROR_NULL;
    }
    // With no room nothing could be moved, and a caller looping on HSER_POLL_MORE would never end.
    if (out_buf_size == 0) {
        return HSER_POLL_ERROR_MISUSE;
    }
    // Sinking only stores bytes; the matching work happens here and in finish.
    hse->encode();
    size_t pending = hse->output.size() - hse->output_read;
    size_t n = std::min(pending, out_buf_size);
    std::copy_n(hse->output.begin() + std::ptrdiff_t(hse->output_read), n, out_buf);
    hse->output_read += n;
    *output_size = n;
    if (hse->output_read == hse->output.size()) {
        hse->output.clear();
        hse->output_read = 0;
        return HSER_POLL_EMPTY;
    }
    return HSER_POLL_MORE;
}

HSE_finish_res heatshrink_encoder_finish(heatshrink_encoder* hse) {
    if (hse == nullptr) {
        return HSER_FINISH_ERROR_NULL;
    }
    // Lets encode() take the tail shorter than a look-ahead. Calling finish again after polling is
    // harmless and returns HSER_FINISH_DONE once the output is drained.
    hse->finishing = true;
    hse->encode();
    return hse->output.size() > hse->output_read ? HSER_FINISH_MORE : HSER_FINISH_DONE;
}

} // extern "C"
