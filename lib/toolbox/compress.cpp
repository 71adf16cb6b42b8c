/*
 * Decompresses heatshrink and gzip data on demand, pulling compressed bytes through the caller's
 * read callback into a buffer the decoder owns. The public functions check their arguments and
 * dispatch through the table of operations set at allocation. Both decoders only go forwards: a
 * seek decodes and discards the bytes in between, and a position behind the current one needs a
 * reset first. A reset restarts the decoder but does not touch the source, so the caller must also
 * return the source to its start.
 */
#include "toolbox/compress.h"

#include <string.h>
#include <zlib.h>

#include "core/check.h"
#include "core/heap.h"
#include "core/log.h"
#include "heatshrink_decoder.h"

#define TAG "Compress"

namespace {

constexpr size_t kGzipBufferSize = 8192;
constexpr size_t kGzipSeekStep = 1024;
// The sum of zlib's 15 window bits and 16, which selects the gzip wrapper; data in a plain zlib
// wrapper make inflate fail.
constexpr int kGzipWindowBits = 31; // a gzip wrapper and a 32 KiB window

} // namespace

struct CompressStreamDecoderOps {
    // Releases only what the decompression library holds; compress_stream_decoder_free releases
    // the buffer and the object itself.
    void (*free)(CompressStreamDecoder* decoder);
    ssize_t (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    CompressIoCallback read_cb;
    void* read_context;
    size_t decode_buffer_size;
    size_t decode_buffer_position; // bytes held
    uint8_t* decode_buffer;        // compressed input not yet given to the decompressor
};

namespace {

// Heatshrink ------------------------------------------------------------------------------

struct HeatshrinkDecoder {
    // Must stay the first member: heatshrink() casts the base pointer back to the whole object,
    // and the object is freed through that same address.
    CompressStreamDecoder base;
    heatshrink_decoder* decoder;
    size_t stream_position;
    bool source_delivered; // the last read of the source gave bytes (or none was made yet)
};

HeatshrinkDecoder* heatshrink(CompressStreamDecoder* d) {
    return reinterpret_cast<HeatshrinkDecoder*>(d);
}

// Hands the buffered input to the decompressor, keeping what it does not take at the front.
bool heatshrink_sink_buffered(HeatshrinkDecoder* h) {
    CompressStreamDecoder* d = &h->base;
    size_t taken = 0;
    while (taken < d->decode_buffer_position) {
        size_t n = 0;
        HSD_sink_res r = heatshrink_decoder_sink(h->decoder, d->decode_buffer + taken,
                                                 d->decode_buffer_position - taken, &n);
        if (r < 0) {
            return false;
        }
        // A full decompressor is not an error: the rest of the input waits in decode_buffer until
        // polling has made room.
        if (r == HSDR_SINK_FULL || n == 0) {
            break;
        }
        taken += n;
    }
    d->decode_buffer_position -= taken;
    // The ranges can overlap, hence memmove. With 10 bytes held and 6 taken, 4 move to the front
    // and the next read of the source appends at offset 4.
    memmove(d->decode_buffer, d->decode_buffer + taken, d->decode_buffer_position);
    return true;
}

// Returns exactly size or -1, and stream_position moves only in the first case. Each round polls
// for output, tops up the input buffer and then sinks it, so the decompressor has been drained
// before it is given more.
ssize_t heatshrink_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    HeatshrinkDecoder* h = heatshrink(d);
    size_t produced = 0;
    for (;;) {
        while (produced < size) {
            size_t n = 0;
            HSD_poll_res r =
                heatshrink_decoder_poll(h->decoder, out + produced, size - produced, &n);
            if (r < 0) {
                return -1;
            }
            produced += n;
            if (r != HSDR_POLL_MORE) {
                break;
            }
        }
        if (produced == size) {
            h->stream_position += size;
            return ssize_t(size);
        }
        // The decompressor wants input.
        if (h->source_delivered && d->decode_buffer_position < d->decode_buffer_size) {
            ssize_t got = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                     d->decode_buffer_size - d->decode_buffer_position);
            if (got < 0) {
                return -1;
            }
            h->source_delivered = got > 0;
            d->decode_buffer_position += size_t(got);
        }
        if (d->decode_buffer_position == 0) {
            // Nothing will come: whatever the decompressor still holds is all there is.
            size_t before = produced;
            // heatshrink_decoder_finish only reports whether output is left, so a poll has to
            // fetch it. The loop stops at the first bytes gained, and the outer loop then checks
            // whether the request is complete.
            while (produced == before &&
                   heatshrink_decoder_finish(h->decoder) == HSDR_FINISH_MORE) {
                size_t n = 0;
                if (heatshrink_decoder_poll(h->decoder, out + produced, size - produced, &n) < 0) {
                    return -1;
                }
                produced += n;
            }
            // No input and no new output: without this exit the outer loop would never end.
            if (produced == before) {
                return -1;
            }
            continue;
        }
        if (!heatshrink_sink_buffered(h)) {
            return -1;
        }
    }
}

bool heatshrink_seek(CompressStreamDecoder* d, size_t position) {
    HeatshrinkDecoder* h = heatshrink(d);
    mavo_check(position >= h->stream_position);
    if (position == h->stream_position) {
        return true;
    }
    // The discarded output needs its own buffer, because decode_buffer may still hold compressed
    // input.
    auto* scratch = static_cast<uint8_t*>(pvPortMalloc(d->decode_buffer_size));
    bool ok = true;
    while (ok && h->stream_position < position) {
        size_t step = position - h->stream_position;
        if (step > d->decode_buffer_size) {
            step = d->decode_buffer_size;
        }
        ok = heatshrink_read(d, scratch, step) == ssize_t(step);
    }
    vPortFree(scratch);
    return ok;
}

size_t heatshrink_tell(CompressStreamDecoder* d) {
    return heatshrink(d)->stream_position;
}

bool heatshrink_reset(CompressStreamDecoder* d) {
    HeatshrinkDecoder* h = heatshrink(d);
    heatshrink_decoder_reset(h->decoder);
    h->stream_position = 0;
    h->source_delivered = true;
    d->decode_buffer_position = 0;
    return true;
}

void heatshrink_free(CompressStreamDecoder* d) {
    heatshrink_decoder_free(heatshrink(d)->decoder);
}

// The initialisers are positional, so their order must follow the members of
// CompressStreamDecoderOps.
constexpr CompressStreamDecoderOps kHeatshrinkOps = {
    heatshrink_free, heatshrink_read, heatshrink_seek, heatshrink_tell, heatshrink_reset,
};

// Gzip ------------------------------------------------------------------------------------

struct GzipDecoder {
    CompressStreamDecoder base;
    z_stream stream;
    bool is_eof; // the source has returned 0
};

GzipDecoder* gzip(CompressStreamDecoder* d) {
    return reinterpret_cast<GzipDecoder*>(d);
}

// zlib's memory comes from the runtime heap.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
    // The cast comes before the multiplication so that the product is computed in size_t and not
    // in uInt.
    return pvPortMalloc(size_t(items) * size);
}
void zlib_free(voidpf, voidpf address) {
    vPortFree(address);
}

bool gzip_start(GzipDecoder* g) {
    // Zeroing also sets avail_in to 0, so after a reset the input left from the previous run is
    // dropped.
    memset(&g->stream, 0, sizeof g->stream);
    g->stream.zalloc = zlib_alloc;
    g->stream.zfree = zlib_free;
    int r = inflateInit2(&g->stream, kGzipWindowBits);
    if (r != Z_OK) {
        mavo_log_print_format(MavoLogLevelError, TAG, "inflateInit2 returned %d", r);
        return false;
    }
    return true;
}

// May return fewer bytes than size: the end of the compressed data or of the source stops the
// loop, and the count so far is returned. next_in and avail_in stay in the z_stream between calls,
// so input left by one call serves the next.
ssize_t gzip_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    GzipDecoder* g = gzip(d);
    z_stream& s = g->stream;
    s.next_out = out;
    s.avail_out = uInt(size);
    while (s.avail_out > 0) {
        // The buffer is refilled only when used up, since next_in points into it and a new read
        // would overwrite input not yet decoded.
        if (s.avail_in == 0 && !g->is_eof) {
            ssize_t got = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
            if (got < 0) {
                mavo_log_print_format(MavoLogLevelError, TAG, "gz_read: read_cb failed with %ld",
                                      long(got));
                return -1;
            }
            if (got == 0) {
                g->is_eof = true;
            } else {
                s.next_in = d->decode_buffer;
                s.avail_in = uInt(got);
            }
        }
        int r = inflate(&s, Z_NO_FLUSH);
        // Z_BUF_ERROR means only that no progress was possible, as when the source has ended, so
        // it is not reported as a failure.
        if (r == Z_STREAM_END || r == Z_BUF_ERROR) {
            break;
        }
        if (r != Z_OK) {
            mavo_log_print_format(MavoLogLevelError, TAG, "gz_read: inflate returned %d (%s)", r,
                                  s.msg != nullptr ? s.msg : "no message");
            return -1;
        }
        if (g->is_eof && s.avail_in == 0) {
            break;
        }
    }
    return ssize_t(size - s.avail_out);
}

bool gzip_seek(CompressStreamDecoder* d, size_t position) {
    GzipDecoder* g = gzip(d);
    mavo_check(position >= g->stream.total_out);
    if (position == g->stream.total_out) {
        return true;
    }
    auto* scratch = static_cast<uint8_t*>(pvPortMalloc(kGzipSeekStep));
    bool ok = true;
    // Progress is measured by total_out and not by step, since gzip_read may return less than
    // asked. From 0 to 2500, full reads take 1024, 1024 and 452 bytes.
    while (ok && g->stream.total_out < position) {
        size_t step = position - g->stream.total_out;
        if (step > kGzipSeekStep) {
            step = kGzipSeekStep;
        }
        // A result of 0 fails too: the data end before the wanted position, and the loop would
        // otherwise never finish.
        if (gzip_read(d, scratch, step) <= 0) {
            mavo_log_print_format(MavoLogLevelError, TAG, "gz_read error");
            ok = false;
        }
    }
    vPortFree(scratch);
    return ok;
}

size_t gzip_tell(CompressStreamDecoder* d) {
    return gzip(d)->stream.total_out;
}

bool gzip_reset(CompressStreamDecoder* d) {
    GzipDecoder* g = gzip(d);
    g->is_eof = false;
    // The old inflate state must be freed before gzip_start zeroes the stream, or the pointer to
    // it would be lost.
    inflateEnd(&g->stream);
    return gzip_start(g);
}

void gzip_free(CompressStreamDecoder* d) {
    inflateEnd(&gzip(d)->stream);
}

constexpr CompressStreamDecoderOps kGzipOps = {
    gzip_free, gzip_read, gzip_seek, gzip_tell, gzip_reset,
};

CompressStreamDecoder* alloc_heatshrink(const CompressConfigHeatshrink* config) {
    mavo_check(config != nullptr);
    heatshrink_decoder* decoder = heatshrink_decoder_alloc(
        config->input_buffer_sz, uint8_t(config->window_sz2), uint8_t(config->lookahead_sz2));
    // The casts above keep only the low byte, so a window of 264 would be passed on as 8.
    // Comparing the full values catches that.
    if (decoder == nullptr || config->window_sz2 > 0xFF || config->lookahead_sz2 > 0xFF) {
        mavo_log_print_format(MavoLogLevelError, TAG,
                              "heatshrink window 2^%u, look-ahead 2^%u, buffer %u not possible",
                              unsigned(config->window_sz2), unsigned(config->lookahead_sz2),
                              unsigned(config->input_buffer_sz));
        heatshrink_decoder_free(decoder);
        return nullptr;
    }
    auto* h = static_cast<HeatshrinkDecoder*>(pvPortMalloc(sizeof(HeatshrinkDecoder)));
    h->base.ops = &kHeatshrinkOps;
    h->decoder = decoder;
    h->base.decode_buffer_size = config->input_buffer_sz;
    h->base.decode_buffer = static_cast<uint8_t*>(pvPortMalloc(config->input_buffer_sz));
    // Sets the position, the source flag and the count of buffered bytes, which nothing above has
    // given a value.
    heatshrink_reset(&h->base);
    return &h->base;
}

CompressStreamDecoder* alloc_gzip() {
    auto* g = static_cast<GzipDecoder*>(pvPortMalloc(sizeof(GzipDecoder)));
    g->base.ops = &kGzipOps;
    // Started before the input buffer is allocated, so on failure there is only the object itself
    // to free.
    if (!gzip_start(g)) {
        vPortFree(g);
        return nullptr;
    }
    g->base.decode_buffer_size = kGzipBufferSize;
    g->base.decode_buffer = static_cast<uint8_t*>(pvPortMalloc(kGzipBufferSize));
    return &g->base;
}

} // namespace

extern "C" {

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config,
                                                     CompressIoCallback read_cb,
                                                     void* read_context) {
    mavo_check(read_cb != nullptr);
    CompressStreamDecoder* d = nullptr;
    // Only heatshrink reads config; for gzip it is ignored and may be null.
    switch (type) {
    case CompressTypeHeatshrink:
        d = alloc_heatshrink(static_cast<const CompressConfigHeatshrink*>(config));
        break;
    case CompressTypeGzip:
        d = alloc_gzip();
        break;
    default:
        mavo_crash("Unimplemented");
    }
    // Neither allocator calls read_cb, so it can be set here for both. A null result means that
    // the decompressor could not be set up.
    if (d != nullptr) {
        d->read_cb = read_cb;
        d->read_context = read_context;
    }
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    mavo_check(decoder != nullptr);
    decoder->ops->free(decoder);
    vPortFree(decoder->decode_buffer);
    vPortFree(decoder);
}

ssize_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    mavo_check(decoder != nullptr && out != nullptr);
    return decoder->ops->read(decoder, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    mavo_check(decoder != nullptr);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    mavo_check(decoder != nullptr);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    mavo_check(decoder != nullptr);
    return decoder->ops->reset(decoder);
}

} // extern "C"
