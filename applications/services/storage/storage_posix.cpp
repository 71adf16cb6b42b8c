#include "applications/services/storage/storage_posix.h"

#include <stdlib.h>

#include "core/check.h"

namespace {

// An ordered map from descriptor to handle: a sorted array, grown on the heap. Descriptors
// are few, so a search and a move of the tail are cheaper than a tree.
struct DescriptorMap {
    struct Item {
        uint16_t descriptor;
        File* file;
    };
    Item* items;
    size_t size;
    size_t capacity;
};

struct StoragePosix {
    Storage* storage;
    DescriptorMap files;
};

StoragePosix* g_instance;

constexpr size_t kInitialCapacity = 4;

} // namespace

extern "C" {

void storage_posix_api_init(Storage* storage) {
    mavo_check(storage);
    mavo_check(g_instance == nullptr);
    auto* posix = static_cast<StoragePosix*>(calloc(1, sizeof(StoragePosix)));
    posix->storage = storage;
    posix->files.items =
        static_cast<DescriptorMap::Item*>(calloc(kInitialCapacity, sizeof(DescriptorMap::Item)));
    posix->files.capacity = kInitialCapacity;
    g_instance = posix;
}

Storage* storage_posix_api_storage(void) {
    return g_instance ? g_instance->storage : nullptr;
}

size_t storage_posix_api_descriptor_count(void) {
    return g_instance ? g_instance->files.size : 0;
}

} // extern "C"
