/*
 * Unpacks tar archives from storage into a folder, reading plain ones directly and gzip or
 * heatshrink ones through a decoder. Opening settles the format and installs microtar callbacks
 * over either the file or a CompressStream, so the unpacking loop is the same for both. That loop
 * takes the headers in order, lets the filter and the name checks skip entries, and copies regular
 * files in chunks. An archive must be opened for reading before it is unpacked, and freeing it
 * also closes what was opened.
 */
#include "toolbox/tar/tar_archive.h"

#include <string.h>

#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "microtar.h"
#include "toolbox/compress.h"
#include "toolbox/path.h"

#define TAG "TarArch"

namespace {

constexpr size_t kCopyBufferSize = 16384;
constexpr uint16_t kHeatshrinkInputBuffer = 16384;
constexpr int kExtractAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;
constexpr uint32_t kUstarMagicOffset = 257;

// The 7-byte header of a heatshrink-compressed archive.
struct HeatshrinkStreamHeader {
    uint32_t magic;
    uint8_t version; // not checked
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
};
// Spelled out because sizeof the struct is normally padded to 8, which would swallow the first
// byte of compressed data.
constexpr size_t kHeatshrinkHeaderSize = 7;

// Input of microtar for compressed archives.
struct CompressStream {
    // Borrowed from the TarArchive: closing the tar closes this file, but the object is freed by
    // tar_archive_free.
    File* stream;
    CompressStreamDecoder* decoder;
    uint32_t header_skip; // bytes before the compressed data
    CompressType type;
};

} // namespace

// The File in stream belongs to the archive for its whole life. tar.stream points to that same
// File for plain archives and to a CompressStream for compressed ones, so it may be cast only
// according to the installed callbacks.
struct TarArchive {
    Storage* storage;
    File* stream;
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    bool tar_open;
    bool write_mode;
    // Overwritten for every entry; the name given to the filter points into it and is good only
    // during that call.
    mtar_header_t header;
};

namespace {

// Lives on the stack of one unpack call and borrows the destination string.
struct TarArchiveDirectoryOpParams {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
};

// Plain archives: microtar on the file.
int file_read(mtar_t* tar, void* data, unsigned size) {
    File* file = static_cast<File*>(tar->stream);
    // A short read counts as a failure, so a file cut off in the middle of a record is reported,
    // not taken as data.
    return storage_file_read(file, data, size) == size ? MTAR_ESUCCESS : MTAR_EREADFAIL;
}

int file_write(mtar_t* tar, const void* data, unsigned size) {
    File* file = static_cast<File*>(tar->stream);
    return storage_file_write(file, data, size) == size ? MTAR_ESUCCESS : MTAR_EWRITEFAIL;
}

int file_seek(mtar_t* tar, uint64_t pos) {
    File* file = static_cast<File*>(tar->stream);
    // The range test comes before the cast, which would otherwise wrap: 4294967808 would land on
    // 512.
    return pos <= UINT32_MAX && storage_file_seek(file, uint32_t(pos), true) ? MTAR_ESUCCESS
                                                                             : MTAR_ESEEKFAIL;
}

int file_close(mtar_t* tar) {
    storage_file_close(static_cast<File*>(tar->stream));
    return MTAR_ESUCCESS;
}

// Compressed archives: microtar on a decoder.
ssize_t compressed_source(void* context, uint8_t* buffer, size_t size) {
    return ssize_t(storage_file_read(static_cast<File*>(context), buffer, size));
}

int compressed_read(mtar_t* tar, void* data, unsigned size) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    ssize_t n = compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size);
    return n == ssize_t(size) ? MTAR_ESUCCESS : MTAR_EREADFAIL;
}

int compressed_seek(mtar_t* tar, uint64_t pos) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    // Going back to the start takes two steps that belong together: the file returns to the first
    // compressed byte (7 for heatshrink, 0 for gzip) and the decoder forgets its state. Other
    // positions count unpacked bytes, so only the decoder can find them.
    if (pos == 0) {
        bool ok = storage_file_seek(cs->stream, cs->header_skip, true) &&
                  compress_stream_decoder_reset(cs->decoder);
        return ok ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    if (pos > SIZE_MAX) {
        return MTAR_ESEEKFAIL;
    }
    return compress_stream_decoder_seek(cs->decoder, size_t(pos)) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

int compressed_close(mtar_t* tar) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    // The decoder goes first because it draws its input from the file; the CompressStream goes
    // last because both pointers are read from it.
    compress_stream_decoder_free(cs->decoder);
    storage_file_close(cs->stream);
    vPortFree(cs);
    return MTAR_ESUCCESS;
}

bool read_at(File* file, uint32_t offset, void* data, size_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

// Returns false only when the file cannot be opened; unknown content is still tried as a plain
// tar. Each probe seeks to its own offset, so an earlier one that failed or read short does not
// disturb the next.
bool detect_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    bool opened = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if (!opened) {
        mavo_log_print_format(MavoLogLevelError, TAG, "Cannot open file: %s", path);
    } else {
        uint8_t magic[8];
        if (read_at(file, 0, magic, 4) && (magic[0] | magic[1] << 8 | magic[2] << 16 |
                                           uint32_t(magic[3]) << 24) == HEATSHRINK_MAGIC) {
            mavo_log_print_format(MavoLogLevelDebug, TAG, "Heatshrink detected");
            *mode = TarOpenModeReadHeatshrink;
        } else if (read_at(file, 0, magic, 3) && memcmp(magic, GZIP_MAGIC, 3) == 0) {
            mavo_log_print_format(MavoLogLevelDebug, TAG, "Gzip detected");
            *mode = TarOpenModeReadGzip;
        } else if (read_at(file, kUstarMagicOffset, magic, 8) &&
                   memcmp(magic, USTAR_MAGIC, 8) == 0) {
            mavo_log_print_format(MavoLogLevelDebug, TAG, "Tarball detected");
            *mode = TarOpenModeRead;
        } else {
            mavo_log_print_format(MavoLogLevelWarn, TAG,
                                  "File format cannot be recognized, assuming TAR");
            *mode = TarOpenModeRead;
        }
    }
    storage_file_free(file);
    return opened;
}

// Puts a decoder between microtar and the file.
bool open_compressed(TarArchive* archive, TarOpenMode mode) {
    CompressConfigHeatshrink config{};
    uint32_t header_skip = 0;
    CompressType type = CompressTypeGzip;
    if (mode == TarOpenModeReadHeatshrink) {
        uint8_t raw[kHeatshrinkHeaderSize];
        // Reading the header also leaves the file at the first compressed byte, where the decoder
        // must begin. A gzip file is left at 0 instead, since its header is part of what the
        // decoder reads.
        if (storage_file_read(archive->stream, raw, sizeof raw) != sizeof raw) {
            return false;
        }
        HeatshrinkStreamHeader header{};
        header.magic = raw[0] | raw[1] << 8 | raw[2] << 16 | uint32_t(raw[3]) << 24;
        header.version = raw[4];
        header.window_sz2 = raw[5];
        header.lookahead_sz2 = raw[6];
        // Checked here as well because a caller can ask for heatshrink mode directly, without
        // detection.
        if (header.magic != HEATSHRINK_MAGIC) {
            return false;
        }
        config = {header.window_sz2, header.lookahead_sz2, kHeatshrinkInputBuffer};
        header_skip = kHeatshrinkHeaderSize;
        type = CompressTypeHeatshrink;
    }
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(type, &config, compressed_source, archive->stream);
    if (decoder == nullptr) {
        return false;
    }
    auto* cs = static_cast<CompressStream*>(pvPortMalloc(sizeof(CompressStream)));
    *cs = {archive->stream, decoder, header_skip, type};
    // The CompressStream now belongs to the tar and is released by compressed_close. The write
    // callback stays null, as compressed archives are only read.
    archive->tar.stream = cs;
    archive->tar.read = compressed_read;
    archive->tar.seek = compressed_seek;
    archive->tar.close = compressed_close;
    return true;
}

// ".." as a whole path segment.
bool leaves_destination(const char* name) {
    // Compares whole segments: "a/../b" is caught, while "a..b/c" and ".../c" are not. Repeated
    // slashes count as one separator.
    for (const char* segment = name; *segment != '\0';) {
        const char* slash = strchr(segment, '/');
        size_t length = slash != nullptr ? size_t(slash - segment) : strlen(segment);
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            return true;
        }
        segment += length;
        while (*segment == '/') {
            ++segment;
        }
    }
    return false;
}

// "./" in front of a name (archives made with "-C folder .") names the folder itself.
const char* without_dot_prefix(const char* name) {
    // Returns a pointer into the given name, not a copy. ".//a" becomes "a", "./" and "." become
    // empty, and ".config" is unchanged because no slash follows its dot.
    while (name[0] == '.' && name[1] == '/') {
        name += 2;
        while (*name == '/') {
            ++name;
        }
    }
    return strcmp(name, ".") == 0 ? "" : name;
}

bool extract_current_file(TarArchive* archive, const char* dst_path) {
    File* out = storage_file_alloc(archive->storage);
    MavoString* dirname = mavo_string_alloc();
    bool opened = false;
    // Tries up to ten times to create the parent folder and open the file, waiting 25 ms after
    // each failed open. The folder is made anew in every round, so entries need not be preceded by
    // one for their directory.
    for (int attempt = 0; attempt < kExtractAttempts && !opened; ++attempt) {
        int left = kExtractAttempts - 1 - attempt;
        path_extract_dirname(dst_path, dirname);
        if (!storage_simply_mkpath(archive->storage, mavo_string_get_cstr(dirname))) {
            mavo_log_print_format(MavoLogLevelWarn, TAG,
                                  "Failed to create parent path '%s', retries: %d",
                                  mavo_string_get_cstr(dirname), left);
            continue;
        }
        opened = storage_file_open(out, dst_path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
        if (!opened) {
            mavo_log_print_format(MavoLogLevelWarn, TAG, "Failed to open '%s', retries: %d",
                                  dst_path, left);
            // The File object is used again in the next round, so the failed open is closed first.
            storage_file_close(out);
            mavo_delay_ms(kOpenRetryDelayMs);
        }
    }
    mavo_string_free(dirname);
    bool ok = opened;
    if (opened) {
        auto* buffer = static_cast<uint8_t*>(pvPortMalloc(kCopyBufferSize));
        // An entry without data skips the loop and leaves an empty file. A read of zero or fewer
        // bytes ends it as a failure, so a truncated archive cannot keep it spinning.
        while (ok && archive->tar.remaining_data > 0) {
            int n = mtar_read_data(&archive->tar, buffer, kCopyBufferSize);
            // Every byte read must reach the file: a short write would lose data silently.
            ok = n > 0 && storage_file_write(out, buffer, size_t(n)) == size_t(n);
        }
        vPortFree(buffer);
        storage_file_close(out);
    }
    storage_file_free(out);
    return ok;
}

// True means that unpacking may go on, which includes entries skipped by the filter, by their name
// or by their type. False is kept for a folder or file that could not be created or written, and
// it stops the whole unpack.
bool extract_entry(TarArchiveDirectoryOpParams* op, const mtar_header_t* header) {
    TarArchive* archive = op->archive;
    bool is_directory = header->type == MTAR_TDIR;
    // The filter sees the name as stored in the archive, before any "./" is removed or the
    // converter runs.
    if (archive->unpack_cb != nullptr &&
        !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        mavo_log_print_format(MavoLogLevelWarn, TAG, "filter: skipping entry \"%s\"", header->name);
        return true;
    }
    if (leaves_destination(header->name)) {
        mavo_log_print_format(MavoLogLevelWarn, TAG,
                              "not extracting \"%s\": it would leave the destination",
                              header->name);
        return true;
    }
    const char* name = without_dot_prefix(header->name);
    if (is_directory) {
        // Such an entry stands for the destination itself, so there is no subfolder to create.
        if (strcmp(name, "/") == 0 || name[0] == '\0') {
            return true;
        }
        MavoString* path = mavo_string_alloc();
        path_concat(op->work_dir, name, path);
        bool ok = storage_simply_mkpath(archive->storage, mavo_string_get_cstr(path));
        if (!ok) {
            mavo_log_print_format(MavoLogLevelError, TAG, "Cannot create folder '%s'",
                                  mavo_string_get_cstr(path));
        }
        mavo_string_free(path);
        return ok;
    }
    if (header->type != MTAR_TREG) {
        mavo_log_print_format(MavoLogLevelWarn, TAG, "not extracting unsupported type \"%s\"",
                              header->name);
        return true;
    }
    mavo_log_print_format(MavoLogLevelDebug, TAG, "Extracting %u bytes to '%s'",
                          unsigned(header->size), header->name);
    // The converter gets its own copy, so the header's name stays as it was read. It runs for
    // files only; folders keep their archive names.
    MavoString* converted = mavo_string_alloc_set_str(name);
    if (op->converter != nullptr) {
        op->converter(converted);
    }
    MavoString* path = mavo_string_alloc();
    path_concat(op->work_dir, mavo_string_get_cstr(converted), path);
    bool ok = extract_current_file(archive, mavo_string_get_cstr(path));
    if (!ok) {
        mavo_log_print_format(MavoLogLevelError, TAG, "Cannot extract '%s'",
                              mavo_string_get_cstr(path));
    }
    mavo_string_free(path);
    mavo_string_free(converted);
    return ok;
}

// The rest of a gzip archive after its end marker is read to the end, so that inflate checks
// the trailer's CRC-32: it is the only check of the files' bytes, and damage inside them is
// found nowhere else.
bool gzip_data_checked(TarArchive* archive) {
    // Must come before the cast below: for a plain archive tar.stream is a File, not a
    // CompressStream.
    if (archive->tar.read != compressed_read) {
        return true;
    }
    auto* cs = static_cast<CompressStream*>(archive->tar.stream);
    if (cs->type != CompressTypeGzip) {
        return true;
    }
    uint8_t rest[512];
    ssize_t n;
    // The bytes are discarded; only how the loop ends matters. Zero is a proper end of the data, a
    // negative value a decoder error.
    while ((n = compress_stream_decoder_read(cs->decoder, rest, sizeof rest)) > 0) {
    }
    return n == 0;
}

} // namespace

extern "C" {

TarArchive* tar_archive_alloc(Storage* storage) {
    mavo_check(storage != nullptr);
    auto* archive = static_cast<TarArchive*>(pvPortMalloc(sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

// Opens an archive that is not open yet. After a failure the file is closed and tar_open is still
// false, so the same object can be opened again.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    mavo_check(archive != nullptr && path != nullptr);
    mavo_check(!archive->tar_open);
    // Detection replaces the automatic mode with a concrete one, so the code below never has to
    // handle it.
    if (mode == TarOpenModeReadAuto && !detect_mode(archive->storage, path, &mode)) {
        return false;
    }
    bool read_mode =
        mode == TarOpenModeRead || mode == TarOpenModeReadHeatshrink || mode == TarOpenModeReadGzip;
    if (!read_mode && mode != TarOpenModeWrite) {
        return false;
    }
    bool opened = read_mode
                      ? storage_file_open(archive->stream, path, FSAM_READ, FSOM_OPEN_EXISTING)
                      : storage_file_open(archive->stream, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    // Clears callbacks and position left by an earlier attempt before the new ones are set.
    memset(&archive->tar, 0, sizeof archive->tar);
    bool ok = opened;
    if (ok && (mode == TarOpenModeRead || mode == TarOpenModeWrite)) {
        archive->tar.stream = archive->stream;
        archive->tar.read = file_read;
        archive->tar.write = file_write;
        archive->tar.seek = file_seek;
        archive->tar.close = file_close;
    } else if (ok) {
        ok = open_compressed(archive, mode);
    }
    if (!ok) {
        storage_file_close(archive->stream);
        return false;
    }
    // Set only once the callbacks are in place, because freeing the archive calls them through
    // mtar_close when this is true.
    archive->tar_open = true;
    archive->write_mode = mode == TarOpenModeWrite;
    return true;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback,
                                   void* context) {
    mavo_check(archive != nullptr);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter) {
    mavo_check(archive != nullptr && destination != nullptr);
    mavo_check(archive->tar_open && !archive->write_mode);
    mavo_log_print_format(MavoLogLevelInfo, TAG, "Restoring '%s'", destination);
    TarArchiveDirectoryOpParams op{archive, destination, converter};
    // A freshly opened archive is already at its start; a repeated unpack has to rewind first.
    int err = archive->tar.pos == 0 ? MTAR_ESUCCESS : mtar_rewind(&archive->tar);
    while (err == MTAR_ESUCCESS) {
        err = mtar_read_header(&archive->tar, &archive->header);
        if (err != MTAR_ESUCCESS) {
            break;
        }
        if (!extract_entry(&op, &archive->header)) {
            return false;
        }
        // Moves on by the header's record, so an entry that was skipped without reading its data
        // is passed over too.
        err = mtar_next(&archive->tar);
    }
    // The null record that marks the end of a tar is the one normal way out of the loop. Any other
    // error, such as input that stops before the marker, counts as damage.
    if (err != MTAR_ENULLRECORD) {
        mavo_log_print_format(MavoLogLevelError, TAG, "Damaged archive: %s", mtar_strerror(err));
        return false;
    }
    // By now the files have been written, so a failed check reports bad data but does not remove
    // them.
    if (!gzip_data_checked(archive)) {
        mavo_log_print_format(MavoLogLevelError, TAG, "Damaged archive: %s",
                              "compressed data check failed");
        return false;
    }
    return true;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    mavo_check(archive != nullptr);
    if (!archive->tar_open || archive->write_mode) {
        return false;
    }
    // Asked of the file itself, so with a compressed archive it advances as the decoder fetches
    // input, not as files are written.
    if (processed != nullptr) {
        *processed = int32_t(storage_file_tell(archive->stream));
    }
    if (total != nullptr) {
        *total = int32_t(storage_file_size(archive->stream));
    }
    return true;
}

void tar_archive_free(TarArchive* archive) {
    mavo_check(archive != nullptr);
    // Closing runs the installed callbacks, which still use the File, so it must come before that
    // object is freed.
    if (archive->tar_open) {
        mtar_close(&archive->tar);
    }
    storage_file_free(archive->stream);
    vPortFree(archive);
}

} // extern "C"
