// The font registry: baked fonts by their simulated paths, file fonts in a map from path to
// the loaded font, its holders and its last use; unreferenced fonts are evicted, the least
// recently used first, once the map holds more than seven.
#include "applications/services/font_registry/font_registry.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/record.h"
#include "core/sync.h"
#include "lib/lvgl_addons/lv_fonts.h"

namespace {

// Printed with each log line here. Loads and releases log at trace level; a file that fails to
// load logs a warning.
constexpr const char* kTag = "FontRegistry";
constexpr size_t kCachedFonts = 7; // unreferenced fonts stay while the map holds no more

struct FontRegistryBaked {
    const char* simulated_path;
    const lv_font_t* font;
};

const FontRegistryBaked font_registry_baked[] = {
    {"/ext/apps_assets/shared/fonts/lumetta_regular_5.font", &lv_font_lumetta_regular_5},
    {"/ext/apps_assets/shared/fonts/lumetta_regular_9.font", &lv_font_lumetta_regular_9},
    {"/ext/apps_assets/shared/fonts/lumetta_regular_7.font", &lv_font_lumetta_regular_7},
};

// Also an entry of the baked table, so is_baked() accepts it and a caller that got it after a
// failed load can give it back like other fonts.
const lv_font_t* const kDefaultFont = &lv_font_lumetta_regular_5;

struct FontRegistryLoadedFont {
    lv_font_t* loaded_data;
    size_t references;
    // A value of the registry's access_counter, not a time; a smaller number means an older load
    // request. Giving a font back leaves it unchanged.
    size_t last_access;
};

} // namespace

struct FontRegistry {
    Storage* storage;
    // Guards loaded_fonts and access_counter. It stays held while a font file is read, so two
    // threads asking for the same new path cannot both load it.
    MavoMutex* mutex;
    mavo::HashMap<const char*, FontRegistryLoadedFont, mavo::TextHashTraits> loaded_fonts;
    size_t access_counter;
};

namespace {

void lock(FontRegistry* registry) {
    mavo_check(mavo_mutex_acquire(registry->mutex, MavoWaitForever) == MavoStatusOk);
}

void unlock(FontRegistry* registry) {
    mavo_check(mavo_mutex_release(registry->mutex) == MavoStatusOk);
}

// Compares the text of the path, not the pointer. The table is constant, so the search itself
// needs no lock.
const lv_font_t* baked(const char* path) {
    for (const FontRegistryBaked& b : font_registry_baked) {
        if (strcmp(b.simulated_path, path) == 0) {
            return b.font;
        }
    }
    return nullptr;
}

bool is_baked(const lv_font_t* font) {
    for (const FontRegistryBaked& b : font_registry_baked) {
        if (b.font == font) {
            return true;
        }
    }
    return false;
}

// At most one font without holders leaves the cache per call, once it holds more than seven.
void evict(FontRegistry* registry) {
    // With seven fonts nothing happens; with eight, one idle font may go.
    if (registry->loaded_fonts.size() <= kCachedFonts) {
        return;
    }
    const char* victim = nullptr;
    FontRegistryLoadedFont* victim_font = nullptr;
    // Picks the smallest last_access among fonts with no references: of idle fonts last asked for
    // at 4 and 9, the one at 4 goes. The walk just remembers its choice, and the map is changed
    // after it ends.
    registry->loaded_fonts.for_each([&](const char* key, FontRegistryLoadedFont& value) {
        if (value.references == 0 &&
            (victim_font == nullptr || value.last_access < victim_font->last_access)) {
            victim = key;
            victim_font = &value;
        }
    });
    // Each font still has a holder, so the map may grow past seven for now. A later load or
    // release tries again.
    if (victim == nullptr) {
        return;
    }
    mavo_log_print_format(MavoLogLevelTrace, kTag, "Font \"%s\": evicting from cache", victim);
    // The order matters: victim_font points into the map, so the font is destroyed before its
    // entry is erased, and the key text is freed last because the log and the erase still need it.
    lv_binfont_destroy(victim_font->loaded_data);
    mavo_check(registry->loaded_fonts.erase(victim));
    free(const_cast<char*>(victim)); // the map's own copy of the path
}

} // namespace

extern "C" {

const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* font_path) {
    mavo_check(registry && font_path);
    lock(registry);
    const lv_font_t* result = baked(font_path);
    if (result != nullptr) {
        mavo_log_print_format(MavoLogLevelTrace, kTag, "Font \"%s\": baked", font_path);
    } else if (FontRegistryLoadedFont* cached = registry->loaded_fonts.find(font_path)) {
        cached->references++;
        cached->last_access = ++registry->access_counter;
        mavo_log_print_format(MavoLogLevelTrace, kTag, "Font \"%s\": references=%zu (+1)",
                              font_path, cached->references);
        result = cached->loaded_data;
    } else if (lv_font_t* loaded = lv_binfont_create(font_path)) {
        registry->access_counter++;
        mavo_log_print_format(MavoLogLevelTrace, kTag, "Font \"%s\": references=1 (newly loaded)",
                              font_path);
        // The caller's string may be gone after this call, while the map needs its key for as long
        // as the entry lives.
        char* key = strdup(font_path); // the map's own copy, freed when the font is evicted
        mavo_check(key);
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): the map keeps the key
        registry->loaded_fonts.get_or_insert(key) =
            FontRegistryLoadedFont{loaded, 1, registry->access_counter};
        // The new font already has one reference, so it cannot be the one evicted here.
        evict(registry);
        result = loaded;
    } else {
        mavo_log_print_format(MavoLogLevelWarn, kTag, "Font \"%s\" failed to load, using default",
                              font_path);
        result = kDefaultFont;
    }
    unlock(registry);
    return result;
}

void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font) {
    mavo_check(registry && font);
    // Baked fonts have no count and no map entry, so they are turned away before the lock and the
    // search.
    if (is_baked(font)) {
        return;
    }
    lock(registry);
    const char* path = nullptr;
    FontRegistryLoadedFont* entry = nullptr;
    // The map is keyed by path but the caller has just the font pointer, so the entry is found by
    // walking the values.
    registry->loaded_fonts.for_each([&](const char* key, FontRegistryLoadedFont& value) {
        if (value.loaded_data == font) {
            path = key;
            entry = &value;
        }
    });
    if (entry == nullptr) {
        mavo_crash("Font provided to `unload` is not loaded in this FontRegistry");
    }
    entry->references--;
    mavo_log_print_format(MavoLogLevelTrace, kTag, "Font \"%s\": references=%zu (-1)", path,
                          entry->references);
    // At zero references this font may itself be destroyed here, so the caller must not use it
    // after its last release.
    evict(registry);
    unlock(registry);
}

int32_t font_registry_startup(void* arg) {
    (void)arg;
    auto* registry = static_cast<FontRegistry*>(malloc(sizeof(FontRegistry)));
    mavo_check(registry);
    // malloc gives raw memory; the map member has to be constructed before set_allocator() is
    // called on it.
    new (registry) FontRegistry{};
    registry->storage = static_cast<Storage*>(mavo_record_open(RECORD_STORAGE));
    registry->mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    registry->loaded_fonts.set_allocator(mavo::runtime_allocator());
    registry->access_counter = 0;
    // Published last, because other threads can reach the registry from here on.
    mavo_record_create(RECORD_FONT_REGISTRY, registry);
    return 0;
}

} // extern "C"
