// The OS hooks without an operating system (host tools and tests): no threads, so the
// renderer runs on the caller's thread; the lock and the synchronisation do nothing.
#include <stdlib.h>

#include "lvgl.h"

extern "C" {

// Lets code written against the thread, lock and signal calls run on a single thread. Creating or
// deleting a thread reports LV_RESULT_INVALID and the callback is not called, while the lock and
// signal calls report success so that callers carry on. The only state that changes after
// initialisation is the pending flag of a sync object, and no call here blocks on it.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    (void)thread;
    (void)name;
    (void)prio;
    (void)callback;
    (void)stack_size;
    (void)user_data;
    return LV_RESULT_INVALID;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->mavo_mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    (void)mutex;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    (void)mutex;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    (void)mutex;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    (void)mutex;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

// Returns at once even when nothing was signalled: with a single thread, nobody else could send
// the signal while this one waits.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    sync->sync_pending = true;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t* sync) {
    return lv_thread_sync_signal(sync);
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    (void)sync;
    return LV_RESULT_OK;
}

// Does not return: a failed assertion ends the process.
void lv_assert_handler(void) {
    abort();
}

} // extern "C"
