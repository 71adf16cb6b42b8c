// Start-up for test images: no runtime, no HAL; just vectors, a reset entry and a report.
#include <stdio.h>

#include <array>
#include <string.h>

#include "stm32u5/core.h"
#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"
#include "stm32u5/scb.h"
#include "test_image.h"

extern "C" {
// The kernel's exception entries, when the kernel is part of the image.
__attribute__((weak)) void xPortPendSVHandler(void);
__attribute__((weak)) void xPortSysTickHandler(void);
__attribute__((weak)) void vPortSVCHandler(void);
__attribute__((weak)) int xTaskGetSchedulerState(void);
}

namespace {

namespace exception = stm32u5::exception;
constexpr uint32_t kVectorCount = exception::VectorCount;
TestHandler g_handlers[kVectorCount];

void dispatch() {
    const uint32_t number = stm32u5::core::get_ipsr();
    if (number < kVectorCount && g_handlers[number]) {
        g_handlers[number]();
        return;
    }
    test_report("unexpected exception %u\n", unsigned(number));
    test_finish();
}

void pendsv() {
    if (xPortPendSVHandler) {
        xPortPendSVHandler();
    } else {
        dispatch();
    }
}

void systick() {
    // taskSCHEDULER_NOT_STARTED is 1 in the kernel's numbering.
    if (xPortSysTickHandler && xTaskGetSchedulerState && xTaskGetSchedulerState() != 1) {
        xPortSysTickHandler();
    } else if (g_handlers[exception::SysTick]) {
        g_handlers[exception::SysTick]();
    }
}

void svc() {
    if (vPortSVCHandler) {
        vPortSVCHandler();
    } else {
        dispatch();
    }
}

constexpr auto make_vectors() {
    std::array<MorvikVector, kVectorCount> table{};
    for (auto& v : table) {
        v = dispatch;
    }
    table[0] = nullptr;
    table[exception::SVCall] = svc;
    table[exception::PendSV] = pendsv;
    table[exception::SysTick] = systick;
    return table;
}

constexpr std::array<MorvikVector, kVectorCount> g_vectors = make_vectors();

} // namespace

extern "C" {
extern const MorvikVector* const morvik_vector_table = g_vectors.data();
extern const uint32_t morvik_vector_count = kVectorCount;

void Reset_Handler(void) {
    stm32u5::SCB().VTOR = stm32u5::address::Sram;
    main();
    test_report("main returned\n");
    test_finish();
}

void test_report(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        stm32u5::board().semihost_write(line, size_t(length) < sizeof line ? size_t(length)
                                                                           : sizeof line - 1);
    }
}

// The host-side test leaves the name in backup SRAM.
void test_scenario_name(char* name, size_t size) {
    constexpr uint32_t kScenarioAddress = stm32u5::address::BackupSram + 0x100;
    memcpy(name, reinterpret_cast<const void*>(uintptr_t(kScenarioAddress)), size);
    name[size - 1] = 0;
}

void test_finish(void) {
    namespace aircr = stm32u5::scb::aircr;
    stm32u5::SCB().AIRCR = aircr::VECTKEY.of(aircr::Key) | aircr::SYSRESETREQ;
    for (;;) {
    }
}

void test_set_handler(uint32_t number, TestHandler handler) {
    if (number < kVectorCount) {
        g_handlers[number] = handler;
    }
}
}
