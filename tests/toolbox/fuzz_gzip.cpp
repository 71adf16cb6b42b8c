// The gzip stream target needs the toolbox (and its host fakes), so it lives apart from the
// library-only targets.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_targets.h"
#include "toolbox/compress.h"

namespace fuzz {

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

ssize_t read_input(void* context, uint8_t* buffer, size_t size) {
    auto* in = static_cast<Input*>(context);
    size_t n = std::min(size, in->size - in->pos);
    std::memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return ssize_t(n);
}

// Everything the stream gives, up to a limit; false when a read reports an error.
bool drain(CompressStreamDecoder* d, std::vector<uint8_t>& out, size_t piece) {
    std::vector<uint8_t> buf(piece);
    for (;;) {
        ssize_t n = compress_stream_decoder_read(d, buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (n == 0 || out.size() > (4u << 20)) {
            return true;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

} // namespace

void gzip_stream(const uint8_t* data, size_t size) {
    Input in{data, size};
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, read_input, &in);
    if (d == nullptr) {
        std::abort();
    }
    std::vector<uint8_t> first;
    bool ok = drain(d, first, 777);
    // After a failed read the position also counts what that read decoded and dropped.
    if (ok ? compress_stream_decoder_tell(d) != first.size()
           : compress_stream_decoder_tell(d) < first.size()) {
        std::abort();
    }
    // Again from the start: the same bytes and the same outcome. A damaged stream fails in
    // the read that meets the damage, which drops what that read had decoded, so a seek is
    // tried on sound streams only.
    in.pos = 0;
    if (!compress_stream_decoder_reset(d)) {
        std::abort();
    }
    size_t half = ok ? first.size() / 2 : 0;
    if (half > 0 && !compress_stream_decoder_seek(d, half)) {
        std::abort();
    }
    std::vector<uint8_t> second(first.begin(), first.begin() + std::ptrdiff_t(half));
    bool ok_again = drain(d, second, 777);
    if (ok != ok_again || second != first) {
        std::abort();
    }
    compress_stream_decoder_free(d);
}

} // namespace fuzz
