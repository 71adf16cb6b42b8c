#include "fuzz_targets.h"

#include <cstdlib>
#include <vector>

#include "heatshrink_util.h"
#include "tar_util.h"

namespace fuzz {

void tar_reader(const uint8_t* data, size_t size) {
    tartest::MemoryArchive a(std::vector<uint8_t>(data, data + size));
    std::vector<tartest::Entry> entries;
    int err = tartest::walk(&a.tar, entries);
    if (err == MTAR_ESUCCESS || a.backward_seeks != 0) {
        std::abort(); // a walk ends with an error code, and never goes back
    }
    for (const auto& e : entries) {
        if (e.data.size() != e.size || e.name.size() >= MTAR_NAME_MAX) {
            std::abort();
        }
    }
}

void heatshrink_decoder(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    uint8_t w = uint8_t(HEATSHRINK_MIN_WINDOW_BITS + (data[0] & 0x0F) % 12);
    uint8_t l = uint8_t(HEATSHRINK_MIN_LOOKAHEAD_BITS + (data[0] >> 4) % (w - 3));
    std::vector<uint8_t> in(data + 1, data + size);
    std::vector<uint8_t> whole;
    std::vector<uint8_t> pieces;
    constexpr size_t kLimit = 1 << 20;
    if (!hstest::decompress(in, w, l, whole, 4096, 4096, 512, kLimit) ||
        !hstest::decompress(in, w, l, pieces, 7, 3, 5, kLimit)) {
        std::abort();
    }
    // The same bytes however the input is sunk and the output polled.
    size_t n = std::min(whole.size(), pieces.size());
    if (!std::equal(whole.begin(), whole.begin() + std::ptrdiff_t(n), pieces.begin())) {
        std::abort();
    }
    // What came out goes back in and out again unchanged.
    if (whole.size() < kLimit) {
        std::vector<uint8_t> again;
        if (!hstest::decompress(hstest::compress(whole, w, l), w, l, again) || again != whole) {
            std::abort();
        }
    }
}

} // namespace fuzz

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FUZZ_ENTRY(data, size);
    return 0;
}
#endif
