#include "toolbox/stream/file_stream.h"

#include "core/check.h"
#include "core/heap.h"
#include "toolbox/stream/stream_i.h"

namespace {

struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

extern const StreamVTable file_stream_vtable;

FileStream* file_stream(Stream* stream) {
    mavo_check(stream != nullptr && stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void fs_free(Stream* stream) {
    FileStream* s = file_stream(stream);
    storage_file_free(s->file);
    vPortFree(s);
}

bool fs_eof(Stream* stream) {
    return storage_file_eof(file_stream(stream)->file);
}

void fs_clean(Stream* stream) {
    File* file = file_stream(stream)->file;
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

size_t fs_tell(Stream* stream) {
    return size_t(storage_file_tell(file_stream(stream)->file));
}

size_t fs_size(Stream* stream) {
    return size_t(storage_file_size(file_stream(stream)->file));
}

bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = file_stream(stream)->file;
    int64_t position = int64_t(storage_file_tell(file));
    int64_t size = int64_t(storage_file_size(file));
    int64_t target = -1;
    switch (offset_type) {
    case StreamOffsetFromCurrent:
        target = position + offset;
        break;
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromEnd:
        target = size + offset;
        break;
    default:
        break;
    }
    if (target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    if (target > size) {
        storage_file_seek(file, uint32_t(size), true);
        return false;
    }
    return storage_file_seek(file, uint32_t(target), true);
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream(stream)->file, data, size);
}

// Head, inserted bytes and tail are assembled in a scratch file, which is then copied back.
bool assemble(Stream* stream, Stream* scratch, size_t delete_size, StreamWriteCB write_cb,
              const void* ctx) {
    size_t position = stream_tell(stream);
    size_t remaining = stream_size(stream) - position;
    if (delete_size > remaining) {
        delete_size = remaining;
    }
    size_t tail = remaining - delete_size;
    if (!stream_rewind(stream) || stream_copy(stream, scratch, position) != position) {
        return false;
    }
    if (write_cb != nullptr && !write_cb(scratch, ctx)) {
        return false;
    }
    size_t new_position = stream_tell(scratch);
    if (!stream_seek(stream, int32_t(delete_size), StreamOffsetFromCurrent) ||
        stream_copy(stream, scratch, tail) != tail) {
        return false;
    }
    if (!stream_rewind(stream) || !stream_rewind(scratch)) {
        return false;
    }
    size_t total = stream_size(scratch);
    if (stream_copy(scratch, stream, total) != total ||
        !storage_file_truncate(file_stream(stream)->file)) {
        return false;
    }
    return stream_seek(stream, int32_t(new_position), StreamOffsetFromStart);
}

bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                          const void* ctx) {
    FileStream* s = file_stream(stream);
    Stream* scratch = file_stream_alloc(s->storage);
    MavoString* name = mavo_string_alloc();
    storage_get_next_filename(s->storage, "/ext", ".scratch", ".pad", name, 255);
    MavoString* path = mavo_string_alloc_printf("/ext/%s.pad", mavo_string_get_cstr(name));
    mavo_string_free(name);
    bool ok = false;
    if (file_stream_open(scratch, mavo_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW)) {
        ok = assemble(stream, scratch, delete_size, write_cb, ctx);
    }
    stream_free(scratch);
    storage_common_remove(s->storage, mavo_string_get_cstr(path));
    mavo_string_free(path);
    return ok;
}

const StreamVTable file_stream_vtable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert,
};

} // namespace

extern "C" {

Stream* file_stream_alloc(Storage* storage) {
    mavo_check(storage != nullptr);
    auto* s = static_cast<FileStream*>(pvPortMalloc(sizeof(FileStream)));
    s->stream_base.vtable = &file_stream_vtable;
    s->storage = storage;
    s->file = storage_file_alloc(storage);
    return &s->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode) {
    return storage_file_open(file_stream(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(file_stream(stream)->file);
}

} // extern "C"
