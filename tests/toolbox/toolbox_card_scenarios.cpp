// The toolbox on the storage service: the test image starts "StorageSrv", then the "Runner",
// which stands in for the power service (it publishes the record "power"), waits for
// "storage", unpacks the archives of a folder of the card one after another, reports each
// under the tag "Test", and ends the boot with a reset.
#include <stdint.h>
#include <string.h>

#include "applications/services/power/power.h"
#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "hal/power.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/memory_map.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/tar/tar_archive.h"
#include "toolbox_card_scenarios.h"

// The power service as far as the storage service sees it: a record with an event channel.
struct Power {
    MavoPubSub* event_pubsub;
};

extern "C" MavoPubSub* power_get_pubsub(Power* power) {
    mavo_check(power);
    return power->event_pubsub;
}

namespace {

#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

constexpr size_t kMaxArchives = 16;
constexpr size_t kNameLength = 64;

Storage* g_storage;
Power g_power;

uint8_t parameter(uint32_t index) {
    return *reinterpret_cast<volatile uint8_t*>(
        uintptr_t(stm32u5::address::BackupSram + 0x100 + index));
}

// The file names in `folder`, in the card's order.
size_t list_files(const char* folder, char (*names)[kNameLength]) {
    File* dir = storage_file_alloc(g_storage);
    size_t count = 0;
    if (storage_dir_open(dir, folder)) {
        FileInfo info;
        while (count < kMaxArchives && storage_dir_read(dir, &info, names[count], kNameLength)) {
            count += file_info_is_dir(&info) ? 0 : 1;
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    return count;
}

uint32_t file_crc(const char* path) {
    File* file = storage_file_alloc(g_storage);
    uint32_t crc = 0;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        crc = crc32_calc_file(file, nullptr, nullptr);
    }
    storage_file_free(file);
    return crc;
}

struct Unpacked {
    bool opened;
    bool unpacked;
    int32_t processed;
    int32_t total;
};

Unpacked unpack(const char* archive_path, const char* destination) {
    TarArchive* archive = tar_archive_alloc(g_storage);
    Unpacked u{};
    u.opened = tar_archive_open(archive, archive_path, TarOpenModeReadAuto);
    u.unpacked = u.opened && tar_archive_unpack_to(archive, destination, nullptr);
    if (u.opened) {
        tar_archive_get_read_progress(archive, &u.processed, &u.total);
    }
    tar_archive_free(archive);
    return u;
}

// Unpacks every archive of `in` into `out`/<its name>; `round` names the lines of a repeat.
void unpack_folder(const char* in, const char* out, ToolboxCardScenario s, const char* round) {
    static char names[kMaxArchives][kNameLength];
    const size_t count = list_files(in, names);
    storage_simply_mkpath(g_storage, out);
    for (size_t i = 0; i < count; ++i) {
        MavoString* source = mavo_string_alloc_printf("%s/%s", in, names[i]);
        MavoString* destination = mavo_string_alloc_printf("%s/%s", out, names[i]);
        const size_t free_before = xPortGetFreeHeapSize();
        const size_t lowest_before = xPortGetMinimumEverFreeHeapSize();
        const uint32_t start = mavo_get_tick();
        const Unpacked u = unpack(mavo_string_get_cstr(source), mavo_string_get_cstr(destination));
        const uint32_t ms = mavo_get_tick() - start;
        const size_t lowest = xPortGetMinimumEverFreeHeapSize();
        if (s == ToolboxCardScenario::Bench) {
            // The lowest free size since boot: a peak of this unpack when it went lower.
            REPORT("bench %s unpacked %d ms %lu heap peak %lu", names[i], int(u.unpacked),
                   (unsigned long)ms,
                   (unsigned long)(lowest < lowest_before ? free_before - lowest : 0));
        } else {
            REPORT("%s %s opened %d unpacked %d progress %ld/%ld heap kept %d", round, names[i],
                   int(u.opened), int(u.unpacked), long(u.processed), long(u.total),
                   int(xPortGetFreeHeapSize() == free_before));
        }
        if (s == ToolboxCardScenario::Unpack && strcmp(round, "archive") == 0) {
            REPORT("crc %s %08lx", names[i], (unsigned long)file_crc(mavo_string_get_cstr(source)));
        }
        mavo_string_free(source);
        mavo_string_free(destination);
    }
}

int32_t runner(void*) {
    g_power.event_pubsub = mavo_pubsub_alloc();
    mavo_record_create(RECORD_POWER, &g_power);
    g_storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    const auto s = ToolboxCardScenario(parameter(0));
    if (s == ToolboxCardScenario::Damaged) {
        unpack_folder("/ext/bad", "/ext/bad_out", s, "archive");
    } else {
        unpack_folder("/ext/in", "/ext/out", s, "archive");
    }
    if (s == ToolboxCardScenario::Unpack) {
        // Once more over the tree just written: the storage service's path strings keep the
        // capacity of the longest path they held, so a first unpack of longer paths than
        // ever before leaves them larger; a repeat must return every byte it takes.
        unpack_folder("/ext/in", "/ext/out", s, "again");
    }
    // Everything written is on the card before the host looks at it.
    storage_common_shutdown(g_storage);
    REPORT("scenario %u done", unsigned(s));
    mavo_delay_ms(200); // the log's last lines on the line
    mavo_hal_power_reset();
    return 0;
}

} // namespace

extern "C" {
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, MorvikInternalApplicationFlagDefault},
    {runner, "Runner", nullptr, 16384, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 2;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
