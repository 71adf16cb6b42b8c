// Whole-buffer helpers over the heatshrink streaming API, for tests, fuzz targets and benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "heatshrink_decoder.h"
#include "heatshrink_encoder.h"

namespace hstest {

// Compresses or decompresses a whole vector by looping over the streaming calls: sink a piece,
// poll until nothing is pending, and after the last piece call finish and poll until it stops
// answering MORE. The chunk sizes change only how the data is cut up, so tests can vary them and
// compare results.
inline std::vector<uint8_t> compress(const std::vector<uint8_t>& in, uint8_t w, uint8_t l,
                                     size_t chunk = 4096) {
    heatshrink_encoder* e = heatshrink_encoder_alloc(w, l);
    std::vector<uint8_t> out;
    uint8_t buf[512];
    size_t at = 0;
    auto drain = [&] {
        HSE_poll_res r;
        do {
            size_t n = 0;
            r = heatshrink_encoder_poll(e, buf, sizeof buf, &n);
            out.insert(out.end(), buf, buf + n);
        } while (r == HSER_POLL_MORE);
    };
    while (at < in.size()) {
        size_t n = 0;
        size_t piece = std::min(chunk, in.size() - at);
        heatshrink_encoder_sink(e, in.data() + at, piece, &n);
        // sink may take less than it was offered, so only n counts as consumed; the drain then
        // makes room for the rest.
        at += n;
        drain();
    }
    while (heatshrink_encoder_finish(e) == HSER_FINISH_MORE) {
        drain();
    }
    heatshrink_encoder_free(e);
    return out;
}

// Decodes `in` sinking at most `sink_chunk` bytes and polling at most `poll_chunk` at a time;
// stops early once `limit` bytes are out. False when the decoder reports an error.
inline bool decompress(const std::vector<uint8_t>& in, uint8_t w, uint8_t l,
                       std::vector<uint8_t>& out, size_t sink_chunk = 4096,
                       size_t poll_chunk = 4096, uint16_t input_buffer = 256,
                       size_t limit = SIZE_MAX) {
    heatshrink_decoder* d = heatshrink_decoder_alloc(input_buffer, w, l);
    if (d == nullptr) {
        return false;
    }
    std::vector<uint8_t> buf(poll_chunk);
    size_t at = 0;
    bool ok = true;
    auto drain = [&] {
        HSD_poll_res r;
        do {
            size_t n = 0;
            r = heatshrink_decoder_poll(d, buf.data(), buf.size(), &n);
            // Output is appended, so bytes already in out stay and count towards limit.
            out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
            if (r < 0) {
                ok = false;
            }
        } while (r == HSDR_POLL_MORE && ok && out.size() < limit);
    };
    // The limit is checked between polls, so out can overshoot by up to poll_chunk - 1 bytes: with
    // limit 10 and full polls of 7 it ends at 14.
    while (at < in.size() && ok && out.size() < limit) {
        size_t n = 0;
        size_t piece = std::min(sink_chunk, in.size() - at);
        if (heatshrink_decoder_sink(d, in.data() + at, piece, &n) < 0) {
            ok = false;
        }
        at += n;
        drain();
    }
    // Input may be used up while output is still pending; finish answers MORE until it has been
    // polled out.
    while (ok && out.size() < limit && heatshrink_decoder_finish(d) == HSDR_FINISH_MORE) {
        drain();
    }
    heatshrink_decoder_free(d);
    return ok;
}

} // namespace hstest
