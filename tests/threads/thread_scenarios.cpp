// Thread scenarios, chosen by the byte at backup SRAM offset 0x100, run by the service
// "Runner". Each reports through the log under the tag "Test".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "hal/nvm.h"
#include "lib/firmware_applications_u5/applications.h"
#include "stm32u5/core.h"
#include "task.h"
#include "timers.h"

namespace {

#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

const char* state_name(MavoThreadState state) {
    switch (state) {
    case MavoThreadStateStopped:
        return "Stopped";
    case MavoThreadStateStopping:
        return "Stopping";
    case MavoThreadStateStarting:
        return "Starting";
    case MavoThreadStateRunning:
        return "Running";
    }
    return "?";
}

char g_states[160];

void record_state(MavoThread*, MavoThreadState state, void*) {
    char entry[40];
    snprintf(entry, sizeof entry, "%s%s@%s", g_states[0] ? " " : "", state_name(state),
             pcTaskGetName(nullptr));
    strncat(g_states, entry, sizeof g_states - strlen(g_states) - 1);
}

int32_t return_seven(void*) {
    return 7;
}

void lifecycle() {
    MavoThread* t = mavo_thread_alloc_ex("Worker", 1024, return_seven, nullptr);
    mavo_thread_set_state_callback(t, record_state);
    mavo_thread_start(t);
    mavo_thread_join(t);
    REPORT("states: %s", g_states);
    REPORT("return code: %d", int(mavo_thread_get_return_code(t)));
    mavo_thread_free(t);
}

void delays() {
    const uint32_t start = mavo_get_tick();
    mavo_delay_ms(10);
    REPORT("delay_ms(10) took %u ticks", unsigned(mavo_get_tick() - start));
    const uint32_t before = mavo_get_tick();
    mavo_delay_ms(0);
    REPORT("delay_ms(0) took %u ticks", unsigned(mavo_get_tick() - before));
}

void flags() {
    REPORT("set bit 31: %08x",
           unsigned(mavo_thread_flags_set(mavo_thread_get_current_id(), 1u << 31)));
    REPORT("set null: %08x", unsigned(mavo_thread_flags_set(nullptr, 1)));
    REPORT("wait no timeout: %08x", unsigned(mavo_thread_flags_wait(1, MavoFlagWaitAny, 0)));
    const uint32_t start = mavo_get_tick();
    const uint32_t result = mavo_thread_flags_wait(1, MavoFlagWaitAny, 5);
    REPORT("wait 5: %08x after %u ticks", unsigned(result), unsigned(mavo_get_tick() - start));
    REPORT("set 0x5: %08x", unsigned(mavo_thread_flags_set(mavo_thread_get_current_id(), 0x5)));
    REPORT("wait all 0x5: %08x", unsigned(mavo_thread_flags_wait(0x5, MavoFlagWaitAll, 0)));
    REPORT("after clear: %08x", unsigned(mavo_thread_flags_wait(0x5, MavoFlagWaitAny, 0)));
}

// A lower-priority thread sets flag 2 after a while; the waiter wants 1 and 2 together.
int32_t set_later(void* target) {
    mavo_delay_ms(3);
    mavo_thread_flags_set(target, 0x2);
    return 0;
}

void flags_wait_all() {
    mavo_thread_flags_set(mavo_thread_get_current_id(), 0x1);
    MavoThread* t = mavo_thread_alloc_ex("Setter", 1024, set_later, mavo_thread_get_current_id());
    mavo_thread_start(t);
    REPORT("wait all 0x3: %08x", unsigned(mavo_thread_flags_wait(0x3, MavoFlagWaitAll, 100)));
    mavo_thread_join(t);
    mavo_thread_free(t);
}

// Waits that fail, at once or after their timeout, leave the bit they already had.
void flags_kept_by_failed_waits() {
    mavo_thread_flags_set(mavo_thread_get_current_id(), 0x1);
    REPORT("wait all 0x3 now: %08x", unsigned(mavo_thread_flags_wait(0x3, MavoFlagWaitAll, 0)));
    REPORT("wait all 0x3 for 5: %08x", unsigned(mavo_thread_flags_wait(0x3, MavoFlagWaitAll, 5)));
    REPORT("wait any 0x1: %08x", unsigned(mavo_thread_flags_wait(0x1, MavoFlagWaitAny, 0)));
    REPORT("consumed: %08x", unsigned(mavo_thread_flags_wait(0x1, MavoFlagWaitAny, 0)));
}

int32_t report_appid(void*) {
    REPORT("child appid: %s", mavo_thread_get_appid(mavo_thread_get_current_id()));
    return 0;
}

// Runs in the kernel's timer thread, which is no runtime thread.
void timer_allocates(TimerHandle_t) {
    mavo_thread_start(mavo_thread_alloc_ex("Orphan", 1024, report_appid, nullptr));
}

void appids() {
    REPORT("null id: %s", mavo_thread_get_appid(nullptr));
    REPORT("own: %s", mavo_thread_get_appid(mavo_thread_get_current_id()));
    MavoThread* child = mavo_thread_alloc_ex("Child", 1024, report_appid, nullptr);
    mavo_thread_start(child);
    mavo_thread_join(child);
    mavo_thread_free(child);
    static StaticTimer_t storage;
    TimerHandle_t timer = xTimerCreateStatic("t", 1, pdFALSE, nullptr, timer_allocates, &storage);
    xTimerStart(timer, 0);
    mavo_delay_ms(5);
}

void priorities() {
    MavoThread* t = mavo_thread_alloc_ex("Prio", 1024, return_seven, nullptr);
    mavo_thread_set_priority(t, MavoThreadPriorityIsr);
    mavo_thread_set_stack_size(t, 262140);
    REPORT("largest stack accepted");
    mavo_thread_free(t);
}

int32_t sleeper(void*) {
    mavo_delay_ms(50);
    return 0;
}

void start_twice() {
    MavoThread* t = mavo_thread_alloc_ex("Twice", 1024, sleeper, nullptr);
    mavo_thread_set_priority(t, MavoThreadPriorityHigh);
    mavo_thread_start(t);
    mavo_thread_start(t);
}

// A service whose entry returns.
int32_t returner(void*) {
    return 0;
}

MavoThread* start_service(MavoThreadCallback body) {
    MavoThread* s = mavo_thread_alloc_service("Svc", 1024, body, nullptr);
    mavo_thread_start(s);
    return s;
}

void stack_size(size_t size) {
    MavoThread* t = mavo_thread_alloc();
    mavo_thread_set_stack_size(t, size);
}

void run(uint8_t scenario) {
    switch (scenario) {
    case 1:
        lifecycle();
        break;
    case 2:
        delays();
        break;
    case 3:
        flags();
        break;
    case 4:
        flags_wait_all();
        break;
    case 5:
        appids();
        break;
    case 6:
        priorities();
        break;
    case 7:
        flags_kept_by_failed_waits();
        break;
    // Each of these must crash.
    case 20:
        mavo_thread_join(mavo_thread_get_current());
        break;
    case 21:
        start_twice();
        break;
    case 22:
        stack_size(262144);
        break;
    case 23:
        stack_size(0);
        break;
    case 24:
        stack_size(1026);
        break;
    case 25:
        mavo_thread_set_current_priority(MavoThreadPriority(32));
        break;
    case 26:
        // A crash report is lost while another thread is mid-entry (it bypasses the log's
        // lock): let the start-up entries leave the serial line first.
        mavo_delay_ms(50);
        start_service(returner);
        mavo_delay_ms(1000); // quiet until the service's crash resets the device
        break;
    case 27:
        mavo_thread_join(start_service(sleeper));
        break;
    default:
        break;
    }
    REPORT("scenario %u done", unsigned(scenario));
}

int32_t runner(void*) {
    run(*reinterpret_cast<volatile uint8_t*>(uintptr_t(NVM_ADDRESS + 0x100)));
    for (;;) {
        mavo_delay_ms(100000);
    }
}

} // namespace

extern "C" {

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
