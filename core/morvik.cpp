#include "core/morvik.h"

#include "FreeRTOS.h"
#include "core/board.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "stm32u5/core.h"
#include "task.h"

namespace {

constexpr const char* kTag = "Morvik";
constexpr const char* kStartupTag = "SvcStartup";

// The core's own registers: before the scheduler starts, the kernel's masked test answers
// false whatever the mask.
void check_before_kernel() {
    mavo_check(!stm32u5::core::in_exception() && (stm32u5::core::get_primask() & 1u) == 0);
    mavo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

void run_service(const MorvikInternalApplication* service) {
    mavo_log_print_format(MavoLogLevelDebug, kStartupTag, "Starting service %s", service->name);
    MavoThread* thread = mavo_thread_alloc_service(service->name, uint32_t(service->stack_size),
                                                   service->app, nullptr);
    mavo_thread_set_appid(thread, service->appid);
    mavo_thread_start(thread);
}

void run_all_services() {
    mavo_log_print_format(MavoLogLevelInfo, kStartupTag, "Starting %d services",
                          int(MORVIK_SERVICES_COUNT));
    for (size_t i = 0; i < MORVIK_SERVICES_COUNT; ++i) {
        run_service(&MORVIK_SERVICES[i]);
    }
}

int32_t startup_hook_thread_callback(void* context) {
    static_cast<const MorvikInternalOnStartHook*>(context)->callback();
    return 0;
}

void startup_hook_thread_state_callback(MavoThread* thread, MavoThreadState state, void*) {
    mavo_assert(thread);
    if (state == MavoThreadStateStopped) {
        mavo_thread_free(thread);
    }
}

void run_startup_hook(const MorvikInternalOnStartHook* hook) {
    MavoThread* thread = mavo_thread_alloc_ex("Hook thread", uint32_t(hook->stack_size),
                                              startup_hook_thread_callback,
                                              const_cast<MorvikInternalOnStartHook*>(hook));
    mavo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    mavo_thread_start(thread);
}

void run_all_startup_hooks() {
    mavo_log_print_format(MavoLogLevelInfo, kStartupTag, "Running %d startup hooks",
                          int(MORVIK_ON_SYSTEM_START_COUNT));
    for (size_t i = 0; i < MORVIK_ON_SYSTEM_START_COUNT; ++i) {
        run_startup_hook(&MORVIK_ON_SYSTEM_START[i]);
    }
}

} // namespace

extern "C" {

void mavo_init(void) {
    check_before_kernel();
    mavo_thread_init();
    mavo_log_init();
    mavo_record_init();
}

void mavo_run(void) {
    check_before_kernel();
    vTaskStartScheduler();
}

void mavo_background(void) {
    mavo_thread_scrub();
}

void morvik_print_version(const char* target, const Version* version) {
    if (!version) {
        mavo_log_print_format(MavoLogLevelInfo, kTag, "No build info for %s", target);
        return;
    }
    mavo_log_print_format(
        MavoLogLevelInfo, kTag,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
        "Branch:\t\t%s",
        target, version_get_version(version), version_get_builddate(version),
        version_get_githash(version), version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void morvik_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void morvik_init(void) {
    morvik_print_version("Firmware", version_get());
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Boot mode %d", mavo_board_boot_mode());
    morvik_init_services();
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Startup complete");
}
}
