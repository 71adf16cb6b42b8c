// A service table of its own, to watch the start-up: each service logs how it runs, the last
// one watches the heap across the start-up hook's short-lived thread.
#include "FreeRTOS.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "lib/firmware_applications_u5/applications.h"
#include "task.h"

namespace {

constexpr const char* kTag = "Test";

void report_self(const char* what) {
    MavoThread* self = mavo_thread_get_current();
    mavo_log_print_format(MavoLogLevelInfo, kTag, "%s runs at %u as %s", what,
                          unsigned(uxTaskPriorityGet(nullptr)),
                          mavo_thread_get_appid(mavo_thread_get_id(self)));
}

[[noreturn]] void sleep_forever() {
    for (;;) {
        mavo_delay_ms(100000);
    }
}

int32_t alpha(void*) {
    report_self("Alpha");
    sleep_forever();
}

int32_t beta(void*) {
    report_self("Beta");
    sleep_forever();
}

// Watches the heap from before the hook thread exists until well after it was finalised.
int32_t gamma(void*) {
    report_self("Gamma");
    const size_t before = xPortGetFreeHeapSize();
    mavo_delay_ms(200);
    const size_t after = xPortGetFreeHeapSize();
    mavo_log_print_format(MavoLogLevelInfo, kTag, "heap after hook: %s (%d bytes)",
                          before == after ? "balanced" : "leaked", int(before) - int(after));
    sleep_forever();
}

void hook() {
    mavo_log_print_format(MavoLogLevelInfo, kTag, "hook runs in %s as %s", pcTaskGetName(nullptr),
                          mavo_thread_get_appid(mavo_thread_get_current_id()));
}

} // namespace

extern "C" {

extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {alpha, "Alpha", "alpha", 2048, MorvikInternalApplicationFlagDefault},
    {beta, "Beta", "beta", 4096, MorvikInternalApplicationFlagDefault},
    {gamma, "Gamma", "gamma", 1024, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = sizeof(MORVIK_SERVICES) / sizeof(MORVIK_SERVICES[0]);

extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {{hook, 1024}};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 1;
}
