// The graphics library's OS hooks on the runtime: its threads are runtime threads, its mutexes
// (the global lock among them) plain runtime mutexes, its thread synchronisation a thread flag.
#include "core/check.h"
#include "core/kernel.h"
#include "core/sync.h"
#include "core/thread.h"
#include "lvgl.h"

namespace {

// The flag is set on the waiting thread, not on the sync object, so all sync objects share this
// bit.
constexpr uint32_t kSyncFlag = 1;

// The graphics library's priorities on the runtime's.
constexpr MavoThreadPriority lv_prio_map[] = {
    MavoThreadPriorityLowest, // LV_THREAD_PRIO_LOWEST
    MavoThreadPriorityLow,    // LV_THREAD_PRIO_LOW
    MavoThreadPriorityNormal, // LV_THREAD_PRIO_MID
    MavoThreadPriorityHigh,   // LV_THREAD_PRIO_HIGH
    MavoThreadPriorityHighest // LV_THREAD_PRIO_HIGHEST
};

// Adapts the library's void callback to the runtime's thread signature. It reads the callback from
// the lv_thread_t itself, so that structure must still exist when the thread starts running.
int32_t thread_body(void* context) {
    auto* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

lv_result_t result(MavoStatus status) {
    return status == MavoStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

} // namespace

extern "C" {

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    mavo_check(thread && callback);
    // Stored before the thread starts, because thread_body reads both fields.
    thread->callback = callback;
    thread->user_data = user_data;
    thread->mavo_thread = mavo_thread_alloc_ex(name, uint32_t(stack_size), thread_body, thread);
    // The priority indexes lv_prio_map, so it must lie within the table; the unsigned cast makes a
    // negative value fail as well.
    mavo_check(unsigned(prio) <= LV_THREAD_PRIO_HIGHEST);
    mavo_thread_set_priority(thread->mavo_thread, lv_prio_map[prio]);
    mavo_thread_start(thread->mavo_thread);
    return LV_RESULT_OK;
}

// Any real thread crashes the system here; only a null pointer gets as far as the return.
lv_result_t lv_thread_delete(lv_thread_t* thread) {
    if (thread != nullptr) {
        mavo_crash("MavoOsal: Cannot delete threads");
    }
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->mavo_mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return result(mavo_mutex_acquire(mutex->mavo_mutex, MavoWaitForever));
}

lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    return lv_mutex_lock(mutex);
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return result(mavo_mutex_release(mutex->mavo_mutex));
}

// Clears the pointer after freeing, so the mutex needs lv_mutex_init before it is used again.
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    mavo_mutex_free(mutex->mavo_mutex);
    mutex->mavo_mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

// Consumes a signal that came earlier, or registers the calling thread and blocks. There is room
// for one thread id, so a sync object serves one waiter at a time.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    {
        // Checking for a pending signal and registering must be one step: a signal landing between
        // them would see no waiter, set sync_pending and leave this thread asleep.
        mavo::CriticalSection critical;
        bool pending = sync->sync_pending;
        sync->sync_pending = false;
        if (pending) {
            return LV_RESULT_OK;
        }
        sync->sync_thread = mavo_thread_get_current_id();
    }
    // Blocks outside the critical section. A signal arriving just before this call already finds
    // the registered thread and sets its flag.
    uint32_t flags = mavo_thread_flags_wait(kSyncFlag, MavoFlagWaitAny, MavoWaitForever);
    return (flags & MavoFlagError) != 0 ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// Wakes the registered waiter, or leaves a note for the next wait. The note is a bool, so three
// signals before a wait release only one wait.
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    MavoThreadId waiting;
    {
        mavo::CriticalSection critical;
        waiting = sync->sync_thread;
        // Taking the waiter out means a second signal becomes pending instead of flagging the same
        // thread twice.
        sync->sync_thread = nullptr;
        if (waiting == nullptr) {
            sync->sync_pending = true;
        }
    }
    if (waiting != nullptr) {
        mavo_thread_flags_set(waiting, kSyncFlag);
    }
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t* sync) {
    return lv_thread_sync_signal(sync);
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    (void)sync;
    return LV_RESULT_OK;
}

void lv_assert_handler(void) {
    mavo_crash("Graphics library assertion");
}

} // extern "C"
