/*
 * Reads a line-based manifest through a buffered stream and turns each recognised line into an
 * entry. One entry and one line buffer belong to the reader and are reused, so a caller that wants
 * to keep an entry must copy it before reading on. Backward reading moves the stream to the start
 * of an earlier line and then uses the forward reader.
 */
#include "toolbox/update_lib/resource_manifest.h"

#include <string.h>

#include "core/check.h"
#include "core/heap.h"
#include "toolbox/hex.h"
#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/stream/stream.h"
#include "toolbox/strint.h"

struct ResourceManifestReader {
    Storage* storage;
    Stream* stream;
    MavoString* linebuf;
    ResourceManifestEntry entry;
};

namespace {

constexpr size_t kHashDigits = 32;

void clear_entry(ResourceManifestEntry& e) {
    e.type = ResourceManifestEntryTypeUnknown;
    // The string is emptied, not freed, as the same object serves every entry.
    mavo_string_reset(e.name);
    e.size = 0;
    memset(e.hash, 0, sizeof e.hash);
}

// Entry is handed to the caller, Skip moves on to the next line, and End stops the read with null.
enum class Line { Entry, Skip, End };

// F:hash:size:path — the path is everything after the third colon.
Line parse_file(ResourceManifestEntry& e, const char* rest) {
    const char* colon = strchr(rest, ':');
    if (colon == nullptr || size_t(colon - rest) != kHashDigits) {
        return Line::Skip;
    }
    // Two hex digits make one byte, so the 32 digits checked above fill the 16 bytes exactly.
    for (size_t i = 0; i < sizeof e.hash; ++i) {
        if (!hex_char_to_uint8(rest[2 * i], rest[2 * i + 1], &e.hash[i])) {
            return Line::Skip;
        }
    }
    char* end = nullptr;
    uint32_t size = 0;
    if (strint_to_uint32(colon + 1, &end, &size, 10) != StrintParseNoError || *end != ':') {
        return Line::End;
    }
    e.size = size;
    e.type = ResourceManifestEntryTypeFile;
    // Colons inside the path survive, because nothing after this point is split.
    mavo_string_set_str(e.name, end + 1);
    return Line::Entry;
}

Line parse_line(ResourceManifestEntry& e, MavoString* line) {
    mavo_string_trim(line, " \t\r\n");
    // A letter and its separator are the least a line needs; this also keeps the offset of 2
    // within the string.
    if (mavo_string_size(line) < 2) {
        return Line::Skip;
    }
    const char* text = mavo_string_get_cstr(line);
    switch (text[0]) {
    case 'V':
        e.type = ResourceManifestEntryTypeVersion;
        break;
    case 'T':
        e.type = ResourceManifestEntryTypeTimestamp;
        break;
    case 'D':
        e.type = ResourceManifestEntryTypeDirectory;
        break;
    case 'F':
        return parse_file(e, text + 2);
    default:
        return Line::Skip;
    }
    mavo_string_set_str(e.name, text + 2);
    return Line::Entry;
}

} // namespace

extern "C" {

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    mavo_check(storage != nullptr);
    auto* r = static_cast<ResourceManifestReader*>(pvPortMalloc(sizeof(ResourceManifestReader)));
    r->storage = storage;
    r->stream = buffered_file_stream_alloc(storage);
    r->linebuf = mavo_string_alloc();
    r->entry.name = mavo_string_alloc();
    clear_entry(r->entry);
    return r;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    mavo_check(reader != nullptr);
    buffered_file_stream_close(reader->stream);
    stream_free(reader->stream);
    mavo_string_free(reader->linebuf);
    mavo_string_free(reader->entry.name);
    vPortFree(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename) {
    mavo_check(reader != nullptr && filename != nullptr);
    return buffered_file_stream_open(reader->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    mavo_check(reader != nullptr);
    ResourceManifestEntry& e = reader->entry;
    clear_entry(e);
    while (stream_read_line(reader->stream, reader->linebuf)) {
        switch (parse_line(e, reader->linebuf)) {
        case Line::Entry:
            return &e;
        case Line::End:
            clear_entry(e);
            return nullptr;
        case Line::Skip:
            // A line may fail after part of its hash was stored, and that must not leak into the
            // next entry.
            clear_entry(e);
            break;
        }
    }
    return nullptr;
}

// Steps back by counting line feeds. Take "V:1", "T:2" and "D:a", each ended by a line feed, 12
// bytes. From 12, the feed at 7 counts and D:a is read from 8. The position then becomes 11, the
// feeds at 7 and 3 count, and T:2 is read from 4. From 8 only the feed at 3 counts, so the stream
// rewinds and V:1 is read. From 4 none counts: the position is restored and null returned.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    mavo_check(reader != nullptr);
    Stream* s = reader->stream;
    const size_t start = stream_tell(s);
    const bool at_end = stream_eof(s);
    const int needed = at_end ? 1 : 2;
    int found = 0;
    while (found < needed && stream_seek_to_char(s, '\n', StreamDirectionBackward)) {
        // The feed directly before the position merely ends the line already read, so it is not
        // counted.
        if (stream_tell(s) + 1 < start) {
            ++found;
        }
    }
    if (found == needed) {
        stream_seek(s, 1, StreamOffsetFromCurrent); // past the line feed
    } else if (found == needed - 1) {
        stream_rewind(s);
    } else {
        stream_seek(s, int32_t(start), StreamOffsetFromStart);
        return nullptr;
    }
    ResourceManifestEntry* entry = resource_manifest_reader_next(reader);
    if (at_end) {
        // Leaves the end of the stream, so that the next call looks for two feeds and does not
        // return the last entry again.
        stream_seek(s, -1, StreamOffsetFromCurrent);
    }
    return entry;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    mavo_check(reader != nullptr);
    return stream_rewind(reader->stream);
}

} // extern "C"
