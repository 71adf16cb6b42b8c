// Fuzz targets over outside input: tar archives, heatshrink streams (and, with the toolbox,
// gzip streams). Each runs one input to its end; a crash, a hang or a sanitizer report is the
// failure. They are shared by the short smoke runs of the test suite and the libFuzzer builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

void tar_reader(const uint8_t* data, size_t size);
// First byte: window and look-ahead sizes and the buffer sizes; the rest: the stream.
void heatshrink_decoder(const uint8_t* data, size_t size);
// A gzip stream read through the toolbox's decoder, in pieces, with a seek and a reset.
void gzip_stream(const uint8_t* data, size_t size);

} // namespace fuzz
