// Board scenarios of the runtime: logging, heap, synchronisation, records, publish/subscribe,
// the event loop and its timers, with threads of different priorities and interrupts on the
// simulated core. The image boots as the device does; its one service, "Runner", runs the
// scenario chosen by the byte at backup SRAM offset 0x100 and reports what happened as
// semihosting lines (mostly one "trace:" line of events in the order they happened).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "FreeRTOS.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/heap.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/sync.h"
#include "core/thread.h"
#include "hal/interrupt.h"
#include "hal/power.h"
#include "lib/firmware_applications_u5/applications.h"
#include "runtime_scenarios.h"
#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "task.h"

namespace {

using stm32u5::bus_write;

constexpr uint32_t kNvicIser = 0xE000E100;
constexpr uint32_t kNvicIspr = 0xE000E200;
constexpr uint32_t kNvicIpr = 0xE000E400;
constexpr uint32_t kTestIrq = 118; // DMA2D: no driver of this image uses it
// Long enough for the start-up entries to have left the 230400-baud log line.
constexpr uint32_t kStartupLogTicks = 50;
// The scenario number is one byte here. bench_loop_dispatch also reads the two bytes after it as
// its message count.
constexpr uintptr_t kScenarioByte = 0x40036400 + 0x100;

// A line for the host-side test (semihosting).
__attribute__((format(printf, 1, 2))) void test_report(const char* format, ...) {
    // vsnprintf returns the length the whole text would have had, not what fitted, so the length
    // sent is capped at 511. A 600-character line goes out as its first 511 characters, and an
    // empty or failed format sends nothing.
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) {
        stm32u5::board().semihost_write(line, size_t(length) < sizeof line ? size_t(length)
                                                                           : sizeof line - 1);
    }
}

// ---- Reporting ---------------------------------------------------------------------------

char g_trace[2048];
// Stays at or below sizeof(g_trace) - 1, so runner can store the terminator at this index without
// a check. It starts at 0, and a scenario that traces nothing reports an empty trace.
size_t g_trace_length;

// Appends one event to g_trace, separated from the one before by a space. The host test compares
// the whole line as text, so both the wording and the order of the calls matter.
__attribute__((format(printf, 1, 2))) void trace(const char* format, ...) {
    // The first event gets no leading space, and a full buffer takes no separator, which keeps the
    // index inside the array.
    if (g_trace_length > 0 && g_trace_length < sizeof(g_trace) - 1) {
        g_trace[g_trace_length++] = ' ';
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(g_trace + g_trace_length, sizeof(g_trace) - g_trace_length, format, args);
    va_end(args);
    // n is the untruncated length and can point past the end. With 2040 characters used and an
    // event of 20, 7 characters fit, the sum is 2060, and the clamp brings it back to 2047.
    if (n > 0) {
        g_trace_length += size_t(n);
        if (g_trace_length >= sizeof(g_trace)) {
            g_trace_length = sizeof(g_trace) - 1;
        }
    }
}

// Counts calls of the log handler, not entries: one entry reaches a handler in several pieces, and
// the host test expects 3 for a single entry.
volatile int g_handler_calls;

void count_calls(const uint8_t*, size_t, void*) {
    g_handler_calls = g_handler_calls + 1;
}

uint32_t now() {
    return mavo_get_tick();
}

// ---- Threads and interrupts --------------------------------------------------------------

MavoThread* spawn(const char* name, MavoThreadPriority priority, MavoThreadCallback body,
                  void* context = nullptr) {
    // The priority is set before the start, so a High thread preempts the scenario inside
    // mavo_thread_start and has run to its first blocking call when spawn returns. The expected
    // traces depend on this, for example "b-3" coming before "a1". The threads are not joined or
    // freed here; the reset at the end of runner disposes of them.
    MavoThread* thread = mavo_thread_alloc_ex(name, 2048, body, context);
    mavo_thread_set_priority(thread, priority);
    mavo_thread_start(thread);
    return thread;
}

using IrqHandler = void (*)();
// Read afresh at each interrupt by the installed handler, so a scenario can change what the
// interrupt does several times without installing anything again.
IrqHandler g_irq_handler;

// The test interrupt, installed once through the HAL at its normal priority (from which
// kernel calls are allowed); each scenario picks what it does.
void irq_setup(IrqHandler handler) {
    static bool installed;
    // Stored before the installation below, so the interrupt cannot find a null pointer here.
    g_irq_handler = handler;
    if (!installed) {
        mavo_hal_interrupt_set_isr(
            MavoHalInterruptIdDMA2D, [](void*) { g_irq_handler(); }, nullptr);
        installed = true;
    }
}
void irq_raise() {
    // Sets the pending bit by software. Interrupt 118 is bit 22 of word 3, so the write goes to
    // 0xE000E20C. Callers in a thread count on the handler having finished on return, since they
    // read its results in the next statement.
    bus_write(kNvicIspr + 4 * (kTestIrq / 32), 1u << (kTestIrq % 32), 4);
}

// ---- Log ---------------------------------------------------------------------------------

void log_entry() {
    mavo_log_add_handler({count_calls, nullptr});
    // The start-up entries take their time on the serial line; count on a quiet log.
    mavo_delay_tick(kStartupLogTicks);
    // Taken immediately before the print, so that the host test can look for this very tick at the
    // start of the entry on the wire.
    uint32_t tick = now();
    g_handler_calls = 0;
    mavo_log_print_format(MavoLogLevelInfo, "Morvik", "Boot mode %d", 1);
    // Saved before the debug entry, so the later difference counts that entry alone. The test
    // expects 0: an entry above the current level does not reach the handlers at all.
    int entry_calls = g_handler_calls;
    mavo_log_print_format(MavoLogLevelDebug, "Morvik", "hidden");
    mavo_log_remove_handler({count_calls, nullptr});
    test_report("entry tick: %lu calls: %d then: %d\n", (unsigned long)tick, entry_calls,
                g_handler_calls - entry_calls);
}

// Tries both ways of logging from an interrupt. The host test expects the raw text once, from the
// interrupt between entries, and the formatted entry nowhere.
void log_from_isr() {
    mavo_log_puts("<isr>");
    mavo_log_print_format(MavoLogLevelError, "Isr", "never printed");
}

// Matches the message text, which arrives as a piece of its own between the coloured prefix and
// the line end. Raising the interrupt from here therefore puts it in the middle of an entry that
// the thread has not finished.
void raise_on_message(const uint8_t* data, size_t size, void*) {
    if (size == 3 && memcmp(data, "mid", 3) == 0) {
        irq_raise();
    }
}

void log_from_interrupt() {
    irq_setup(log_from_isr);
    mavo_log_puts("[");
    irq_raise(); // between entries: straight to the handlers
    mavo_log_add_handler({raise_on_message, nullptr});
    mavo_log_print_format(MavoLogLevelInfo, "T", "mid"); // mid-entry: dropped
    mavo_log_remove_handler({raise_on_message, nullptr});
    mavo_log_puts("]");
}

// Allocated empty with room for one release, so the High thread that waits on it stays parked
// until a callback in the middle of a log entry or a publish lets it go.
MavoSemaphore* g_go;

// Makes High ready while the runner is still inside its own entry. High preempts at once, but has
// to wait for that entry to end before its own can start, so the log must show low-entry first.
void wake_high_on_low_message(const uint8_t* data, size_t size, void*) {
    if (size == 9 && memcmp(data, "low-entry", 9) == 0) {
        mavo_semaphore_release(g_go);
    }
}

int32_t high_logger(void*) {
    mavo_semaphore_acquire(g_go, MavoWaitForever);
    mavo_log_print_format(MavoLogLevelInfo, "High", "high-entry");
    return 0;
}

void log_threads_do_not_interleave() {
    g_go = mavo_semaphore_alloc(1, 0);
    // High has to be parked on the semaphore before the entry is printed, otherwise the release
    // from the handler would not interrupt anything.
    spawn("High", MavoThreadPriorityHigh, high_logger);
    mavo_log_add_handler({wake_high_on_low_message, nullptr});
    mavo_log_print_format(MavoLogLevelInfo, "Low", "low-entry");
    mavo_log_remove_handler({wake_high_on_low_message, nullptr});
    // Gives High time to finish its entry before runner reports and resets the board.
    mavo_delay_tick(2);
}

// ---- Heap --------------------------------------------------------------------------------

// Reads fresh blocks on purpose: the runtime heap hands them out zeroed, and this checks it.
bool all_zero(const void* memory, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(memory);
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != 0) { // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
            return false;
        }
    }
    return true;
}

void heap_figures() {
    size_t before = xPortGetFreeHeapSize();
    // The volatile pointer keeps the compiler from dropping an allocation whose content is not
    // used. 100 bytes cost 112: 8 for the block header makes 108, rounded up to a multiple of 8.
    void* volatile first = malloc(100);
    test_report("heap total: %zu took: %zu aligned: %d\n", xPortGetTotalHeapSize(),
                before - xPortGetFreeHeapSize(), uintptr_t(first) % 8 == 0);

    void* dirty = malloc(64);
    // Leaves a non-zero pattern in the block. The zero check below proves something only if the
    // same block comes back, which is why the address is compared as well.
    memset(dirty, 0xAA, 64);
    free(dirty);
    void* again = malloc(64);
    test_report("reused: %d zeroed: %d\n", again == dirty, all_zero(again, 64));
    free(again);

    // Taken after the earlier blocks were released, so that the figure returns to exactly this
    // value once realloc has freed the grown block.
    size_t baseline = xPortGetFreeHeapSize();
    auto* text = static_cast<char*>(malloc(10));
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): ten bytes, compared as bytes
    memcpy(text, "abcdefghij", 10);
    auto* grown = static_cast<char*>(realloc(text, 100));
    // Growing from 10 to 100 bytes must keep the 10 bytes and hand out the other 90 as zero.
    bool kept = memcmp(grown, "abcdefghij", 10) == 0 && all_zero(grown + 10, 90);
    // A size of 0 makes realloc free the block and return null, unlike malloc(0), which crashes.
    void* gone = realloc(grown, 0);
    test_report("realloc kept: %d null: %d restored: %d\n", kept, gone == nullptr,
                xPortGetFreeHeapSize() == baseline);

    // Two freed 16-byte neighbours merge; a 9-byte request takes all 32 bytes (too little is
    // left to split), and grown it keeps its bytes and is zero after them.
    auto* left = static_cast<uint8_t*>(malloc(8));
    auto* right = static_cast<uint8_t*>(malloc(8));
    // Stays allocated behind the two neighbours, so that they merge with each other but not with
    // the free space after them. The hole is then exactly 32 bytes.
    void* fence = malloc(8);
    // 8 bytes of data and 8 of header put the next block 16 bytes further on. The rest of this
    // check means something only if the two blocks really are neighbours.
    const bool adjacent = right == left + 16;
    free(left);
    free(right);
    auto* small = static_cast<uint8_t*>(malloc(9));
    memset(small, 0x5A, 9);
    // The 32-byte block has 24 usable bytes although 9 were asked for, so a copy of the whole
    // block carries 15 extra bytes into the new one. They are part of the 91 bytes that must read
    // as zero.
    auto* large = static_cast<uint8_t*>(realloc(small, 100));
    bool same = true;
    for (int i = 0; i < 9; i++) {
        same = same && large[i] == 0x5A;
    }
    test_report("realloc after merge: adjacent %d reused %d kept %d rest zeroed %d\n", adjacent,
                small == left, same, all_zero(large + 9, 91));
    free(large);
    free(fence);

    MavoThreadId self = mavo_thread_get_current_id();
    // A thread whose memory is not being traced yields SIZE_MAX instead of a figure, so it has to
    // be asked before tracing is switched on.
    size_t untraced = memmgr_heap_get_thread_memory(self);
    memmgr_heap_enable_thread_trace(self);
    // Counted at its full block size, so the thread is shown holding 112 for these 100 bytes, and
    // 0 once the block is freed.
    void* volatile held = malloc(100);
    size_t holding = memmgr_heap_get_thread_memory(self);
    free(held);
    size_t after = memmgr_heap_get_thread_memory(self);
    memmgr_heap_disable_thread_trace(self);
    test_report("thread trace: untraced %d holding %zu after %zu\n", untraced == SIZE_MAX, holding,
                after);

    char* copy = strdup("Morvik");
    void* zeroed = calloc(3, 5);
    // The minimum is the lowest free size since boot, so it can equal the present free size but
    // not exceed it.
    test_report("strdup: %s calloc zeroed: %d minimum: %d\n", copy, all_zero(zeroed, 15),
                xPortGetMinimumEverFreeHeapSize() <= xPortGetFreeHeapSize());
    free(copy);
    free(zeroed);
    free(first);
}

void heap_zero_size_crash() {
    void* volatile p = malloc(0);
    // Reached only if the heap did not crash. The host test fails when a "returned" line appears,
    // and the other crash scenarios end with such a line for the same reason.
    test_report("returned %p\n", p);
}

void heap_calloc_overflow_crash() {
    // The product is 0x100010000, which wraps to 0x10000 in 32 bits. The heap could easily serve
    // those 65536 bytes, so only an overflow check makes this call fail. The volatile keeps the
    // multiplication from being settled at compile time.
    volatile size_t count = 0x10000;
    void* volatile p = calloc(count, 0x10001);
    test_report("returned %p\n", p);
}

void heap_in_interrupt_crash() {
    irq_setup([] {
        void* volatile p = malloc(8);
        free(p);
    });
    irq_raise();
    test_report("returned\n");
}

void heap_double_free_crash() {
    void* volatile p = malloc(24);
    void* volatile guard = malloc(8);
    free(p);
    free(p); // NOLINT(clang-analyzer-unix.Malloc): the double free is what this scenario checks
    test_report("returned %p\n", guard);
}

// ---- Synchronisation ---------------------------------------------------------------------

MavoMessageQueue* g_queue;
MavoMutex* g_mutex;
// Written by the interrupt handler and read by the thread, hence volatile. The slots are reused by
// each part of sync_basics, so their values have to be reported before the next interrupt is
// raised.
volatile int g_isr_results[4];

// Takes the mutex while spawn is still running and then sleeps with it. The runner, waiting for 10
// ticks, therefore gives up long before the 50 are over.
int32_t hold_mutex_for_50(void*) {
    mavo_mutex_acquire(g_mutex, MavoWaitForever);
    mavo_delay_tick(50);
    mavo_mutex_release(g_mutex);
    return 0;
}

void sync_basics() {
    // One token at most, and it is there from the start: the first acquire takes it and returns 0,
    // the second finds none and returns -3 without waiting.
    MavoSemaphore* binary = mavo_semaphore_alloc(1, 1);
    int first = mavo_semaphore_acquire(binary, 0);
    int second = mavo_semaphore_acquire(binary, 0);
    test_report("binary: %d %d\n", first, second);

    // Static so that the lambda can use it without a capture. A lambda with captures would not
    // convert to the plain function pointer that irq_setup takes.
    static MavoSemaphore* counting;
    counting = mavo_semaphore_alloc(3, 2);
    // Starts at 2 of 3. The acquire with a timeout is refused and changes nothing, the next one
    // leaves 1, and the two releases bring the count to 3, so the thread's own release afterwards
    // gets -3.
    irq_setup([] {
        g_isr_results[0] = mavo_semaphore_acquire(counting, 1);
        g_isr_results[1] = mavo_semaphore_acquire(counting, 0);
        g_isr_results[2] = mavo_semaphore_release(counting);
        g_isr_results[3] = mavo_semaphore_release(counting);
    });
    irq_raise();
    int full = mavo_semaphore_release(counting);
    test_report("counting from interrupt: %d %d %d %d then %d count %lu space %lu\n",
                g_isr_results[0], g_isr_results[1], g_isr_results[2], g_isr_results[3], full,
                (unsigned long)mavo_semaphore_get_count(counting),
                (unsigned long)mavo_semaphore_get_space(counting));

    g_queue = mavo_message_queue_alloc(2, 4);
    irq_setup([] {
        uint32_t value = 7;
        // The size of the queue's messages is 4 bytes, matching the uint32_t passed here. Only the
        // timeout of 5 makes this first put fail, as both places are still free.
        g_isr_results[0] = mavo_message_queue_put(g_queue, &value, 5);
        g_isr_results[1] = mavo_message_queue_put(g_queue, &value, 0);
        g_isr_results[2] = mavo_message_queue_put(g_queue, &value, 0);
        g_isr_results[3] = mavo_message_queue_put(g_queue, &value, 0);
    });
    irq_raise();
    test_report("queue from interrupt: %d %d %d %d count: %lu\n", g_isr_results[0],
                g_isr_results[1], g_isr_results[2], g_isr_results[3],
                (unsigned long)mavo_message_queue_get_count(g_queue));

    MavoEventFlag* flag = mavo_event_flag_alloc();
    uint32_t top = mavo_event_flag_set(flag, 0x800000);
    // Returns the flags as they were before the clearing, so 800000 is expected here again and not
    // 0.
    uint32_t cleared = mavo_event_flag_clear(flag, 0x800000);
    mavo_event_flag_set(flag, 0x1);
    // The failure code -3 comes back through the unsigned result and is printed as fffffffd. The
    // wait leaves bit 0 set, which the next two calls rely on.
    uint32_t all = mavo_event_flag_wait(flag, 0x3, MavoFlagWaitAll, 0);
    uint32_t kept = mavo_event_flag_get(flag);
    uint32_t any = mavo_event_flag_wait(flag, 0x3, MavoFlagWaitAny, 0);
    test_report("flags: %lx %lx %lx %lx %lx %lx\n", (unsigned long)top, (unsigned long)cleared,
                (unsigned long)all, (unsigned long)kept, (unsigned long)any,
                (unsigned long)mavo_event_flag_get(flag));

    MavoStreamBuffer* stream = mavo_stream_buffer_alloc(16, 1);
    uint8_t bytes[32] = {};
    size_t sent = mavo_stream_buffer_send(stream, bytes, 16, 0);
    // The buffer already holds its 16 bytes, so with no timeout not even one more is accepted and
    // the call returns 0.
    size_t more = mavo_stream_buffer_send(stream, bytes, 1, 0);
    size_t received = mavo_stream_buffer_receive(stream, bytes, sizeof(bytes), 0);
    test_report("stream: %zu %zu %zu\n", sent, more, received);

    g_mutex = mavo_mutex_alloc(MavoMutexTypeNormal);
    int not_held = mavo_mutex_release(g_mutex);
    // Refused because of the context, not the state: the mutex is free at this moment, and the
    // code is -6 where a held mutex would give -3.
    irq_setup([] { g_isr_results[0] = mavo_mutex_acquire(g_mutex, 0); });
    irq_raise();
    spawn("Holder", MavoThreadPriorityHigh, hold_mutex_for_50);
    // The clock starts after spawn, when Holder already owns the mutex, so the time measured is
    // that of the acquire alone.
    uint32_t start = now();
    int timed = mavo_mutex_acquire(g_mutex, 10);
    uint32_t waited = now() - start;
    // The mutex is still held, but with a timeout of 0 the result is -3, while a wait that ran out
    // gives -2.
    int immediate = mavo_mutex_acquire(g_mutex, 0);
    test_report("mutex: not held %d isr %d timed %d after %lu immediate %d\n", not_held,
                g_isr_results[0], timed, (unsigned long)waited, immediate);
}

MavoMutex* g_recursive;

// The first attempt does not wait and records the refusal. The second blocks until the owner has
// released the mutex as often as it took it.
int32_t recursive_contender(void*) {
    trace("b%d", mavo_mutex_acquire(g_recursive, 0));
    mavo_mutex_acquire(g_recursive, MavoWaitForever);
    trace("bgot");
    mavo_mutex_release(g_recursive);
    return 0;
}

void sync_recursive_mutex() {
    g_recursive = mavo_mutex_alloc(MavoMutexTypeRecursive);
    mavo_mutex_acquire(g_recursive, MavoWaitForever);
    mavo_mutex_acquire(g_recursive, MavoWaitForever);
    spawn("Contender", MavoThreadPriorityHigh, recursive_contender);
    trace("a1");
    // The mutex was taken twice, so after this release the count is still 1 and the contender
    // stays blocked. The next release frees it, and the contender preempts and traces "bgot"
    // before "a3".
    mavo_mutex_release(g_recursive);
    trace("a2");
    mavo_mutex_release(g_recursive);
    trace("a3");
}

void sync_event_flag_limit_crash() {
    MavoEventFlag* flag = mavo_event_flag_alloc();
    // This is bit 24. An event group holds 24 flags, numbered 0 to 23, so 0x800000 is the highest
    // value that may be set.
    mavo_event_flag_set(flag, 0x1000000);
    test_report("returned\n");
}

// Both variables are written in the kernel's timer thread and read by the runner, hence volatile.
// In g_timer_thread it is the pointer itself that is volatile.
volatile int g_timer_fires;
const char* volatile g_timer_thread;

void sync_kernel_timer() {
    // The start-up entries keep the lower-priority timer thread waiting while they are sent.
    mavo_delay_tick(kStartupLogTicks);
    MavoTimer* timer = mavo_timer_alloc(
        [](void*) {
            g_timer_fires = g_timer_fires + 1;
            // With a null argument this names the task that is running, which shows in whose
            // context the callback is called.
            g_timer_thread = pcTaskGetName(nullptr);
        },
        MavoTimerTypePeriodic, nullptr);
    bool idle = mavo_timer_is_running(timer);
    mavo_timer_start(timer, 5);
    // With a period of 5 the timer fires at 5, 10, 15 and 20. Stopping at 22 leaves a margin on
    // both sides, so the count is exactly 4.
    mavo_delay_tick(22);
    int fires = g_timer_fires;
    mavo_timer_stop(timer);
    // Four more periods pass here, so a timer that had not really stopped would show up in the
    // second count.
    mavo_delay_tick(20);
    test_report("kernel timer: idle %d fires %d after stop %d in %s\n", idle, fires, g_timer_fires,
                g_timer_thread);
}

void sync_semaphore_space_null_crash() {
    // The crash has to name Runner, the thread that passed the null handle, so the check must
    // happen inside this call.
    test_report("space %lu\n", (unsigned long)mavo_semaphore_get_space(nullptr));
    test_report("returned\n");
}

void sync_queue_space_null_crash() {
    test_report("space %lu\n", (unsigned long)mavo_message_queue_get_space(nullptr));
    test_report("returned\n");
}

void sync_kernel_timer_zero_crash() {
    MavoTimer* timer = mavo_timer_alloc([](void*) {}, MavoTimerTypeOnce, nullptr);
    // The host test wants the crash reported for Runner. A zero period must therefore be caught in
    // this call and not later in the kernel's timer thread.
    mavo_timer_start(timer, 0);
    mavo_delay_tick(5); // time for the kernel's timer thread to take the command
    test_report("returned\n");
}

// ---- Records -----------------------------------------------------------------------------

int g_service_object;

// Blocks in the open because nothing called "svc" exists yet. The create wakes it, and because of
// its higher priority it traces "got" before the runner gets to "after".
int32_t record_opener(void*) {
    trace("wait");
    void* data = mavo_record_open("svc");
    trace(data == &g_service_object ? "got" : "wrong");
    return 0;
}

void record_open_waits_for_create() {
    spawn("Opener", MavoThreadPriorityHigh, record_opener);
    trace("create");
    mavo_record_create("svc", &g_service_object);
    trace("after");
    void* again = mavo_record_open("svc");
    trace(again == &g_service_object ? "again" : "wrong");
    // Two closes match two opens: the one in record_opener, which does not close the record
    // itself, and the one just above. One more would crash.
    mavo_record_close("svc");
    mavo_record_close("svc");
}

void record_timeouts() {
    uint32_t start = now();
    void* none = mavo_record_open_ex("none", 0);
    uint32_t at_once = now() - start;
    start = now();
    // This open leaves empty-handed after 100 ticks. The create that follows must still work under
    // the same name, and an open with no timeout must then find the record at once.
    void* late = mavo_record_open_ex("late", 100);
    uint32_t waited = now() - start;
    mavo_record_create("late", &g_service_object);
    void* published = mavo_record_open_ex("late", 0);
    test_report("records: %p after %lu, %p after %lu, then %d\n", none, (unsigned long)at_once,
                late, (unsigned long)waited, published == &g_service_object);
}

void record_close_unopened_crash() {
    mavo_record_create("x", &g_service_object);
    // Creating a record does not count as opening it, so the number of users is 0 and this close
    // is one too many.
    mavo_record_close("x");
    test_report("returned\n");
}

void record_create_twice_crash() {
    mavo_record_create("x", &g_service_object);
    // The name alone decides: even the same object may not be published twice.
    mavo_record_create("x", &g_service_object);
    test_report("returned\n");
}

// ---- Publish/subscribe and state -----------------------------------------------------------

void pubsub_trace(const void* message, void* context) {
    trace("%s:%s", static_cast<const char*>(context), static_cast<const char*>(message));
}

void pubsub_order() {
    MavoPubSub* pubsub = mavo_pubsub_alloc();
    char message[] = "m";
    // Publishing with no subscribers does nothing, so "none" is the first thing in the trace. The
    // last publish of this part checks the same after both have unsubscribed.
    mavo_pubsub_publish(pubsub, message);
    trace("none");
    MavoPubSubSubscription* a = mavo_pubsub_subscribe(pubsub, pubsub_trace, (void*)"A");
    MavoPubSubSubscription* b = mavo_pubsub_subscribe(pubsub, pubsub_trace, (void*)"B");
    // Gives "B:m A:m", newest first. The next publish reaches A alone, and the one after that
    // nobody.
    mavo_pubsub_publish(pubsub, message);
    mavo_pubsub_unsubscribe(pubsub, b);
    mavo_pubsub_publish(pubsub, message);
    mavo_pubsub_unsubscribe(pubsub, a);
    mavo_pubsub_publish(pubsub, message);

    MavoState* state = mavo_state_alloc(sizeof(int));
    mavo_state_subscribe(
        state, [](const void* item, void*) { trace("state:%d", *static_cast<const int*>(item)); },
        nullptr);
    // Gives direct access to the stored value, which starts as zero. Subscribers are told by the
    // release and not by the write, so "zero:0" comes before "state:42".
    int* value = static_cast<int*>(mavo_state_acquire(state));
    trace("zero:%d", *value);
    *value = 42;
    mavo_state_release(state);
}

MavoPubSub* g_pubsub;
MavoPubSubSubscription* g_late;

// Woken from inside B's callback, while the first publish still has A to call. The unsubscribe
// blocks until that publish is over, which puts "unsubscribed" after "A:1".
int32_t unsubscribe_when_woken(void*) {
    mavo_semaphore_acquire(g_go, MavoWaitForever);
    mavo_pubsub_unsubscribe(g_pubsub, g_late); // waits for the publish in progress
    trace("unsubscribed");
    return 0;
}

// A higher priority thread unsubscribes B while a publish is between B and A.
void pubsub_unsubscribe_during_publish() {
    g_go = mavo_semaphore_alloc(1, 0);
    g_pubsub = mavo_pubsub_alloc();
    mavo_pubsub_subscribe(g_pubsub, pubsub_trace, (void*)"A");
    // Subscribed after A and therefore called before it. This leaves a callback still to come when
    // the semaphore is released.
    g_late = mavo_pubsub_subscribe(
        g_pubsub,
        [](const void* message, void*) {
            trace("B:%s", static_cast<const char*>(message));
            mavo_semaphore_release(g_go);
        },
        nullptr);
    spawn("Unsubscriber", MavoThreadPriorityHigh, unsubscribe_when_woken);
    char first[] = "1";
    char second[] = "2";
    mavo_pubsub_publish(g_pubsub, first);
    mavo_pubsub_publish(g_pubsub, second);
}

void pubsub_unsubscribe_unknown_crash() {
    MavoPubSub* pubsub = mavo_pubsub_alloc();
    MavoPubSubSubscription* a = mavo_pubsub_subscribe(pubsub, pubsub_trace, (void*)"A");
    mavo_pubsub_unsubscribe(pubsub, a);
    // The handle was valid once but is no longer in the list, which counts as unknown.
    mavo_pubsub_unsubscribe(pubsub, a);
    test_report("returned\n");
}

MavoState* g_state;

// Keeps the state for 6000 ticks, long enough for the waiter's limit to run out first. The host
// test expects the crash after 5 and before 6 seconds of device time.
int32_t hold_state_for_6000(void*) {
    mavo_state_acquire(g_state);
    mavo_delay_tick(6000);
    mavo_state_release(g_state);
    return 0;
}

void state_acquire_timeout_crash() {
    g_state = mavo_state_alloc(4);
    spawn("Holder", MavoThreadPriorityHigh, hold_state_for_6000);
    test_report("acquiring at %lu\n", (unsigned long)now());
    mavo_state_acquire(g_state);
    test_report("acquired\n");
}

void state_release_unacquired_crash() {
    MavoState* state = mavo_state_alloc(4);
    // A state starts out unlocked, so a release that follows no acquire has nothing to give back.
    mavo_state_release(state);
    test_report("returned\n");
}

// ---- Event loop --------------------------------------------------------------------------

MavoEventLoop* g_loop;

// Reads one message without waiting. It copies four bytes into a uint32_t, so the queue must have
// been allocated with 4-byte messages. Loop callbacks use it to consume what they were called for;
// a message left in the queue would get them called again.
uint32_t take(MavoEventLoopObject* object) {
    uint32_t value = 0;
    mavo_message_queue_get(static_cast<MavoMessageQueue*>(object), &value, 0);
    return value;
}

// Waits without limit for a free place. The scenarios call it from the thread that also empties
// the queue, so they must not put more messages than the queue has room for.
void put(MavoMessageQueue* queue, uint32_t value) {
    mavo_message_queue_put(queue, &value, MavoWaitForever);
}

// The trace entry comes after the free, so "freed" proves that the free returned. Objects have to
// be unsubscribed before, because a loop that still has a waiting item crashes here.
void finish_loop(MavoEventLoop* loop) {
    mavo_event_loop_free(loop);
    trace("freed");
}

void loop_prefilled_queue() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    // The message is there before anyone subscribes, so no later put will notify the loop. The
    // subscription itself has to notice it, or the run would wait for good.
    put(queue, 7);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            trace("msg%lu", (unsigned long)take(object));
            mavo_event_loop_stop(g_loop);
        },
        nullptr);
    mavo_event_loop_run(g_loop);
    trace("returned");
    mavo_event_loop_unsubscribe(g_loop, queue);
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

void loop_one_item_per_iteration() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            uint32_t value = take(object);
            trace("q%lu", (unsigned long)value);
            // The messages arrive in order, so 2 is the last one and the run ends with an empty
            // queue. That lets the unsubscribe and the free follow directly.
            if (value == 2) {
                mavo_event_loop_stop(g_loop);
            }
        },
        nullptr);
    mavo_event_loop_set_custom_event_callback(
        g_loop, [](uint32_t events, void*) { trace("c%lx", (unsigned long)events); }, nullptr);
    put(queue, 1);
    put(queue, 2);
    mavo_event_loop_set_custom_event(g_loop, 1);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_unsubscribe(g_loop, queue);
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

void loop_unsubscribe_in_own_callback() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    put(queue, 1);
    put(queue, 2);
    put(queue, 3);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            trace("cb%lu", (unsigned long)take(object));
            mavo_event_loop_unsubscribe(g_loop, object);
            put(static_cast<MavoMessageQueue*>(object), 4); // nobody listens any more
            // The queue no longer wakes the loop, so this custom event is what gets it to the
            // callback that stops it.
            mavo_event_loop_set_custom_event(g_loop, 1);
        },
        nullptr);
    mavo_event_loop_set_custom_event_callback(
        g_loop, [](uint32_t, void*) { mavo_event_loop_stop(g_loop); }, nullptr);
    mavo_event_loop_run(g_loop);
    // Message 1 was taken by the only callback. 2, 3 and the 4 added after the unsubscribe remain,
    // which gives "left3".
    trace("left%lu", (unsigned long)mavo_message_queue_get_count(queue));
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

int g_calls;

void count_call(MavoEventLoopObject* object, void*) {
    g_calls++;
    take(object);
}

void loop_stop_with_waiting_items() {
    // The message about leftover notifications is logged at debug level, and the host test looks
    // for it on the serial line.
    mavo_log_set_level(MavoLogLevelDebug);
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(g_loop, queue, MavoEventLoopEventIn, count_call,
                                            nullptr);
    put(queue, 1);
    // Requested before the run starts. The loop looks at the stop before it serves waiting items,
    // so the run returns with the message untouched and "called0".
    mavo_event_loop_stop(g_loop);
    mavo_event_loop_run(g_loop);
    trace("called%d", g_calls);
    // Has to come before the unsubscribe, because the subscription is what turns a put into a
    // notification. That notification is still pending at the free, which logs it as 0x1.
    put(queue, 2); // notifies after the loop stopped
    mavo_event_loop_unsubscribe(g_loop, queue);
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

// A message, a custom event and a timer request arrive together with the stop: the first run
// returns without them, the second handles all three.
void loop_stop_keeps_other_events() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) { trace("q%lu", (unsigned long)take(object)); },
        nullptr);
    mavo_event_loop_set_custom_event_callback(
        g_loop, [](uint32_t events, void*) { trace("c%lx", (unsigned long)events); }, nullptr);
    MavoEventLoopTimer* due = mavo_event_loop_timer_alloc(
        g_loop,
        [](void*) {
            trace("t");
            mavo_event_loop_stop(g_loop);
        },
        MavoEventLoopTimerTypeOnce, nullptr);
    // Ends the second run should nothing else.
    MavoEventLoopTimer* guard = mavo_event_loop_timer_alloc(
        g_loop,
        [](void*) {
            trace("guard");
            mavo_event_loop_stop(g_loop);
        },
        MavoEventLoopTimerTypeOnce, nullptr);
    put(queue, 1);
    mavo_event_loop_set_custom_event(g_loop, 0x4);
    // The loop is not running yet, so the start is only a pending request. It has to survive the
    // first run, which returns because of the stop.
    mavo_event_loop_timer_start(due, 5);
    mavo_event_loop_stop(g_loop);
    mavo_event_loop_run(g_loop);
    trace("first");
    // Due well after the 5 ticks of the other timer, so in the expected trace it stays silent. If
    // the pending timer request had been lost, it would still end the second run.
    mavo_event_loop_timer_start(guard, 50);
    mavo_event_loop_run(g_loop);
    trace("left%lu", (unsigned long)mavo_message_queue_get_count(queue));
    mavo_event_loop_timer_free(due);
    mavo_event_loop_timer_free(guard);
    mavo_event_loop_unsubscribe(g_loop, queue);
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

// Two loops of one thread: the first installs the exit signal, freeing the second leaves it.
void loop_free_keeps_other_loops_signal() {
    MavoThread* self = mavo_thread_get_current();
    g_loop = mavo_event_loop_alloc();
    MavoEventLoop* second = mavo_event_loop_alloc();
    // This loop found an exit signal already installed by the first one, so freeing it must leave
    // that callback in place.
    mavo_event_loop_free(second);
    MavoThreadSignalCallback signal = mavo_thread_get_signal_callback(self);
    trace("signal%d", signal != nullptr);
    // Without the callback nothing would ask for a stop and the run would not return. Skipping it
    // turns that failure into a short trace instead of a hang.
    if (signal != nullptr) {
        // Calls the handler directly with the thread's own context, as a sender of the signal
        // would. It reports the signal as handled and requests the stop, which then waits for the
        // run below.
        trace("handled%d",
              signal(MavoSignalExit, nullptr, mavo_thread_get_signal_context(self)) ? 1 : 0);
        mavo_event_loop_run(g_loop); // returns on the stop the signal asked for
        trace("stopped");
    }
    finish_loop(g_loop);
    trace("removed%d", mavo_thread_get_signal_callback(self) == nullptr);
}

void loop_free_with_waiting_items_crash() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(g_loop, queue, MavoEventLoopEventIn, count_call,
                                            nullptr);
    put(queue, 1);
    mavo_event_loop_stop(g_loop);
    mavo_event_loop_run(g_loop);
    // Shows that the stop itself went well, so a crash after this line belongs to the free, which
    // finds message 1 still waiting.
    test_report("run returned\n");
    mavo_event_loop_free(g_loop);
    test_report("returned\n");
}

void loop_custom_events_merge() {
    g_loop = mavo_event_loop_alloc();
    // Both events are set before there is a callback or a run. They stay pending and are combined,
    // 0x5 | 0x2 = 0x7, so the callback is called once with 7.
    mavo_event_loop_set_custom_event(g_loop, 0x5);
    mavo_event_loop_set_custom_event(g_loop, 0x2);
    mavo_event_loop_set_custom_event_callback(
        g_loop,
        [](uint32_t events, void*) {
            trace("c%lx", (unsigned long)events);
            mavo_event_loop_stop(g_loop);
        },
        nullptr);
    mavo_event_loop_run(g_loop);
    finish_loop(g_loop);
}

// Runs in a thread that did not allocate the loop. Subscribing is reserved for the loop's own
// thread, so the report below should not be reached.
int32_t foreign_subscriber(void* queue) {
    mavo_event_loop_subscribe_message_queue(g_loop, static_cast<MavoMessageQueue*>(queue),
                                            MavoEventLoopEventIn, count_call, nullptr);
    test_report("subscribed\n");
    return 0;
}

void loop_subscribe_from_other_thread_crash() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    spawn("Foreign", MavoThreadPriorityHigh, foreign_subscriber, queue);
    mavo_delay_tick(5);
    test_report("returned\n");
}

int32_t second_loop_subscriber(void* queue) {
    // The thread brings its own loop, so the rule about the loop's thread is kept, and the only
    // thing left to object to is the queue's second In subscriber.
    MavoEventLoop* other = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(other, static_cast<MavoMessageQueue*>(queue),
                                            MavoEventLoopEventIn, count_call, nullptr);
    test_report("subscribed\n");
    return 0;
}

// Each object has one In subscriber in the whole system.
void loop_second_in_subscriber_crash() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(g_loop, queue, MavoEventLoopEventIn, count_call,
                                            nullptr);
    spawn("Second", MavoThreadPriorityHigh, second_loop_subscriber, queue);
    mavo_delay_tick(5);
    test_report("returned\n");
}

void loop_unsubscribe_unknown_crash() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_unsubscribe(g_loop, queue);
    test_report("returned\n");
}

MavoSemaphore* g_semaphore;

// Takes one unit per call, so the number of calls equals the number of releases. It stops the loop
// when the count reaches 0, which works because the releases are all made before the first call.
void level_taker(MavoEventLoopObject* object, void* context) {
    auto* semaphore = static_cast<MavoSemaphore*>(object);
    mavo_semaphore_acquire(semaphore, 0);
    trace("%s", static_cast<const char*>(context));
    if (mavo_semaphore_get_count(semaphore) == 0) {
        mavo_event_loop_stop(g_loop);
    }
}

void loop_once_subscription() {
    g_semaphore = mavo_semaphore_alloc(5, 0);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_semaphore(
        g_loop, g_semaphore, MavoEventLoopEvent(MavoEventLoopEventIn | MavoEventLoopEventFlagOnce),
        [](MavoEventLoopObject* object, void*) {
            // Takes one of the two units and leaves the other for the new subscription. That one
            // must notice a semaphore that is already available, since no further release follows.
            mavo_semaphore_acquire(static_cast<MavoSemaphore*>(object), 0);
            trace("once");
            mavo_event_loop_subscribe_semaphore(g_loop, static_cast<MavoSemaphore*>(object),
                                                MavoEventLoopEventIn, level_taker, (void*)"level");
        },
        nullptr);
    mavo_semaphore_release(g_semaphore);
    mavo_semaphore_release(g_semaphore);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_unsubscribe(g_loop, g_semaphore);
    finish_loop(g_loop);
    mavo_semaphore_free(g_semaphore);
}

MavoSemaphore* g_edge;

// Runs at High priority without blocking, so the six releases are done before the loop starts to
// serve them. The edge semaphore goes first, which is why "e" is the first event in the trace.
int32_t release_three_each(void*) {
    for (int i = 0; i < 3; i++) {
        mavo_semaphore_release(g_edge);
    }
    for (int i = 0; i < 3; i++) {
        mavo_semaphore_release(g_semaphore);
    }
    return 0;
}

void loop_edge_and_level() {
    g_edge = mavo_semaphore_alloc(10, 0);
    g_semaphore = mavo_semaphore_alloc(10, 0);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_semaphore(
        g_loop, g_edge, MavoEventLoopEvent(MavoEventLoopEventIn | MavoEventLoopEventFlagEdge),
        [](MavoEventLoopObject*, void*) { trace("e"); }, nullptr);
    mavo_event_loop_subscribe_semaphore(g_loop, g_semaphore, MavoEventLoopEventIn, level_taker,
                                        (void*)"l");
    spawn("Producer", MavoThreadPriorityHigh, release_three_each);
    mavo_event_loop_run(g_loop);
    trace("edge%lu", (unsigned long)mavo_semaphore_get_count(g_edge));
    mavo_event_loop_unsubscribe(g_loop, g_edge);
    mavo_event_loop_unsubscribe(g_loop, g_semaphore);
    finish_loop(g_loop);
}

int32_t raise_after_3(void*) {
    // Lets the runner enter the loop and go to sleep there, so that the interrupt has to wake it.
    mavo_delay_tick(3);
    irq_raise();
    return 0;
}

void loop_notified_from_interrupt() {
    g_queue = mavo_message_queue_alloc(4, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, g_queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) { trace("isr%lu", (unsigned long)take(object)); },
        nullptr);
    mavo_event_loop_set_custom_event_callback(
        g_loop,
        [](uint32_t events, void*) {
            trace("c%lx", (unsigned long)events);
            mavo_event_loop_stop(g_loop);
        },
        nullptr);
    irq_setup([] {
        // From an interrupt a put must not wait, hence the timeout of 0. The custom event of the
        // same interrupt ends the run, so "isr9" appears only if the message is served before it.
        uint32_t value = 9;
        mavo_message_queue_put(g_queue, &value, 0);
        mavo_event_loop_set_custom_event(g_loop, 4);
    });
    spawn("Raiser", MavoThreadPriorityHigh, raise_after_3);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_unsubscribe(g_loop, g_queue);
    finish_loop(g_loop);
}

MavoStreamBuffer* g_stream;

// The first two bytes are sent before the loop runs. If they were enough to wake it, the trace
// would begin with "got2"; instead it has "more" and then "got4".
int32_t send_two_then_two(void*) {
    const uint8_t bytes[2] = {1, 2};
    mavo_stream_buffer_send(g_stream, bytes, 2, 0);
    mavo_delay_tick(5);
    trace("more");
    mavo_stream_buffer_send(g_stream, bytes, 2, 0);
    return 0;
}

// Trigger level 4: two bytes wake nobody, four do.
void loop_stream_buffer_trigger_level() {
    g_stream = mavo_stream_buffer_alloc(16, 4);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_stream_buffer(
        g_loop, g_stream, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            uint8_t bytes[16];
            trace("got%zu", mavo_stream_buffer_receive(static_cast<MavoStreamBuffer*>(object),
                                                       bytes, sizeof bytes, 0));
            mavo_event_loop_stop(g_loop);
        },
        nullptr);
    spawn("Sender", MavoThreadPriorityHigh, send_two_then_two);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_unsubscribe(g_loop, g_stream);
    finish_loop(g_loop);
    mavo_stream_buffer_free(g_stream);
}

// A busy queue gives way: the timer due in the first wake fires after the first message.
void loop_timer_between_busy_items() {
    MavoMessageQueue* queue = mavo_message_queue_alloc(4, 4);
    put(queue, 1);
    put(queue, 2);
    put(queue, 3);
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            uint32_t value = take(object);
            trace("q%lu", (unsigned long)value);
            if (value == 3) {
                mavo_event_loop_stop(g_loop);
            }
        },
        nullptr);
    MavoEventLoopTimer* due = mavo_event_loop_timer_alloc(
        g_loop, [](void*) { trace("t"); }, MavoEventLoopTimerTypeOnce, nullptr);
    // An interval of 0 makes the timer due as soon as the loop takes up the request, while
    // messages 2 and 3 are still waiting.
    mavo_event_loop_timer_start(due, 0);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_timer_free(due);
    mavo_event_loop_unsubscribe(g_loop, queue);
    finish_loop(g_loop);
    mavo_message_queue_free(queue);
}

// ---- Event loop timers ---------------------------------------------------------------------

uint32_t g_t0;
// Kept at file scope because the callbacks are lambdas without captures and could not reach local
// variables.
MavoEventLoopTimer* g_timers[3];
// Starts at 0 and is not reset, which is enough because a boot runs a single scenario.
int g_fires;

void stop_loop(void*) {
    trace("stop");
    mavo_event_loop_stop(g_loop);
}

// Attaches the timer to g_loop, so the loop has to be allocated first.
MavoEventLoopTimer* timer(MavoEventLoopTimerCallback callback, MavoEventLoopTimerType type,
                          void* context = nullptr) {
    return mavo_event_loop_timer_alloc(g_loop, callback, type, context);
}

void free_timers(std::initializer_list<MavoEventLoopTimer*> timers) {
    for (MavoEventLoopTimer* t : timers) {
        mavo_event_loop_timer_free(t);
    }
}

// Takes the reference tick right after a tick began, so that starting a few timers after it
// cannot straddle a tick boundary, wherever the boot before left the tick's phase.
void start_on_a_fresh_tick() {
    mavo_delay_tick(1);
    g_t0 = now();
}

// The event is already pending when the run begins, so the callback runs in the loop's first wake.
// Timer requests made before the run have been applied by then, as "applied1" in timer_is_running
// shows.
void on_custom(void (*callback)(uint32_t, void*)) {
    mavo_event_loop_set_custom_event_callback(g_loop, callback, nullptr);
    mavo_event_loop_set_custom_event(g_loop, 1);
}

void timer_start_then_stop() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer([](void*) { trace("fired"); }, MavoEventLoopTimerTypeOnce);
    g_timers[1] = timer(stop_loop, MavoEventLoopTimerTypeOnce);
    // 200 ticks is past the 100 of the timer that was started and stopped, so "fired" would show
    // in the trace if the stop had been lost.
    mavo_event_loop_timer_start(g_timers[1], 200);
    on_custom([](uint32_t, void*) {
        mavo_event_loop_timer_start(g_timers[0], 100);
        mavo_event_loop_timer_stop(g_timers[0]);
    });
    mavo_event_loop_run(g_loop);
    free_timers({g_timers[0], g_timers[1]});
    finish_loop(g_loop);
}

void timer_start_twice() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer([](void*) { trace("a%lu", (unsigned long)(now() - g_t0)); },
                        MavoEventLoopTimerTypeOnce);
    g_timers[1] = timer(stop_loop, MavoEventLoopTimerTypeOnce);
    mavo_event_loop_timer_start(g_timers[0], 50);
    // Replaces the first start and does not add to it: the timer fires at 20 and not again at 50.
    // The loop runs on until 100, so a second fire would be seen.
    mavo_event_loop_timer_start(g_timers[0], 20);
    mavo_event_loop_timer_start(g_timers[1], 100);
    g_t0 = now();
    mavo_event_loop_run(g_loop);
    free_timers({g_timers[0], g_timers[1]});
    finish_loop(g_loop);
}

void fire_and_stop_after_two(void*) {
    trace("p%lu", (unsigned long)(now() - g_t0));
    if (++g_fires == 2) {
        mavo_event_loop_stop(g_loop);
    }
}

void timer_periodic_keeps_phase() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(fire_and_stop_after_two, MavoEventLoopTimerTypePeriodic);
    mavo_event_loop_timer_start(g_timers[0], 10);
    on_custom([](uint32_t, void*) {
        // Taken in the same wake that applies the timer request, so the ticks in the trace count
        // from the timer's start. The fires due at 10, 20 and 30 become one call at 35, and the
        // next comes at 40, not at 45.
        g_t0 = now();
        mavo_delay_tick(35); // the loop is held up
    });
    mavo_event_loop_run(g_loop);
    free_timers({g_timers[0]});
    finish_loop(g_loop);
}

void timer_same_tick_order() {
    g_loop = mavo_event_loop_alloc();
    auto named = [](void* name) {
        trace("%s%lu", static_cast<const char*>(name), (unsigned long)(now() - g_t0));
        // b is started after a for the same tick and must fire after it, so it is the last of the
        // three and may end the run.
        if (*static_cast<const char*>(name) == 'b') {
            mavo_event_loop_stop(g_loop);
        }
    };
    g_timers[0] = timer(named, MavoEventLoopTimerTypeOnce, (void*)"a");
    g_timers[1] = timer(named, MavoEventLoopTimerTypeOnce, (void*)"b");
    g_timers[2] = timer(named, MavoEventLoopTimerTypeOnce, (void*)"c");
    on_custom([](uint32_t, void*) {
        start_on_a_fresh_tick();
        mavo_event_loop_timer_start(g_timers[0], 10);
        mavo_event_loop_timer_start(g_timers[1], 10);
        // Started last but due first: timers are ordered by their due tick, and the order of
        // starting decides only between equal ones.
        mavo_event_loop_timer_start(g_timers[2], 5);
    });
    mavo_event_loop_run(g_loop);
    free_timers({g_timers[0], g_timers[1], g_timers[2]});
    finish_loop(g_loop);
}

void timer_is_running() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(
        [](void*) {
            // A one-shot timer already counts as stopped while its own callback runs, so 0 is
            // expected.
            trace("fired%d", mavo_event_loop_timer_is_running(g_timers[0]));
            mavo_event_loop_stop(g_loop);
        },
        MavoEventLoopTimerTypeOnce);
    mavo_event_loop_timer_start(g_timers[0], 10);
    // The start is only requested at this point. The timer does not count as running until the
    // loop has applied the request, hence "queued0".
    trace("queued%d", mavo_event_loop_timer_is_running(g_timers[0]));
    on_custom(
        [](uint32_t, void*) { trace("applied%d", mavo_event_loop_timer_is_running(g_timers[0])); });
    mavo_event_loop_run(g_loop);
    trace("after%d", mavo_event_loop_timer_is_running(g_timers[0]));
    free_timers({g_timers[0]});
    finish_loop(g_loop);
}

void timer_restart_resets_phase() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(fire_and_stop_after_two, MavoEventLoopTimerTypePeriodic);
    // Fires at tick 4 and begins a new full period there, so the fires move from 10 and 20 to 14
    // and 24. The interval stays 10.
    g_timers[1] = timer([](void*) { mavo_event_loop_timer_restart(g_timers[0]); },
                        MavoEventLoopTimerTypeOnce);
    on_custom([](uint32_t, void*) {
        start_on_a_fresh_tick();
        mavo_event_loop_timer_start(g_timers[0], 10);
        mavo_event_loop_timer_start(g_timers[1], 4);
    });
    mavo_event_loop_run(g_loop);
    trace("interval%lu", (unsigned long)mavo_event_loop_timer_get_interval(g_timers[0]));
    free_timers({g_timers[0], g_timers[1]});
    finish_loop(g_loop);
}

void timer_tick_catch_up() {
    g_loop = mavo_event_loop_alloc();
    // Unlike a periodic timer, the tick makes up for each period it missed. After 30 ticks of
    // delay it is called three times at once with t30, then on time at 40.
    mavo_event_loop_tick_set(
        g_loop, 10,
        [](void*) {
            trace("t%lu", (unsigned long)(now() - g_t0));
            if (++g_fires == 4) {
                mavo_event_loop_stop(g_loop);
            }
        },
        nullptr);
    on_custom([](uint32_t, void*) {
        g_t0 = now();
        mavo_delay_tick(30);
    });
    mavo_event_loop_run(g_loop);
    // An interval of 0 with no callback switches the tick off before the loop is freed.
    mavo_event_loop_tick_set(g_loop, 0, nullptr, nullptr);
    finish_loop(g_loop);
}

void timer_free_in_own_callback() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(
        [](void*) {
            trace("p");
            // Ends a periodic timer from inside its own call. The loop goes on until tick 30, so
            // further fires at 10, 15, 20 and 25 would show if it were still active.
            mavo_event_loop_timer_free(g_timers[0]);
        },
        MavoEventLoopTimerTypePeriodic);
    g_timers[1] = timer(stop_loop, MavoEventLoopTimerTypeOnce);
    mavo_event_loop_timer_start(g_timers[0], 5);
    mavo_event_loop_timer_start(g_timers[1], 30);
    mavo_event_loop_run(g_loop);
    // g_timers[0] was freed in its own callback and must not be freed again.
    free_timers({g_timers[1]});
    finish_loop(g_loop);
}

void timer_request_after_free_crash() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(stop_loop, MavoEventLoopTimerTypeOnce);
    mavo_event_loop_timer_free(g_timers[0]);
    // The loop is not run in this scenario, so the request must be refused in this call and not
    // when the loop would handle it.
    mavo_event_loop_timer_start(g_timers[0], 5);
    test_report("returned\n");
}

void timer_restart_never_started_crash() {
    g_loop = mavo_event_loop_alloc();
    g_timers[0] = timer(stop_loop, MavoEventLoopTimerTypePeriodic);
    // A restart reuses the interval of an earlier start. This timer has none, so the call has to
    // fail in the caller.
    mavo_event_loop_timer_restart(g_timers[0]);
    mavo_event_loop_run(g_loop);
    test_report("returned\n");
}

// ---- Benchmark ---------------------------------------------------------------------------

// Dispatches the number of messages given after the scenario byte, one per loop iteration.
void bench_loop_dispatch() {
    // The count is stored low byte first: 0xE8 followed by 0x03 means 1000 messages, and 65535 is
    // the most it can hold.
    const auto* count_bytes = reinterpret_cast<volatile uint8_t*>(kScenarioByte + 1);
    static uint32_t remaining;
    remaining = count_bytes[0] | uint32_t(count_bytes[1]) << 8;
    test_report("dispatching %lu\n", (unsigned long)remaining);
    // With no messages the callback that stops the loop would not be called, and the run would not
    // end.
    if (remaining == 0) {
        return;
    }
    // Has room for the whole count, so filling it before the loop exists cannot block in put.
    MavoMessageQueue* queue = mavo_message_queue_alloc(remaining, 4);
    for (uint32_t i = 0; i < remaining; i++) {
        put(queue, i);
    }
    g_loop = mavo_event_loop_alloc();
    mavo_event_loop_subscribe_message_queue(
        g_loop, queue, MavoEventLoopEventIn,
        [](MavoEventLoopObject* object, void*) {
            take(object);
            // Checked after the message is taken, so the queue is empty when the loop stops and
            // nothing is waiting at the free.
            if (--remaining == 0) {
                mavo_event_loop_stop(g_loop);
            }
        },
        nullptr);
    mavo_event_loop_run(g_loop);
    mavo_event_loop_unsubscribe(g_loop, queue);
    mavo_event_loop_free(g_loop);
    mavo_message_queue_free(queue);
}

// ---- Running a scenario ------------------------------------------------------------------

constexpr void (*kScenarios[])() = {
#define RUNTIME_SCENARIO_FUNCTION(name) name,
    RUNTIME_SCENARIOS(RUNTIME_SCENARIO_FUNCTION)
#undef RUNTIME_SCENARIO_FUNCTION
};

int32_t runner(void*) {
    const uint8_t scenario = *reinterpret_cast<volatile uint8_t*>(kScenarioByte);
    // The byte comes from memory and is used as an index into the table, so a value outside it is
    // reported instead of called.
    if (scenario < RuntimeScenarioCount) {
        kScenarios[scenario]();
        // trace keeps the length below the size of the buffer, so there is room for the terminator
        // even when the trace was cut off.
        g_trace[g_trace_length] = '\0';
        test_report("trace: %s\n", g_trace);
        test_report("done\n");
    } else {
        test_report("no scenario %u\n", unsigned(scenario));
    }
    // Ends the boot. The function has no return statement after this call, so it depends on the
    // reset not coming back.
    mavo_hal_power_reset();
}

} // namespace

// In C++ a const object at this level is private to its file, so extern is needed for the start-up
// code to link to the table.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
// Written by hand, so it has to change together with the table above.
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
