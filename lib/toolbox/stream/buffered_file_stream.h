// A file stream behind a 1024-byte cache, so that small reads and writes (a line, a
// character) do not each become a storage request.
#pragma once

#include "toolbox/storage_link.h"
#include "toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode);
// Writes what is pending out first; on failure the file stays open.
bool buffered_file_stream_close(Stream* stream);
// Writes pending bytes to the file.
bool buffered_file_stream_sync(Stream* stream);

#ifdef __cplusplus
}
#endif
