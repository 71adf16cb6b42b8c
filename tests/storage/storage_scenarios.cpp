// The storage service on the board: the service table starts "StorageSrv" first, then the
// "Runner", which stands in for the power service (it publishes the record "power"), waits
// for "storage" and runs one scenario from client threads, reporting under the tag "Test".
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/power/power.h"
#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storage_posix.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/cpu.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/memory_map.h"
#include "storage_scenarios.h"

// The power service as far as the storage service sees it: a record with an event channel.
struct Power {
    // Allocated by runner() before the record is published; shutdown() later publishes its event
    // on it.
    MavoPubSub* event_pubsub;
};

// Defined outside the unnamed namespace and with C linkage, so that code in other units can link
// to it as the power service's function.
extern "C" MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

namespace {

// Every report is one log line that the host tests compare word for word, so changing a text or
// adding a report means changing the expected lists too.
#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

// Set once by runner() before a scenario starts, then used by the scenario functions and their
// client threads without a null check.
Storage* g_storage;
Power g_power;

// Byte 0 selects the scenario and byte 1 the kind of bench. The read is volatile because nothing
// in this program writes these bytes, which the compiler must not use to drop or merge reads.
uint8_t parameter(uint32_t index) {
    return *reinterpret_cast<volatile uint8_t*>(
        uintptr_t(stm32u5::address::BackupSram + 0x100 + index));
}

const char* err(FS_Error e) {
    return storage_error_get_desc(e);
}

// A client thread of its own priority and application, started at once.
MavoThread* client(const char* name, MavoThreadPriority priority, const char* appid,
                   MavoThreadCallback body, void* context = nullptr) {
    MavoThread* thread = mavo_thread_alloc_ex(name, 4096, body, context);
    // Priority and application id are set before the start, so the body runs with them from its
    // first instruction. The context is passed on as a pointer and must outlive the thread; the
    // caller hands the thread to finish() to release it.
    mavo_thread_set_priority(thread, priority);
    mavo_thread_set_appid(thread, appid); // null: no application of its own
    mavo_thread_start(thread);
    return thread;
}

// Joining first makes sure the body has returned before the thread object is freed. The caller
// blocks here for as long as the thread runs.
void finish(MavoThread* thread) {
    mavo_thread_join(thread);
    mavo_thread_free(thread);
}

bool write_text(const char* path, const char* text) {
    File* file = storage_file_alloc(g_storage);
    // A failed open skips the write but still reaches the free. There is no separate close: the
    // free also ends the open, which is why callers can reopen the path straight away. True means
    // the whole text was accepted.
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    ok = ok && storage_file_write(file, text, strlen(text)) == strlen(text);
    storage_file_free(file);
    return ok;
}

// ---- StartUp ---------------------------------------------------------------------------------

void start_up() {
    FileInfo info;
    REPORT("stat /ext: %s", err(storage_common_stat(g_storage, "/ext/x", &info)));
    REPORT("stat /bkp: %s", err(storage_common_stat(g_storage, "/bkp/x", &info)));
    REPORT("status /ext %s /bkp %s", err(storage_sd_status(g_storage, "/ext")),
           err(storage_sd_status(g_storage, "/bkp")));
    // Prints 1 only if the descriptor layer holds the very storage object that the record gave,
    // and the count shows that no descriptor is in use yet.
    REPORT("posix %d descriptors %u", int(storage_posix_api_storage() == g_storage),
           unsigned(storage_posix_api_descriptor_count()));
}

// ---- Files -------------------------------------------------------------------------------------

void files_read_write() {
    File* file = storage_file_alloc(g_storage);
    const bool missing = storage_file_open(file, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING);
    REPORT("open missing %d %s internal %d", int(missing), err(storage_file_get_error(file)),
           int(file->internal_error_id));
    // The same File object serves all the opens in this function, so even the failed one is closed
    // before the next.
    storage_file_close(file);

    static uint8_t data[1000];
    for (uint32_t i = 0; i < sizeof data; ++i) {
        // Seven is odd, so the pattern runs through all 256 byte values before it repeats, and a
        // read from an offset wrong by less than 256 cannot match. Byte 110 is 770 mod 256, that
        // is 2.
        data[i] = uint8_t(i * 7);
    }
    bool ok = storage_file_open(file, "/ext/f.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
    const size_t written = storage_file_write(file, data, sizeof data);
    REPORT("write %d %u size %u tell %u eof %d", int(ok), unsigned(written),
           unsigned(storage_file_size(file)), unsigned(storage_file_tell(file)),
           int(storage_file_eof(file)));
    // With true the offset counts from the start of the file, with false from the current
    // position: 100, then 10 further, gives 110.
    ok = storage_file_seek(file, 100, true) && storage_file_seek(file, 10, false);
    uint8_t piece[4] = {};
    const size_t got = storage_file_read(file, piece, 4);
    // The position has already moved past the bytes read, so 114 - 4 gives back the 110 where the
    // read began.
    REPORT("seek %d tell %u read %u match %d", int(ok), unsigned(storage_file_tell(file) - got),
           unsigned(got), int(memcmp(piece, data + 110, 4) == 0));
    // Truncation cuts at the current position, so the seek decides the new size: 500 bytes remain
    // and the position is then the end of the file.
    storage_file_seek(file, 500, true);
    ok = storage_file_truncate(file) && storage_file_sync(file);
    REPORT("truncate %d size %u eof %d", int(ok), unsigned(storage_file_size(file)),
           int(storage_file_eof(file)));
    ok = storage_file_close(file);
    REPORT("close %d closed %d", int(ok), int(!storage_file_is_open(file)));
    // A second close and a read on the closed object must be answered with an error and leave the
    // File object usable for the open below.
    ok = storage_file_close(file);
    REPORT("close again %d %s", int(ok), err(storage_file_get_error(file)));
    const size_t after_close = storage_file_read(file, piece, 4);
    REPORT("read closed %u %s", unsigned(after_close), err(storage_file_get_error(file)));

    ok = storage_file_open(file, "/ext/f.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    // The file has 500 bytes and is open for reading only, so a seek to 1000 cannot extend it and
    // stops at 500. The number printed first is the answer of the open.
    storage_file_seek(file, 1000, true);
    REPORT("seek past end of read-only %d tell %u", int(ok), unsigned(storage_file_tell(file)));
    storage_file_free(file);
}

void files_paths() {
    FileInfo info = {};
    // Three paths that match no storage: the bare root has nothing after the prefix, "/extra" goes
    // on without a separator after "/ext", and "/ex" is too short.
    REPORT("stat root %s", err(storage_common_stat(g_storage, "/ext", &info)));
    REPORT("stat extra %s", err(storage_common_stat(g_storage, "/extra/x", &info)));
    REPORT("stat ex %s", err(storage_common_stat(g_storage, "/ex", &info)));
    // The first answer is kept in a variable because C++ does not fix the order in which arguments
    // are evaluated; with both calls inside the report, the second mkdir could run first.
    const FS_Error first = storage_common_mkdir(g_storage, "/ext/d");
    REPORT("mkdir %s again %s", err(first), err(storage_common_mkdir(g_storage, "/ext/d")));
    // The existence check is for files: it answers 0 for the directory although that was just
    // created.
    const bool dir_exists = storage_file_exists(g_storage, "/ext/d");
    REPORT("exists dir %d file %d", int(dir_exists),
           int(storage_file_exists(g_storage, "/ext/f.bin")));
    // Expects the 500 bytes that files_read_write() left after its truncation, so that function
    // has to run first.
    storage_common_stat(g_storage, "/ext/f.bin", &info);
    REPORT("stat file size %u dir %d", unsigned(info.size), int(file_info_is_dir(&info)));

    write_text("/ext/d/log.txt", "a");
    write_text("/ext/d/log1.txt", "b");
    MavoString* next = mavo_string_alloc();
    // "log" and "log1" are both taken, so the next free name is "log2".
    storage_get_next_filename(g_storage, "/ext/d", "log", ".txt", next, 255);
    REPORT("next %s", mavo_string_get_cstr(next));
    // With a limit of 3 characters "log2" no longer fits, and the plain "log" comes back even
    // though that name is taken.
    storage_get_next_filename(g_storage, "/ext/d", "log", ".txt", next, 3);
    REPORT("next short %s", mavo_string_get_cstr(next));
    storage_get_next_filename(g_storage, "/ext/d", "other", ".txt", next, 255);
    REPORT("next free %s", mavo_string_get_cstr(next));
    mavo_string_free(next);

    const bool made = storage_simply_mkpath(g_storage, "/ext/a/b/c");
    // A null info pointer asks only whether the path exists.
    REPORT("mkpath %d exists %s", int(made),
           err(storage_common_stat(g_storage, "/ext/a/b/c", nullptr)));
    // /ext/a still contains b and is refused; the innermost directory is empty and can go.
    REPORT("remove nonempty %s", err(storage_common_remove(g_storage, "/ext/a")));
    REPORT("remove %s", err(storage_common_remove(g_storage, "/ext/a/b/c")));

    File* dir = storage_file_alloc(g_storage);
    bool ok = storage_dir_open(dir, "/ext/d");
    // Room for seven characters and the terminator: "log.txt" just fits, while "log1.txt" arrives
    // cut as "log1.tx".
    char name[8];
    unsigned entries = 0;
    while (storage_dir_read(dir, &info, name, sizeof name)) {
        REPORT("entry %s size %u", name, unsigned(info.size));
        ++entries;
    }
    // The loop ends on the read past the last entry, which leaves "not exist" as the error and an
    // empty name; both are reported before the rewind overwrites them.
    REPORT("dir %d entries %u end %s name '%s'", int(ok), entries, err(storage_file_get_error(dir)),
           name);
    // Four bytes leave room for three characters, hence 'log'. The null info shows that a caller
    // may ask for the name alone.
    ok = storage_dir_rewind(dir) && storage_dir_read(dir, nullptr, name, 4);
    REPORT("rewind %d cut '%s'", int(ok), name);
    REPORT("dir close %d", int(storage_dir_close(dir)));
    storage_file_free(dir);

    uint64_t total = 0, free_bytes = 0;
    // Starts as true, so the 0 in the report can only come from the call.
    bool read_only = true;
    const FS_Error e = storage_common_fs_info(g_storage, "/ext", &total, &free_bytes, &read_only);
    REPORT("fs_info %s read_only %d total>free %d", err(e), int(read_only),
           int(total > free_bytes && free_bytes > 0));
    uint32_t stamp = 0;
    REPORT("timestamp %s", err(storage_common_timestamp(g_storage, "/ext", &stamp)));
    // Comparison ignores case and a trailing slash, but not the storage. A subdirectory must begin
    // at a separator, so "/ext/appsx" is not inside "/ext/apps".
    REPORT("equivalent %d %d subdir %d %d",
           int(storage_common_equivalent_path(g_storage, "/ext/Apps", "/ext/apps/")),
           int(storage_common_equivalent_path(g_storage, "/ext/apps", "/bkp/apps")),
           int(storage_common_is_subdir(g_storage, "/ext/apps", "/ext/APPS/x")),
           int(storage_common_is_subdir(g_storage, "/ext/apps", "/ext/appsx")));
    SDInfo card;
    const FS_Error card_info = storage_sd_info(g_storage, "/ext", &card);
    REPORT("sd info %s fs %u sector %u label '%s' kb %d", err(card_info), unsigned(card.fs_type),
           unsigned(card.sector_size), card.label,
           int(card.kb_total > 0 && card.kb_total >= card.kb_free));
}

// Checks that /bkp refuses changes while it is read-only, yet can be read. The answers are
// collected in variables to keep the requests in a fixed order. factory.txt was put on the card by
// the host, and reading it at the end shows that neither the remove nor the format touched it.
void files_backup() {
    File* file = storage_file_alloc(g_storage);
    const bool opened = storage_file_open(file, "/bkp/w.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    REPORT("bkp write open %d %s", int(opened), err(storage_file_get_error(file)));
    storage_file_close(file);
    const FS_Error mkdir = storage_common_mkdir(g_storage, "/bkp/d");
    const FS_Error remove = storage_common_remove(g_storage, "/bkp/factory.txt");
    const FS_Error format = storage_sd_format(g_storage, "/bkp");
    const FS_Error unmount = storage_sd_unmount(g_storage, "/bkp");
    REPORT("bkp mkdir %s remove %s format %s unmount %s", err(mkdir), err(remove), err(format),
           err(unmount));
    char text[32] = {};
    const bool ok = storage_file_open(file, "/bkp/factory.txt", FSAM_READ, FSOM_OPEN_EXISTING);
    // One byte less than the zeroed buffer, so the text stays terminated however long the file is.
    storage_file_read(file, text, sizeof text - 1);
    REPORT("bkp read %d '%s'", int(ok), text);
    storage_file_free(file);
    // Partitioning takes only "/" as its path, so "/ext" is invalid. With "/" the path is
    // accepted, but the read-only backup denies it; make_partitions() lifts that first.
    const FS_Error ext = storage_sd_make_filesystem(g_storage, "/ext");
    REPORT("partitions /ext %s / %s", err(ext), err(storage_sd_make_filesystem(g_storage, "/")));
    // 200 is not one of the known error values and must give the fallback text.
    REPORT("desc %s|%s", storage_error_get_desc(FS_Error(200)),
           storage_error_get_desc(FSE_ALREADY_OPEN));
}

// ---- Aliases -----------------------------------------------------------------------------------

int32_t alias_client(void*) {
    File* file = storage_file_alloc(g_storage);
    // Nothing has created the application's directory on the new card, so the open can succeed
    // only if resolving the alias creates it. The directory follows the id of the thread that
    // makes the call.
    const bool ok = storage_file_open(file, "/data/cfg.json", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    storage_file_write(file, "{}", 2);
    storage_file_free(file);
    MavoString* path = mavo_string_alloc_set_str("/assets/x");
    // The string is rewritten in place: "/assets/x" goes in, the real path comes out and is
    // reported below.
    storage_common_resolve_path_and_ensure_app_directory(g_storage, path);
    MavoString* data = mavo_string_alloc_set_str("/datafile");
    storage_common_resolve_path_and_ensure_app_directory(g_storage, data);
    REPORT("%s: open %d assets %s data %s", mavo_thread_get_appid(mavo_thread_get_current_id()),
           int(ok), mavo_string_get_cstr(path), mavo_string_get_cstr(data));
    mavo_string_free(path);
    mavo_string_free(data);
    return 0;
}

// Each client is finished before the next starts, which keeps the reports in order. Both write the
// same "/data/cfg.json", and the two stats on the real paths show that it became two separate
// files.
void aliases() {
    finish(client("Updater", MavoThreadPriorityNormal, "update_executor", alias_client));
    finish(client("System", MavoThreadPriorityHigh, nullptr, alias_client));
    const FS_Error updater =
        storage_common_stat(g_storage, "/ext/apps_data/update_executor/cfg.json", nullptr);
    REPORT("real %s %s", err(updater),
           err(storage_common_stat(g_storage, "/ext/apps_data/system/cfg.json", nullptr)));
}

// ---- OpenRules ---------------------------------------------------------------------------------

struct Opener {
    const char* label;
    FS_AccessMode mode;
    bool nonblocking;
    // Opens the directory instead of the file; mode and nonblocking are then ignored.
    bool dir;
    uint32_t hold_ms; // before the close
};

// Shared body of the competing clients. It holds the handle for hold_ms whether or not the open
// succeeded, and the free at the end lets a waiting open proceed.
int32_t opener(void* context) {
    const auto* o = static_cast<const Opener*>(context);
    File* file = storage_file_alloc(g_storage);
    const bool ok = o->dir
                        ? storage_dir_open(file, "/ext/shared")
                        : storage_file_open(file, "/ext/shared.txt", o->mode,
                                            FS_OpenMode(FSOM_OPEN_ALWAYS |
                                                        (o->nonblocking ? FSOM_NONBLOCKING : 0)));
    REPORT("%s open %d %s", o->label, int(ok), err(storage_file_get_error(file)));
    mavo_delay_ms(o->hold_ms);
    // Printed before the free, because the free can wake a waiting thread of higher priority whose
    // "open" line would otherwise come first.
    REPORT("%s close", o->label);
    storage_file_free(file);
    return 0;
}

void open_rules() {
    storage_common_mkdir(g_storage, "/ext/shared");
    write_text("/ext/shared.txt", "shared");
    // A low-priority writer holds the path; a high one is refused at once, a normal one waits.
    static const Opener writer = {"writer", FSAM_WRITE, false, false, 300};
    static const Opener hasty = {"hasty", FSAM_READ, true, false, 0};
    static const Opener patient = {"patient", FSAM_WRITE, false, false, 50};
    // The openers are static, so the pointers stay valid for the threads. The cast removes const
    // only to fit the void* context; opener() puts it back.
    MavoThread* w = client("Writer", MavoThreadPriorityLow, nullptr, opener, (void*)&writer);
    // Each 20 ms pause lets the thread just started make its request before the next one. The
    // writer, with the lowest priority, thus opens first, and the others arrive at about 20, 40
    // and 60 ms, well inside its 300 ms hold.
    mavo_delay_ms(20);
    MavoThread* p = client("Patient", MavoThreadPriorityNormal, nullptr, opener, (void*)&patient);
    mavo_delay_ms(20);
    MavoThread* h = client("Hasty", MavoThreadPriorityHigh, nullptr, opener, (void*)&hasty);
    mavo_delay_ms(20);
    REPORT("remove while open %s", err(storage_common_remove(g_storage, "/ext/shared.txt")));
    finish(h);
    finish(w);
    finish(p);

    // Readers share; a writer of a read path waits.
    static const Opener reader1 = {"reader1", FSAM_READ, false, false, 200};
    static const Opener reader2 = {"reader2", FSAM_READ, false, false, 100};
    static const Opener late_writer = {"late writer", FSAM_WRITE, false, false, 0};
    // There is no pause between the readers: their priorities order the opens, and the holds order
    // the closes, 100 ms for reader2 before 200 ms for reader1.
    MavoThread* r1 = client("Reader1", MavoThreadPriorityHigh, nullptr, opener, (void*)&reader1);
    MavoThread* r2 = client("Reader2", MavoThreadPriorityLow, nullptr, opener, (void*)&reader2);
    mavo_delay_ms(20);
    // Starts while both readers hold the file, so it has to wait for the last of them, not just
    // for the first close.
    MavoThread* lw =
        client("LateWriter", MavoThreadPriorityNormal, nullptr, opener, (void*)&late_writer);
    finish(r1);
    finish(r2);
    finish(lw);

    // A directory open waits for the other directory handle's close.
    static const Opener dir1 = {"dir1", FSAM_READ, false, true, 100};
    static const Opener dir2 = {"dir2", FSAM_READ, false, true, 0};
    MavoThread* d1 = client("Dir1", MavoThreadPriorityLow, nullptr, opener, (void*)&dir1);
    mavo_delay_ms(20);
    // Unlike file readers, two directory handles do not share a path: even with high priority this
    // open waits until dir1 closes after its 100 ms.
    MavoThread* d2 = client("Dir2", MavoThreadPriorityHigh, nullptr, opener, (void*)&dir2);
    finish(d1);
    finish(d2);
}

// ---- Pieces
// --------------------------------------------------------------------------------------

// A stand-in service on a queue of its own: records each request's count and answers with
// the count the scenario allows, so that the split is seen request by request.
struct StandIn {
    Storage storage;
    uint32_t available; // bytes the "file" still has
    // Grows by one " count" per request, at most six characters, so the few requests of a case fit
    // easily.
    char log[160];
};

// Answers requests until the shutdown arrives. The result and the file's error are filled in
// before the event flag is set, because the flag wakes the client, which may then read them and
// give up the memory they lie in.
int32_t stand_in_server(void* context) {
    auto* s = static_cast<StandIn*>(context);
    StorageMessage message;
    while (mavo_message_queue_get(s->storage.message_queue, &message, MavoWaitForever) ==
           MavoStatusOk) {
        if (message.command == StorageCommandCommonShutdown) {
            // The shutdown call waits for its flag too, so it must be set before the loop is left.
            mavo_event_flag_set(message.lock, STORAGE_API_LOCK_DONE);
            break;
        }
        const bool read = message.command == StorageCommandFileRead;
        // The request carries its count in 16 bits, which is why one piece cannot exceed 65535
        // bytes.
        const uint16_t asked =
            read ? message.data->fread.bytes_to_read : message.data->fwrite.bytes_to_write;
        // For the case with 100000 bytes the first request leaves 34465, so the second asks for
        // 65535 and gets 34465, the short piece that ends the transfer.
        const uint16_t done = uint16_t(asked < s->available ? asked : s->available);
        s->available -= done;
        File* file = read ? message.data->fread.file : message.data->fwrite.file;
        // Marks a short answer as a plain end of data, so that it is the count and not an error
        // that stops the client.
        file->error_id = FSE_OK;
        message.return_data->uint16_value = done;
        size_t used = strlen(s->log);
        snprintf(s->log + used, sizeof s->log - used, " %u", unsigned(asked));
        mavo_event_flag_set(message.lock, STORAGE_API_LOCK_DONE);
    }
    return 0;
}

void pieces_case(const char* label, bool read, uint32_t available, size_t amount) {
    static StandIn s;
    // The object is static and shared by the cases; clearing it removes the previous log and the
    // pointer to the freed queue.
    memset(&s, 0, sizeof s);
    // The queue must exist before the server thread starts, since waiting on it is the first thing
    // the server does.
    s.storage.message_queue =
        mavo_message_queue_alloc(STORAGE_QUEUE_LENGTH, sizeof(StorageMessage));
    s.available = available;
    MavoThread* server = client("StandIn", MavoThreadPriorityHigh, nullptr, stand_in_server, &s);
    File file = {};
    file.storage = &s.storage;
    file.type = FileTypeOpenFile;
    // Static because 200000 bytes would not fit on the runner's 8192-byte stack; amount must not
    // exceed this size.
    static uint8_t buffer[200000];
    const size_t done =
        read ? storage_file_read(&file, buffer, amount) : storage_file_write(&file, buffer, amount);
    // Makes the server leave its loop, so the join below can return. Only then may the queue be
    // freed, and the log is no longer being written when it is printed.
    storage_common_shutdown(&s.storage);
    finish(server);
    mavo_message_queue_free(s.storage.message_queue);
    REPORT("%s %u ->%s", label, unsigned(done), s.log);
}

void pieces() {
    pieces_case("read 200000 of 300000", true, 300000, 200000);
    pieces_case("read 70000 of 100000", true, 100000, 70000);
    pieces_case("read 200000 of 100000", true, 100000, 200000);
    pieces_case("read 0", true, 100, 0);
    // An exact multiple, 2 * 65535: the transfer must end after two requests without an empty
    // third.
    pieces_case("write 131070", false, 1000000, 131070);

    // The same through the service and the card.
    static uint8_t data[200000];
    for (uint32_t i = 0; i < sizeof data; ++i) {
        // Mixing in the second byte stretches the period from 256 to 65536 bytes. A piece is 65535
        // long, so the second piece differs from the first, and one written twice or out of place
        // would show.
        data[i] = uint8_t(i ^ (i >> 8));
    }
    File* file = storage_file_alloc(g_storage);
    storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    const size_t written = storage_file_write(file, data, 100000);
    storage_file_close(file);
    static uint8_t back[200000];
    storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    // Asks for twice what the file holds, so the read has to end by itself at 100000 bytes.
    const size_t got = storage_file_read(file, back, sizeof back);
    storage_file_free(file);
    REPORT("card wrote %u read %u match %d", unsigned(written), unsigned(got),
           int(memcmp(back, data, 100000) == 0));
}

// ---- Shutdown ----------------------------------------------------------------------------------

int32_t late_client(void*) {
    // Reported before the request because the call is not expected to return; the line after it
    // would appear only if the service still answered.
    REPORT("late request sent");
    const FS_Error e = storage_common_stat(g_storage, "/ext/x", nullptr);
    REPORT("late request answered %s", err(e));
    return 0;
}

void shutdown() {
    static uint8_t data[kShutdownBytes];
    for (uint32_t i = 0; i < kShutdownBytes; ++i) {
        data[i] = shutdown_byte(i);
    }
    // Neither this file nor the reader is closed or freed here, so the data can be complete on the
    // card only if the shutdown itself syncs what is open for writing.
    File* file = storage_file_alloc(g_storage);
    bool ok = storage_file_open(file, kShutdownFile, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    ok = ok && storage_file_write(file, data, kShutdownBytes) == kShutdownBytes;
    File* reader = storage_file_alloc(g_storage);
    write_text("/ext/r.txt", "r");
    ok = ok && storage_file_open(reader, "/ext/r.txt", FSAM_READ, FSOM_OPEN_EXISTING);
    REPORT("open for writing %d", int(ok));
    PowerEvent event = {PowerEventShutdown};
    mavo_pubsub_publish(g_power.event_pubsub, &event);
    REPORT("shutdown event handled");
    // This thread is never passed to finish(): it stays blocked in its request, and joining it
    // would block the runner before its last report.
    MavoThread* late = client("Late", MavoThreadPriorityHigh, nullptr, late_client);
    mavo_delay_ms(500);
    // After half a second a served request would have let the thread end, so any state but stopped
    // means it still waits.
    REPORT("late request still waiting %d",
           int(mavo_thread_get_state(late) != MavoThreadStateStopped));
}

// ---- MakePartitions
// ------------------------------------------------------------------------------

void make_partitions() {
    // The partitioning of "/" is denied while the backup storage is read-only, so the order of
    // these two calls matters.
    REPORT("read-only off %d", int(storage_backup_set_readonly(g_storage, false)));
    REPORT("make %s", err(storage_sd_make_filesystem(g_storage, "/")));
}

// ---- CardFault ---------------------------------------------------------------------------------

void card_fault() {
    // Written and closed before the fault, so this is the file that must still be readable
    // afterwards.
    REPORT("before %d", int(write_text("/ext/before.txt", "kept")));
    static uint8_t piece[kFaultPiece];
    memset(piece, 0x5A, sizeof piece);
    File* file = storage_file_alloc(g_storage);
    bool ok = storage_file_open(file, "/ext/fault.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    uint32_t i = 0;
    for (; ok && i < kFaultPieces; ++i) {
        const size_t written = storage_file_write(file, piece, sizeof piece);
        // The sync after each piece forces it out to the card, so a fault is noticed at the piece
        // it hit and not at some later one.
        ok = written == sizeof piece && storage_file_sync(file);
    }
    if (ok) {
        REPORT("all pieces written");
    } else {
        // The loop counts the failed piece as well before it tests ok: if the third piece fails at
        // i = 2, the increment makes it 3, and i - 1 gives the 2 pieces that went through.
        REPORT("failed after %u pieces: %s", unsigned(i - 1), err(storage_file_get_error(file)));
    }
    const bool closed = storage_file_close(file);
    REPORT("close %d %s", int(closed), err(storage_file_get_error(file)));
    storage_file_free(file);
    // Shows that the service still answers after the fault, with an error, instead of leaving the
    // client waiting.
    REPORT("stat after %s", err(storage_common_stat(g_storage, "/ext/before.txt", nullptr)));
}

// ---- FormatMount -------------------------------------------------------------------------------

void format_mount() {
    write_text("/ext/old.txt", "old");
    REPORT("format %s", err(storage_sd_format(g_storage, "/ext")));
    SDInfo card;
    const FS_Error info = storage_sd_info(g_storage, "/ext", &card);
    REPORT("info %s fs %u label '%s'", err(info), unsigned(card.fs_type), card.label);
    // Asked before the new file is written and kept in a variable, so the answer describes the
    // freshly formatted volume.
    const FS_Error old = storage_common_stat(g_storage, "/ext/old.txt", nullptr);
    REPORT("old %s new %d", err(old), int(write_text("/ext/new.txt", "new")));
    REPORT("unmount %s", err(storage_sd_unmount(g_storage, "/ext")));
    const FS_Error after = storage_common_stat(g_storage, "/ext/new.txt", nullptr);
    // The unmounted volume refuses both the stat and the mount, so a mount request does not bring
    // it back.
    REPORT("stat %s mount %s", err(after), err(storage_sd_mount(g_storage, "/ext")));
    // "Not exist" instead of "not ready" shows that unmounting /ext left the backup volume
    // mounted.
    REPORT("backup %s", err(storage_common_stat(g_storage, "/bkp/x", nullptr)));
}

// ---- Bench -------------------------------------------------------------------------------------

size_t g_startup_heap; // bytes the service's start-up took from the heap

// Fractions of a microsecond are dropped, so the benches time a whole loop and not single
// requests.
uint32_t now_us() {
    return mavo_hal_cpu_get_cycle_count() / mavo_hal_cpu_get_cycles_per_us();
}

void bench_requests(bool reads) {
    constexpr uint32_t kRequests = 2000;
    static uint8_t block[512];
    write_text("/ext/bench.txt", "bench");
    File* file = storage_file_alloc(g_storage);
    if (reads) {
        File* writer = storage_file_alloc(g_storage);
        storage_file_open(writer, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        for (uint32_t i = 0; i < 64; ++i) {
            // 64 blocks of 512 bytes make a 32 KiB file for the timed reads.
            storage_file_write(writer, block, sizeof block);
        }
        // The writer must be released first, because an open for reading waits while the path is
        // open for writing.
        storage_file_free(writer);
        storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    }
    FileInfo info;
    uint32_t failures = 0;
    const uint32_t start = now_us();
    for (uint32_t i = 0; i < kRequests; ++i) {
        if (reads) {
            // Back to the start after each 64 blocks, where the file ends. For 2000 reads that
            // makes 32 seeks, which are included in the time but not in the printed number of
            // requests.
            if (i % 64 == 0) {
                storage_file_seek(file, 0, true);
            }
            failures += storage_file_read(file, block, sizeof block) != sizeof block;
        } else {
            failures += storage_common_stat(g_storage, "/ext/bench.txt", &info) != FSE_OK;
        }
    }
    // Taken before the free, so closing the file is not part of the measured time.
    const uint32_t elapsed = now_us() - start;
    storage_file_free(file);
    REPORT("bench %lu requests in %lu us, %lu failed", (unsigned long)kRequests,
           (unsigned long)elapsed, (unsigned long)failures);
}

void bench_throughput(bool reads) {
    // One byte more than a single request can carry, so each call becomes two requests, 65535
    // bytes and 1 byte, and the 32 calls make 64 requests.
    constexpr uint32_t kPiece = 65536;
    constexpr uint32_t kPieces = 32; // 2 MiB
    static uint8_t piece[kPiece];
    File* file = storage_file_alloc(g_storage);
    if (reads) {
        storage_file_open(file, "/ext/through.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        for (uint32_t i = 0; i < kPieces; ++i) {
            storage_file_write(file, piece, kPiece);
        }
        storage_file_close(file);
        storage_file_open(file, "/ext/through.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    } else {
        storage_file_open(file, "/ext/through.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    }
    uint64_t bytes = 0;
    const uint32_t start = now_us();
    for (uint32_t i = 0; i < kPieces; ++i) {
        // Adds up what was really transferred; a short or failed call shows as less than 2097152
        // bytes in the report.
        bytes += reads ? storage_file_read(file, piece, kPiece)
                       : storage_file_write(file, piece, kPiece);
    }
    const uint32_t elapsed = now_us() - start;
    storage_file_free(file);
    REPORT("bench %lu bytes in %lu us", (unsigned long)bytes, (unsigned long)elapsed);
}

void bench_heap() {
    File* files[16];
    for (File*& f : files) {
        // The File objects are allocated before the first heap reading, so the difference counts
        // only what opening the files takes.
        f = storage_file_alloc(g_storage);
    }
    const size_t before = xPortGetFreeHeapSize();
    uint32_t opened = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        char path[32];
        snprintf(path, sizeof path, "/ext/heap%02u.bin", unsigned(i));
        opened += storage_file_open(files[i], path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    }
    // Read while all the files are still open; the free below would give the memory back.
    const size_t open_heap = before - xPortGetFreeHeapSize();
    for (File* f : files) {
        storage_file_free(f);
    }
    REPORT("bench heap start-up %lu bytes, %lu files open %lu bytes", (unsigned long)g_startup_heap,
           (unsigned long)opened, (unsigned long)open_heap);
}

void bench() {
    // A kind that is not listed measures nothing, and the runner still prints its closing line.
    switch (BenchKind(parameter(1))) {
    case BenchKind::Stats:
        bench_requests(false);
        break;
    case BenchKind::Reads512:
        bench_requests(true);
        break;
    case BenchKind::Writes64K:
        bench_throughput(false);
        break;
    case BenchKind::Reads64K:
        bench_throughput(true);
        break;
    case BenchKind::Heap16Files:
        bench_heap();
        break;
    }
}

void run(StorageScenario s) {
    switch (s) {
    case StorageScenario::StartUp:
        start_up();
        break;
    case StorageScenario::Files:
        // The order matters: files_paths() expects /ext/f.bin as this function leaves it.
        files_read_write();
        files_paths();
        files_backup();
        break;
    case StorageScenario::Aliases:
        aliases();
        break;
    case StorageScenario::OpenRules:
        open_rules();
        break;
    case StorageScenario::Pieces:
        pieces();
        break;
    case StorageScenario::Shutdown:
        shutdown();
        break;
    case StorageScenario::MakePartitions:
        make_partitions();
        break;
    case StorageScenario::CardFault:
        card_fault();
        break;
    case StorageScenario::FormatMount:
        format_mount();
        break;
    case StorageScenario::Bench:
        bench();
        break;
    }
}

int32_t runner(void*) {
    // Comes first so that the service's trace lines reach the serial log too, where a host test
    // counts them.
    mavo_log_set_level(MavoLogLevelTrace);
    // The channel must exist before the record is created, because a service waiting for the
    // record may use it at once.
    g_power.event_pubsub = mavo_pubsub_alloc();
    const size_t heap_before = xPortGetFreeHeapSize();
    mavo_record_create(RECORD_POWER, &g_power);
    // Returns only when the storage service has created its record, so the heap difference taken
    // next covers its start-up, and no scenario runs before the service is there.
    g_storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    g_startup_heap = heap_before - xPortGetFreeHeapSize();
    const auto s = StorageScenario(parameter(0));
    run(s);
    REPORT("scenario %u done", unsigned(s));
    // The runner does not return after its last report, and the return below is never reached.
    for (;;) {
        mavo_delay_ms(1000);
    }
    return 0;
}

} // namespace

extern "C" {
// A const object at namespace scope is private to its file in C++; extern makes the tables and
// counts visible to the code that starts the services.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {runner, "Runner", nullptr, 8192, MorvikInternalApplicationFlagDefault},
};
// Written by hand, so it has to be changed together with the entries above.
extern const size_t MORVIK_SERVICES_COUNT = 2;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
