// Context-switch cost of the host port: two tasks of equal priority hand the processor to each
// other with taskYIELD, and the image measures the host time that takes. A single task that
// yields with nobody to switch to gives the cost of the yield itself.
#include <time.h>

#include "FreeRTOS.h"

#include "rtos_test.h"
#include "task.h"

using namespace rtos_test;

namespace {

constexpr unsigned kYields = 20000;

uint64_t host_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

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
    g_start = host_ns();
    for (unsigned i = 0; i < kYields; ++i) {
        note_turn(&g_start);
        taskYIELD();
    }
    const uint64_t elapsed = host_ns() - g_start;
    say("switches: %u ns: %llu", g_switches, static_cast<unsigned long long>(elapsed));
    finish();
}

void switching() {
    spawn("Ping", 5, pinger);
    spawn("Pong", 5, partner);
}

void lone_yielder(void*) {
    const uint64_t start = host_ns();
    for (unsigned i = 0; i < kYields; ++i) {
        taskYIELD();
    }
    say("yields: %u ns: %llu", kYields, static_cast<unsigned long long>(host_ns() - start));
    finish();
}

void yielding() {
    spawn("Alone", 5, lone_yielder);
}

const Scenario kScenarios[] = {
    {"switching", switching},
    {"yielding", yielding},
};

} // namespace

int main() {
    return run_chosen(kScenarios);
}
