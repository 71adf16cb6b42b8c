#include "core/record.h"

#include <new>

#include "core/base.h"
#include "core/check.h"
#include "core/hash_map.h"
#include "core/kernel.h"
#include "core/sync.h"
#include "core/thread.h"

namespace {

constexpr uint16_t kCountLimit = 65535;

struct MavoRecordData {
    MavoThreadId owner;
    MavoEventFlag* flags;
    void* data;
    uint16_t holders_count;
    uint16_t pending_count;
    uint16_t waiting_count;
};

struct MavoRecord {
    MavoMutex* mutex;
    mavo::HashMap<const char*, MavoRecordData, mavo::TextHashTraits> records;
};

MavoRecord* mavo_record = nullptr;

class RegistryLock {
  public:
    RegistryLock() {
        mavo_check(mavo_mutex_acquire(mavo_record->mutex, MavoWaitForever) == MavoStatusOk);
    }
    ~RegistryLock() { mavo_check(mavo_mutex_release(mavo_record->mutex) == MavoStatusOk); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Under the lock: the entry of `name`, created on its first mention.
MavoRecordData& entry(const char* name) {
    MavoRecordData& record = mavo_record->records.get_or_insert(name);
    if (record.flags == nullptr) {
        record.flags = mavo_event_flag_alloc();
    }
    return record;
}

uint32_t remaining_time(uint32_t timeout, uint32_t start) {
    if (timeout == MavoWaitForever) {
        return MavoWaitForever;
    }
    uint32_t elapsed = mavo_get_tick() - start;
    return elapsed < timeout ? timeout - elapsed : 0;
}

} // namespace

extern "C" {

void mavo_record_init(void) {
    mavo_record = static_cast<MavoRecord*>(calloc(1, sizeof(MavoRecord)));
    new (mavo_record) MavoRecord{};
    mavo_record->mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    mavo_record->records.set_allocator(mavo::runtime_allocator());
}

void mavo_record_create(const char* name, void* data) {
    mavo_check(mavo_record != nullptr);
    mavo_check(name != nullptr && data != nullptr);
    RegistryLock lock;
    MavoRecordData& record = entry(name);
    mavo_check(record.owner == nullptr && record.data == nullptr && record.pending_count == 0);
    record.owner = mavo_thread_get_current_id();
    record.data = data;
    mavo_event_flag_set(record.flags, MavoRecordFlagReady);
}

void* mavo_record_open(const char* name) {
    return mavo_record_open_ex(name, MavoWaitForever);
}

void* mavo_record_open_ex(const char* name, uint32_t timeout) {
    mavo_check(mavo_record != nullptr);
    mavo_check(name != nullptr);
    uint32_t start = mavo_get_tick();
    MavoRecordData* record;
    {
        RegistryLock lock;
        record = &entry(name); // entries are never removed: the address stays valid
        mavo_check(record->waiting_count < kCountLimit);
        record->waiting_count++;
    }

    void* result = nullptr;
    while (true) {
        uint32_t wait = remaining_time(timeout, start);
        uint32_t flags = mavo_event_flag_wait(record->flags, MavoRecordFlagReady,
                                              MavoFlagWaitAny | MavoFlagNoClear, wait);
        if ((flags & MavoFlagError) != 0) {
            if (timeout == MavoWaitForever) {
                mavo_crash();
            }
            mavo_check(flags == (wait == 0 ? MavoFlagErrorResource : MavoFlagErrorTimeout));
            break;
        }
        RegistryLock lock;
        if (record->data != nullptr) {
            mavo_check(record->holders_count < kCountLimit);
            record->holders_count++;
            result = record->data;
            break;
        }
    }

    RegistryLock lock;
    if (record->waiting_count == 0) {
        mavo_crash("Waiting count mismatch");
    }
    record->waiting_count--;
    return result;
}

void mavo_record_close(const char* name) {
    mavo_check(mavo_record != nullptr);
    mavo_check(name != nullptr);
    RegistryLock lock;
    MavoRecordData* record = mavo_record->records.find(name);
    mavo_check(record != nullptr);
    if (record->pending_count > 0) {
        record->pending_count--;
        if (record->pending_count == 0) {
            mavo_event_flag_set(record->flags, MavoRecordFlagReleased);
        }
    } else if (record->holders_count > 0) {
        record->holders_count--;
    } else {
        mavo_crash("Closed more times than opened");
    }
}

} // extern "C"
