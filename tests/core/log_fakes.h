// The kernel and mutex calls of the log, played by host tests and benchmarks: the test decides
// the tick, whether the code runs in an interrupt, and whether another thread holds the mutex.
#pragma once

#include <cstdint>

#include "core/kernel.h"
#include "core/sync.h"

struct FakeKernel {
    uint32_t tick = 0;
    bool running = true;
    bool in_interrupt = false;
    int mutex_depth = 0; // the calling thread's recursion depth
    bool held_by_other = false;
    int mutex_calls = 0;
};

extern FakeKernel kernel;
