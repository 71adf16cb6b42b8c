// The inner file position stands at the end of the cached block after a fill; while writes
// are pending nothing of the block has reached the file yet, and the file stands at its start.
#include "toolbox/stream/buffered_file_stream.h"

#include "core/check.h"
#include "core/heap.h"
#include "toolbox/stream/file_stream.h"
#include "toolbox/stream/stream_cache.h"
#include "toolbox/stream/stream_i.h"

namespace {

struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending; // the cache holds written bytes that are not in the file yet
};

extern const StreamVTable buffered_file_stream_vtable;

BufferedFileStream* buffered(Stream* stream) {
    mavo_check(stream != nullptr && stream->vtable == &buffered_file_stream_vtable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

// Writes the pending block and puts the file at the logical position.
bool flush(BufferedFileStream* s) {
    size_t size = stream_cache_size(s->cache);
    size_t pos = stream_cache_pos(s->cache);
    bool ok = stream_cache_flush(s->cache, s->file_stream);
    if (ok && size > pos) {
        ok = stream_seek(s->file_stream, -int32_t(size - pos), StreamOffsetFromCurrent);
    }
    s->sync_pending = false;
    return ok;
}

// Gives read-ahead bytes back to the file.
bool unread(BufferedFileStream* s) {
    size_t size = stream_cache_size(s->cache);
    if (size == 0) {
        return true;
    }
    size_t pos = stream_cache_pos(s->cache);
    bool ok = true;
    if (pos < size) {
        ok = stream_seek(s->file_stream, int32_t(pos) - int32_t(size), StreamOffsetFromCurrent);
    }
    stream_cache_drop(s->cache);
    return ok;
}

bool settle(BufferedFileStream* s) {
    return s->sync_pending ? flush(s) : unread(s);
}

void bfs_free(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    buffered_file_stream_sync(stream);
    stream_free(s->file_stream);
    stream_cache_free(s->cache);
    vPortFree(s);
}

bool bfs_eof(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    if (!s->sync_pending) {
        return stream_eof(s->file_stream) && stream_cache_at_end(s->cache);
    }
    if (stream_cache_size(s->cache) != 0) {
        return false;
    }
    return stream_tell(s->file_stream) == stream_size(s->file_stream)
               ? stream_eof(s->file_stream)
               : stream_cache_at_end(s->cache);
}

void bfs_clean(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    s->sync_pending = false;
    stream_cache_drop(s->cache);
    stream_clean(s->file_stream);
}

bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* s = buffered(stream);
    if (offset_type == StreamOffsetFromCurrent) {
        offset -= stream_cache_seek(s->cache, offset);
        if (offset == 0) {
            return true;
        }
        // After a fill the file stands at the end of the block, the cursor now at its start.
        // Pending writes are flushed below, which leaves the file at the cursor instead.
        if (offset < 0 && !s->sync_pending) {
            offset -= int32_t(stream_cache_size(s->cache));
        }
    }
    if (s->sync_pending) {
        if (!flush(s)) {
            return false;
        }
    } else {
        stream_cache_drop(s->cache);
    }
    return stream_seek(s->file_stream, offset, offset_type);
}

size_t bfs_tell(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    size_t position = stream_tell(s->file_stream) + stream_cache_pos(s->cache);
    if (!s->sync_pending) {
        position -= stream_cache_size(s->cache);
    }
    return position;
}

size_t bfs_size(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    size_t size = stream_size(s->file_stream);
    if (s->sync_pending) {
        size_t position = stream_tell(s->file_stream);
        size_t cached = stream_cache_size(s->cache);
        if (size - position < cached) {
            size = position + cached;
        }
    }
    return size;
}

size_t bfs_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* s = buffered(stream);
    if (!s->sync_pending && !unread(s)) {
        return 0;
    }
    size_t total = 0;
    for (;;) {
        s->sync_pending = true;
        total += stream_cache_write(s->cache, data + total, size - total);
        if (total == size) {
            return size;
        }
        s->sync_pending = false;
        if (!stream_cache_flush(s->cache, s->file_stream)) {
            return total;
        }
    }
}

size_t bfs_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* s = buffered(stream);
    size_t total = 0;
    for (;;) {
        total += stream_cache_read(s->cache, data + total, size - total);
        if (total == size) {
            break;
        }
        if (s->sync_pending && !flush(s)) {
            break;
        }
        if (stream_cache_fill(s->cache, s->file_stream) == 0) {
            break;
        }
    }
    return total;
}

bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                           const void* ctx) {
    BufferedFileStream* s = buffered(stream);
    if (!settle(s)) {
        return false;
    }
    return stream_delete_and_insert(s->file_stream, delete_size, write_cb, ctx);
}

const StreamVTable buffered_file_stream_vtable = {
    bfs_free,  bfs_eof,  bfs_clean,
    bfs_seek,  bfs_tell, bfs_size,
    bfs_write, bfs_read, bfs_delete_and_insert,
};

} // namespace

extern "C" {

Stream* buffered_file_stream_alloc(Storage* storage) {
    mavo_check(storage != nullptr);
    auto* s = static_cast<BufferedFileStream*>(pvPortMalloc(sizeof(BufferedFileStream)));
    s->stream_base.vtable = &buffered_file_stream_vtable;
    s->file_stream = file_stream_alloc(storage);
    s->cache = stream_cache_alloc();
    s->sync_pending = false;
    return &s->stream_base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode) {
    return file_stream_open(buffered(stream)->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    if (!settle(s)) {
        return false;
    }
    return file_stream_close(s->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* s = buffered(stream);
    return s->sync_pending ? flush(s) : true;
}

} // extern "C"
