#include "toolbox/stream/stream.h"

#include "core/check.h"
#include "core/heap.h"
#include "toolbox/stream/stream_i.h"

namespace {

constexpr size_t kSearchChunk = 32;
constexpr size_t kCopyChunk = 512;

const StreamVTable* table(Stream* stream) {
    mavo_check(stream != nullptr);
    return stream->vtable;
}

bool seek_forward_to(Stream* stream, char c) {
    if (!stream_seek(stream, 1, StreamOffsetFromCurrent)) {
        return false;
    }
    uint8_t chunk[kSearchChunk];
    for (;;) {
        size_t n = stream_read(stream, chunk, sizeof chunk);
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == uint8_t(c)) {
                return stream_seek(stream, int32_t(i) - int32_t(n), StreamOffsetFromCurrent);
            }
        }
        if (n < sizeof chunk) {
            return false;
        }
    }
}

bool seek_backward_to(Stream* stream, char c) {
    size_t anchor = stream_tell(stream);
    if (anchor == 0) {
        return false;
    }
    uint8_t chunk[kSearchChunk];
    for (;;) {
        size_t size = anchor < sizeof chunk ? anchor : sizeof chunk;
        anchor -= size;
        mavo_check(stream_seek(stream, int32_t(anchor), StreamOffsetFromStart));
        size_t n = stream_read(stream, chunk, size);
        for (size_t i = n; i-- > 0;) {
            if (chunk[i] == uint8_t(c)) {
                mavo_check(stream_seek(stream, int32_t(anchor + i), StreamOffsetFromStart));
                return true;
            }
        }
        if (size < sizeof chunk) {
            return false;
        }
    }
}

} // namespace

extern "C" {

void stream_free(Stream* stream) {
    table(stream)->free(stream);
}

void stream_clean(Stream* stream) {
    table(stream)->clean(stream);
}

bool stream_eof(Stream* stream) {
    return table(stream)->eof(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return table(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    return table(stream)->tell(stream);
}

size_t stream_size(Stream* stream) {
    return table(stream)->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return table(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return table(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* context) {
    return table(stream)->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    size_t start = stream_tell(stream);
    bool found = false;
    if (direction == StreamDirectionForward) {
        found = seek_forward_to(stream, c);
    } else if (direction == StreamDirectionBackward) {
        found = seek_backward_to(stream, c);
    }
    if (!found) {
        stream_seek(stream, int32_t(start), StreamOffsetFromStart);
    }
    return found;
}

bool stream_read_line(Stream* stream, MavoString* result) {
    mavo_check(result != nullptr);
    mavo_string_reset(result);
    uint8_t chunk[kSearchChunk];
    for (;;) {
        size_t n = stream_read(stream, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        size_t i = 0;
        for (; i < n && chunk[i] != '\n'; ++i) {
            if (chunk[i] != '\r') {
                mavo_string_push_back(result, char(chunk[i]));
            }
        }
        if (i < n) { // stand just after the LF
            if (stream_seek(stream, int32_t(i) - int32_t(n) + 1, StreamOffsetFromCurrent)) {
                mavo_string_push_back(result, '\n');
            }
            break;
        }
    }
    return !mavo_string_empty(result);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    mavo_check(from != nullptr && to != nullptr);
    auto* buffer = static_cast<uint8_t*>(pvPortMalloc(kCopyChunk));
    size_t copied = 0;
    while (copied < size) {
        size_t chunk = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        if (stream_read(from, buffer, chunk) != chunk || stream_write(to, buffer, chunk) != chunk) {
            break;
        }
        copied += chunk;
    }
    vPortFree(buffer);
    return copied;
}

} // extern "C"
