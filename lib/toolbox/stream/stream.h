// Streams: a byte sequence with a position, read, written, searched and edited in place
// through one set of operations whatever lies behind it (a file, a cached file).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the bytes to insert into `stream`; false fails the operation.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

void stream_free(Stream* stream);
// Empties the stream.
void stream_clean(Stream* stream);
bool stream_eof(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the position (fewer when the stream ends first) by what the
// callback writes (nothing without a callback).
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* context);

bool stream_rewind(Stream* stream);
// Moves to the nearest `c` after (forward) or before (backward) the position, which is never
// matched itself; without a match the position is kept.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);
// The next line with its LF (CR bytes dropped); false at the end of the stream.
bool stream_read_line(Stream* stream, MavoString* result);
// Copies in 512-byte chunks; returns the bytes of whole chunks copied.
size_t stream_copy(Stream* from, Stream* to, size_t size);

#ifdef __cplusplus
}
#endif
