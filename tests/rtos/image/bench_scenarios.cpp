// Context-switch cost: two tasks of equal priority hand the processor to each other with
// taskYIELD, and the image measures the time that takes. A single task that yields with nobody
// to switch to gives the cost of the yield itself. Two tasks that give each other a semaphore
// and take their own give the round trip of a request and its answer.
//
// On the simulated board the time is host time ("ns"), and the round trip is also counted in
// core cycles of device time (DWT). On the device (QEMU's Cortex-M33) it is core cycles
// counted on SysTick ("cycles").
#if MORVIK_HOST_BOARD
#include <time.h>
#endif

#include "FreeRTOS.h"

#include "rtos_test.h"
#include "semphr.h"
#include "stm32u5/reg.h"
#include "task.h"

using namespace rtos_test;

namespace {

constexpr unsigned kYields = 20000;

#if MORVIK_HOST_BOARD
constexpr const char* kUnit = "ns";

uint64_t now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}
#else
constexpr const char* kUnit = "cycles";
constexpr uint32_t kSysTickLoad = 0xE000E014;
constexpr uint32_t kSysTickVal = 0xE000E018;

// Core cycles since the scheduler started: whole tick periods and SysTick's count-down within
// the current one (read again when a tick came in between).
uint64_t now() {
    const uint64_t period = stm32u5::bus_read(kSysTickLoad, 4) + 1u;
    for (;;) {
        const TickType_t ticks = xTaskGetTickCount();
        const uint32_t counter = stm32u5::bus_read(kSysTickVal, 4);
        if (xTaskGetTickCount() == ticks) {
            return ticks * period + (period - 1u - counter);
        }
    }
}
#endif

const void* g_last;
unsigned g_switches;
uint64_t g_start;

void note_turn(const void* self) {
    if (g_last != self) {
        g_last = self;
        ++g_switches;
    }
}

void partner(void*) {
    for (;;) {
        note_turn(&g_last);
        taskYIELD();
    }
}

void pinger(void*) {
    g_start = now();
    for (unsigned i = 0; i < kYields; ++i) {
        note_turn(&g_start);
        taskYIELD();
    }
    const uint64_t elapsed = now() - g_start;
    say("switches: %u %s: %llu", g_switches, kUnit, static_cast<unsigned long long>(elapsed));
    finish();
}

void switching() {
    spawn("Ping", 5, pinger);
    spawn("Pong", 5, partner);
}

void lone_yielder(void*) {
    const uint64_t start = now();
    for (unsigned i = 0; i < kYields; ++i) {
        taskYIELD();
    }
    say("yields: %u %s: %llu", kYields, kUnit, static_cast<unsigned long long>(now() - start));
    finish();
}

void yielding() {
    spawn("Alone", 5, lone_yielder);
}

constexpr unsigned kRoundTrips = 20000;

SemaphoreHandle_t g_request;
SemaphoreHandle_t g_answer;

void answerer(void*) {
    for (;;) {
        xSemaphoreTake(g_request, portMAX_DELAY);
        xSemaphoreGive(g_answer);
    }
}

void round_trips() {
    for (unsigned i = 0; i < kRoundTrips; ++i) {
        xSemaphoreGive(g_request);
        xSemaphoreTake(g_answer, portMAX_DELAY);
    }
}

#if MORVIK_HOST_BOARD
constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kDemcrTraceEnable = 1u << 24;
constexpr uint32_t kDwtCtrl = 0xE0001000;
constexpr uint32_t kDwtCyccnt = 0xE0001004;

void requester(void*) {
    stm32u5::bus_write(kDemcr, kDemcrTraceEnable, 4);
    stm32u5::bus_write(kDwtCtrl, 1, 4);
    const uint32_t first_cycle = stm32u5::bus_read(kDwtCyccnt, 4);
    const uint64_t start = now();
    round_trips();
    const uint64_t elapsed = now() - start;
    const uint32_t cycles = stm32u5::bus_read(kDwtCyccnt, 4) - first_cycle;
    say("round trips: %u ns: %llu cycles: %lu", kRoundTrips,
        static_cast<unsigned long long>(elapsed), static_cast<unsigned long>(cycles));
    finish();
}
#else
void requester(void*) {
    const uint64_t start = now();
    round_trips();
    say("round trips: %u cycles: %llu", kRoundTrips,
        static_cast<unsigned long long>(now() - start));
    finish();
}
#endif

void give_take() {
    g_request = xSemaphoreCreateBinary();
    g_answer = xSemaphoreCreateBinary();
    spawn("Requester", 5, requester);
    spawn("Answerer", 6, answerer);
}

const Scenario kScenarios[] = {
    {"give_take", give_take},
    {"switching", switching},
    {"yielding", yielding},
};

} // namespace

int main() {
    return run_chosen(kScenarios);
}
