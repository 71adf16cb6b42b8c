// Event groups, stream buffers, software timers and deferred calls, and one scenario that
// mixes them all for the determinism check.
#include <string.h>

#include <initializer_list>

#include "FreeRTOS.h"

#include "event_groups.h"
#include "queue.h"
#include "rtos_test.h"
#include "semphr.h"
#include "stm32u5/core.h"
#include "stm32u5/reg.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

using namespace rtos_test;

namespace {

constexpr uint32_t kIrq = 20;
// The handlers in these scenarios call FromISR functions of the kernel, which FreeRTOS permits
// only at a priority value at or above configMAX_SYSCALL_INTERRUPT_PRIORITY. A more urgent
// interrupt could break into the kernel's critical sections.
constexpr uint8_t kKernelSafePriority = 0x60;

// pdPASS and pdTRUE are both 1, so this also fits calls that answer pdTRUE.
const char* pass(BaseType_t result) {
    return result == pdPASS ? "pass" : "fail";
}

// Reference tick for since_t0. The timer tasks set it right after a one-tick delay; soak leaves it
// at 0, so its workers count from the scheduler's start.
TickType_t g_t0;
TickType_t since_t0() {
    return xTaskGetTickCount() - g_t0;
}
// Ticks and sizes printed with %lu, which every C library's formatting takes.
unsigned long ul(size_t value) {
    return static_cast<unsigned long>(value);
}

// Waits for an absolute offset from g_t0, so the time spent between steps doesn't add up: at
// offset 3, wait_until(5) sleeps 2 ticks. An offset already reached returns at once.
void wait_until(TickType_t offset) {
    const TickType_t now = since_t0();
    if (offset > now) {
        vTaskDelay(offset - now);
    }
}

// --- Event groups: any/all, clear on exit, timeouts, delete ------------------------------------

EventGroupHandle_t g_group;

struct BitWaiter {
    const char* name;
    EventBits_t bits;
    // Clear-on-exit: the bits waited for are reset in the group once the wait succeeds, not after
    // a timeout.
    BaseType_t clear;
    BaseType_t all;
};

BitWaiter g_waiters[] = {
    {"A", 0x3, pdTRUE, pdFALSE},   // any of 0x3, clears
    {"B", 0x3, pdFALSE, pdTRUE},   // all of 0x3
    {"C", 0x5, pdTRUE, pdTRUE},    // all of 0x5, clears
    {"D", 0x20, pdFALSE, pdFALSE}, // woken by the deletion
};

// The value traced is the group's as it was when the wait was satisfied, before any clearing. The
// task then suspends itself because a FreeRTOS task function must not return.
void waits_for_bits(void* argument) {
    const BitWaiter& wish = *static_cast<const BitWaiter*>(argument);
    const EventBits_t value =
        xEventGroupWaitBits(g_group, wish.bits, wish.clear, wish.all, portMAX_DELAY);
    trace("%s:%lx", wish.name, ul(value));
    vTaskSuspend(nullptr);
}

// The set happens while trace's arguments are evaluated, so higher-priority waiters print before
// the "set" line. A takes the first 0x1 and clears it, leaving 0. Then 0x2 alone wakes nobody, and
// the next 0x1 makes 0x3, which releases B without clearing. Adding 0x4 makes 0x7, which releases
// C; it clears 0x5 and leaves 0x2.
void sets_bits(void*) {
    for (EventBits_t bits : {0x1u, 0x2u, 0x1u, 0x4u}) {
        trace("set%lx:%lx", ul(bits), ul(xEventGroupSetBits(g_group, bits)));
    }
    const TickType_t start = xTaskGetTickCount();
    // Nobody sets 0x8, so this gives up after 3 ticks and returns the current bits, 0x2, without
    // clearing.
    const EventBits_t timed_out = xEventGroupWaitBits(g_group, 0x8, pdTRUE, pdFALSE, 3);
    trace("timeout:%lx@%lu", ul(timed_out), ul(xTaskGetTickCount() - start));
    // xEventGroupClearBits returns the value before the clearing, so this traces 2 and the
    // following get traces 0.
    trace("clear:%lx", ul(xEventGroupClearBits(g_group, 0x2)));
    trace("get:%lx", ul(xEventGroupGetBits(g_group)));
    xEventGroupSetBits(g_group, 0x10);
    // The bit is already set, so even a zero timeout succeeds, and clear-on-exit takes 0x10 away
    // again.
    trace("ready:%lx", ul(xEventGroupWaitBits(g_group, 0x10, pdTRUE, pdFALSE, 0)));
    trace("get:%lx", ul(xEventGroupGetBits(g_group)));
    // D outranks this task, so it is already blocked when the group is deleted. The deletion
    // releases it with the value 0, although its bit never came.
    spawn("D", 12, waits_for_bits, &g_waiters[3]);
    vEventGroupDelete(g_group);
    trace("deleted heap:%lu", ul(heap_live_blocks()));
    finish_with_order();
}

// The waiters outrank the setter, so all three are blocked before the first bit is set.
void event_group_waits() {
    g_group = xEventGroupCreate();
    spawn("A", 12, waits_for_bits, &g_waiters[0]);
    spawn("B", 11, waits_for_bits, &g_waiters[1]);
    spawn("C", 10, waits_for_bits, &g_waiters[2]);
    spawn("S", 5, sets_bits);
}

// Set from an interrupt: the bits change only when the timer task runs the deferred call.
EventBits_t g_isr_bits;
StaticEventGroup_t g_group_buffer;

void sets_bits_from_isr() {
    BaseType_t woken = pdFALSE;
    // This only queues a command for the timer task. woken becomes pdTRUE if that task outranks
    // the interrupted one, which is true for L at priority 1 but not for H at 10.
    xEventGroupSetBitsFromISR(g_group, g_isr_bits, &woken);
    trace("isr:woken:%ld", static_cast<long>(woken));
    portYIELD_FROM_ISR(woken);
}

// Waits without clearing, so 0x1 stays in the group and low_pender reads 0x3 after adding 0x2.
void bit_waiter(void*) {
    trace("W:got:%lx", ul(xEventGroupWaitBits(g_group, 0x1, pdFALSE, pdFALSE, portMAX_DELAY)));
    vTaskSuspend(nullptr);
}

TaskHandle_t g_low_pender;

void high_pender(void*) {
    g_isr_bits = 0x1;
    pend_irq(kIrq);
    trace("H:bits:%lx", ul(xEventGroupGetBits(g_group)));
    // Blocking here lets the lower-priority timer task apply the bits, so the next trace shows 1
    // where the one above showed 0. It also lets L reach its own suspend; resuming L before that
    // would have no effect and leave it suspended for good.
    vTaskDelay(1);
    trace("H:bits:%lx", ul(xEventGroupGetBits(g_group)));
    vTaskResume(g_low_pender);
    vTaskSuspend(nullptr);
}

void low_pender(void*) {
    vTaskSuspend(nullptr);
    g_isr_bits = 0x2;
    pend_irq(kIrq); // the timer task outranks this task: it runs on the interrupt's exit
    trace("L:bits:%lx", ul(xEventGroupGetBits(g_group)));
    finish_with_order();
}

void event_bits_from_isr() {
    g_group = xEventGroupCreateStatic(&g_group_buffer);
    enable_irq(kIrq, kKernelSafePriority, sets_bits_from_isr);
    spawn("W", 8, bit_waiter);
    spawn("H", 10, high_pender);
    g_low_pender = spawn("L", 1, low_pender);
}

// --- Stream buffers: trigger level, partial writes, reset --------------------------------------

constexpr size_t kStreamSize = 16;
StreamBufferHandle_t g_stream;
TaskHandle_t g_reader;
StaticStreamBuffer_t g_stream_buffer;
uint8_t g_stream_storage[kStreamSize + 1];

const char* state_of(TaskHandle_t task) {
    return eTaskGetState(task) == eBlocked ? "blocked" : "not-blocked";
}

// The first receive wakes at the trigger level with 4 bytes. The second never reaches that level
// and times out after 5 ticks with the single byte sent. The third finds 2 bytes already there and
// returns at once, since the trigger level matters only to a task that has blocked on an empty
// buffer.
void reader(void*) {
    uint8_t data[kStreamSize];
    trace("R:got:%lu", ul(xStreamBufferReceive(g_stream, data, sizeof data, 50)));
    TickType_t start = xTaskGetTickCount();
    const size_t late = xStreamBufferReceive(g_stream, data, sizeof data, 5);
    trace("R:got:%lu@%lu", ul(late), ul(xTaskGetTickCount() - start));
    vTaskDelay(3);
    start = xTaskGetTickCount();
    const size_t waiting = xStreamBufferReceive(g_stream, data, sizeof data, 50);
    trace("R:got:%lu@%lu", ul(waiting), ul(xTaskGetTickCount() - start));
    vTaskSuspend(nullptr);
}

void second_reader(void*) {
    uint8_t data[kStreamSize];
    trace("R2:%lu", ul(xStreamBufferReceive(g_stream, data, sizeof data, portMAX_DELAY)));
    vTaskSuspend(nullptr);
}

// Runs below the reader, so a send that wakes the reader is followed by the reader's trace before
// the writer's own. The delays of 6 and 5 ticks are fitted to the reader's timeout of 5 and sleep
// of 3: "fg" arrives while the reader sleeps.
void writer(void*) {
    xStreamBufferSend(g_stream, "ab", 2, 0);
    trace("S:2 R:%s", state_of(g_reader));
    xStreamBufferSend(g_stream, "cd", 2, 0); // reaches the trigger level
    trace("S:4");
    xStreamBufferSend(g_stream, "e", 1, 0);
    trace("S:1 R:%s", state_of(g_reader));
    vTaskDelay(6);
    xStreamBufferSend(g_stream, "fg", 2, 0);
    trace("S:fg");
    vTaskDelay(5);

    // The reader has suspended itself by now, so nothing drains the buffer: the block fills it and
    // the extra byte is refused, with no waiting.
    const uint8_t block[kStreamSize] = {};
    const size_t filled = xStreamBufferSend(g_stream, block, sizeof block, 0);
    const size_t more = xStreamBufferSend(g_stream, block, 1, 0);
    trace("full:%lu/%lu isfull:%ld spaces:%lu", ul(filled), ul(more),
          static_cast<long>(xStreamBufferIsFull(g_stream)),
          ul(xStreamBufferSpacesAvailable(g_stream)));
    trace("reset:%s", pass(xStreamBufferReset(g_stream)));
    trace("empty:%ld", static_cast<long>(xStreamBufferIsEmpty(g_stream)));
    xStreamBufferSend(g_stream, block, kStreamSize - 2, 0);
    const TickType_t start = xTaskGetTickCount();
    // Five bytes do not fit in the space left, so the send waits its 3 ticks for room and then
    // writes only what fits.
    const size_t partial = xStreamBufferSend(g_stream, block, 5, 3);
    trace("partial:%lu@%lu available:%lu", ul(partial), ul(xTaskGetTickCount() - start),
          ul(xStreamBufferBytesAvailable(g_stream)));

    xStreamBufferReset(g_stream);
    spawn("R2", 10, second_reader);
    // R2 has just blocked on the empty buffer, and a stream buffer with a task waiting on it can't
    // be reset, so this one fails. The four bytes sent next reach the trigger level and release
    // R2.
    trace("reset-with-reader:%s", pass(xStreamBufferReset(g_stream)));
    xStreamBufferSend(g_stream, "wxyz", 4, 0);
    // The kernel treats a trigger level of 0 as 1, so this passes; the next call asks for more
    // than the buffer's size and fails.
    trace("trigger0:%s", pass(xStreamBufferSetTriggerLevel(g_stream, 0)));
    trace("trigger17:%s", pass(xStreamBufferSetTriggerLevel(g_stream, kStreamSize + 1)));
    trace("trigger16:%s", pass(xStreamBufferSetTriggerLevel(g_stream, kStreamSize)));
    finish_with_order();
}

void stream_trigger() {
    g_stream = xStreamBufferCreateStatic(kStreamSize, 4, g_stream_storage, &g_stream_buffer);
    g_reader = spawn("R", 10, reader);
    spawn("S", 5, writer);
}

// A writing interrupt wakes the reader on its exit; a reading interrupt takes what is there.
void stream_isr_write() {
    BaseType_t woken = pdFALSE;
    const size_t sent = xStreamBufferSendFromISR(g_stream, "abc", 3, &woken);
    trace("isr:sent:%lu woken:%ld", ul(sent), static_cast<long>(woken));
    portYIELD_FROM_ISR(woken);
}

// No task blocks on sending to this stream, so taking bytes out wakes nobody and the handler needs
// no yield.
void stream_isr_read() {
    uint8_t data[8];
    BaseType_t woken = pdFALSE;
    trace("isr:got:%lu", ul(xStreamBufferReceiveFromISR(g_stream, data, sizeof data, &woken)));
}

void isr_stream_reader(void*) {
    uint8_t data[8];
    trace("R:got:%lu", ul(xStreamBufferReceive(g_stream, data, sizeof data, portMAX_DELAY)));
    vTaskSuspend(nullptr);
}

void stream_pender(void*) {
    pend_irq(kIrq);
    trace("P:after");
    xStreamBufferSend(g_stream, "xy", 2, 0);
    enable_irq(kIrq + 1, kKernelSafePriority, stream_isr_read);
    pend_irq(kIrq + 1);
    finish_with_order();
}

void stream_from_isr() {
    g_stream = xStreamBufferCreate(8, 1);
    enable_irq(kIrq, kKernelSafePriority, stream_isr_write);
    spawn("R", 20, isr_stream_reader);
    spawn("P", 10, stream_pender);
}

// --- Timers: expiry order, auto-reload, activity ------------------------------------------------

int g_reloads;

// Runs in the timer task, so it must not block: waiting for room in the command queue would stall
// the very task that empties it, hence the zero timeout. The third expiry of an auto-reload timer
// stops it.
void traces_expiry(TimerHandle_t timer) {
    trace("%s@%lu", pcTimerGetName(timer), ul(since_t0()));
    if (uxTimerGetReloadMode(timer) != pdFALSE && ++g_reloads == 3) {
        xTimerStop(timer, 0);
    }
}

StaticTimer_t g_timer_buffers[6];

// Expected expiries are B at 10, R at 15, C at 20, X and Y at 25, A and R at 30, then R a last
// time at 45. X and Y share a tick to show the order of equal expiry times.
void timer_controller(void*) {
    struct {
        const char* name;
        TickType_t period;
        BaseType_t reload;
    } const timers[] = {{"A", 30, pdFALSE}, {"B", 10, pdFALSE}, {"C", 20, pdFALSE},
                        {"R", 15, pdTRUE},  {"X", 25, pdFALSE}, {"Y", 25, pdFALSE}};
    TimerHandle_t handles[6];
    for (int i = 0; i < 6; ++i) {
        handles[i] = xTimerCreateStatic(timers[i].name, timers[i].period, timers[i].reload, nullptr,
                                        traces_expiry, &g_timer_buffers[i]);
    }
    // Starts the sequence just after a tick, so that all six start commands carry the same tick
    // count.
    vTaskDelay(1);
    g_t0 = xTaskGetTickCount();
    // With a zero timeout a start command is lost if the timer queue is full, so the queue must
    // hold all six before the timer task runs.
    for (TimerHandle_t timer : handles) {
        xTimerStart(timer, 0);
    }
    // The timer task has not run yet: the commands wait in its queue.
    trace("active-before:%ld", static_cast<long>(xTimerIsTimerActive(handles[0])));
    vTaskDelay(1);
    trace("active:%ld", static_cast<long>(xTimerIsTimerActive(handles[0])));
    // Later than the last expiry at 45: A has fired once and R has been stopped, so both read
    // inactive.
    wait_until(60);
    trace("after:A%ld R%ld", static_cast<long>(xTimerIsTimerActive(handles[0])),
          static_cast<long>(xTimerIsTimerActive(handles[3])));
    finish_with_order();
}

void timer_order() {
    spawn("C", 10, timer_controller);
}

// --- Timers: reset, change period, start from an interrupt, delete; deferred calls
// ----------------

TimerHandle_t g_isr_timer;
int g_id_value;

void pended_call(void* text, uint32_t number) {
    trace("call:%s%lu", static_cast<const char*>(text), static_cast<unsigned long>(number));
}

// Serves two steps of timer_control_task: while g_isr_timer is null it defers a call to the timer
// task, afterwards it starts that timer.
void pends_from_isr() {
    BaseType_t woken = pdFALSE;
    if (g_isr_timer != nullptr) {
        xTimerStartFromISR(g_isr_timer, &woken);
        trace("isr-woken:%ld", static_cast<long>(woken));
    } else {
        xTimerPendFunctionCallFromISR(pended_call, const_cast<char*>("isr"), 3, &woken);
    }
    portYIELD_FROM_ISR(woken);
}

void timer_control_task(void*) {
    vTaskDelay(1);
    g_t0 = xTaskGetTickCount();
    TimerHandle_t p = xTimerCreate("P", 10, pdFALSE, &g_id_value, traces_expiry);
    TimerHandle_t q = xTimerCreate("Q", 100, pdFALSE, nullptr, traces_expiry);
    TimerHandle_t s = xTimerCreate("S", 50, pdFALSE, nullptr, traces_expiry);
    TimerHandle_t t = xTimerCreate("T", 4, pdFALSE, nullptr, traces_expiry);
    xTimerStart(p, 0);
    xTimerStart(q, 0);
    xTimerPendFunctionCall(pended_call, const_cast<char*>("task"), 1, 0);
    xTimerPendFunctionCall(pended_call, const_cast<char*>("task"), 2, 0);
    // The timer task ranks below this one, so the two starts, the two task calls and this
    // interrupt's call queue up and run in that order once this task blocks.
    pend_irq(kIrq);
    wait_until(2);
    // The new period counts from now, so Q expires at 2 + 5 = 7 rather than at 100.
    xTimerChangePeriod(q, 5, 0);
    wait_until(5);
    // P was due at 10; the reset at 5 moves it to 15.
    xTimerReset(p, 0);
    wait_until(20);
    xTimerChangePeriod(s, 3, 0); // a dormant timer starts
    wait_until(25);
    // Baseline before the doomed timer is created. D would expire at 30, but its deletion at 26
    // comes first and the timer task frees its memory, so the difference traced later should be 0.
    const size_t blocks = heap_live_blocks();
    TimerHandle_t doomed = xTimerCreate("D", 5, pdFALSE, nullptr, traces_expiry);
    xTimerStart(doomed, 0);
    wait_until(26);
    xTimerDelete(doomed, 0);
    wait_until(30);
    // Must be set before the interrupt is pended, since the handler chooses its action by it. T
    // then expires 4 ticks later, at 34.
    g_isr_timer = t;
    pend_irq(kIrq);
    wait_until(40);
    trace("heap:+%lu", ul(heap_live_blocks() - blocks));
    vTimerSetTimerID(q, &g_id_value);
    trace("id:%s", pvTimerGetTimerID(p) == &g_id_value && pvTimerGetTimerID(q) == &g_id_value
                       ? "ok"
                       : "wrong");
    finish_with_order();
}

void timer_control() {
    enable_irq(kIrq, kKernelSafePriority, pends_from_isr);
    spawn("C", 10, timer_control_task);
}

// --- Everything at once, with cycle counts: the same boot must give the same report
// ---------------

constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kDwtCtrl = 0xE0001000;
constexpr uint32_t kDwtCyccnt = 0xE0001004;

QueueHandle_t g_queue;
TaskHandle_t g_signalled;
TimerHandle_t g_ticker;

uint32_t cycles() {
    return stm32u5::bus_read(kDwtCyccnt, 4);
}

void mixed_isr() {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(g_signalled, &woken);
    portYIELD_FROM_ISR(woken);
}

// Passes the expiry on as an interrupt, so each period runs through timer task, handler and the
// notified task.
void ticker_expired(TimerHandle_t) {
    pend_irq(kIrq);
}

void producer(void*) {
    for (uint32_t item = 0;; ++item) {
        xQueueSend(g_queue, &item, portMAX_DELAY);
        vTaskDelay(3);
    }
}

void consumer(void*) {
    for (;;) {
        uint32_t item;
        xQueueReceive(g_queue, &item, portMAX_DELAY);
        trace("c%lu@%lu:%lu", static_cast<unsigned long>(item), ul(xTaskGetTickCount()),
              static_cast<unsigned long>(cycles()));
    }
}

void signalled(void*) {
    for (;;) {
        // pdTRUE resets the count to zero, so several notifications before this task runs would
        // yield a single trace.
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        trace("i@%lu:%lu", ul(xTaskGetTickCount()), static_cast<unsigned long>(cycles()));
    }
}

void spinner(void* argument) {
    const char* name = static_cast<const char*>(argument);
    // One variable shared by both spinners, compared by pointer: a line is traced only when the
    // processor has passed from one to the other, which makes each time slice between them visible
    // with its cycle count.
    static const char* last;
    for (;;) {
        if (last != name) {
            last = name;
            trace("%s@%lu:%lu", name, ul(xTaskGetTickCount()),
                  static_cast<unsigned long>(cycles()));
        }
        stm32u5::core::spend_cycles(150);
        if (xTaskGetTickCount() >= 40) {
            finish_with_order();
        }
    }
}

void mixed() {
    // Trace must be enabled in DEMCR before the DWT unit is used; the next write starts its cycle
    // counter.
    stm32u5::bus_write(kDemcr, 1u << 24, 4);
    stm32u5::bus_write(kDwtCtrl, 1u, 4);
    g_queue = xQueueCreate(2, sizeof(uint32_t));
    enable_irq(kIrq, kKernelSafePriority, mixed_isr);
    g_ticker = xTimerCreate("Tick", 7, pdTRUE, nullptr, ticker_expired);
    xTimerStart(g_ticker, 0);
    g_signalled = spawn("Sig", 12, signalled);
    spawn("Cons", 9, consumer);
    spawn("Prod", 8, producer);
    // Below the timer task, which must keep serving the ticker.
    spawn("A", 1, spinner, const_cast<char*>("A"));
    spawn("B", 1, spinner, const_cast<char*>("B"));
}

// --- Many tasks at once: the mutex, the queue, the semaphore and the interrupts keep count
// ----------

constexpr int kWorkers = 6;
constexpr TickType_t kSoakTicks = 500;
// Equal priorities make workers share time slices, different ones make them preempt each other and
// contend for the mutex.
constexpr UBaseType_t kWorkerPriorities[kWorkers] = {5, 5, 7, 7, 9, 11};

SemaphoreHandle_t g_counter_mutex;
QueueHandle_t g_tokens;
SemaphoreHandle_t g_isr_gives;
TimerHandle_t g_soak_ticker;
unsigned g_shared;
unsigned g_increments[kWorkers];
unsigned g_tokens_sent;
unsigned g_tokens_received;
unsigned g_isr_given;
unsigned g_isr_taken;
int g_workers_done;

// Linear congruential step that wraps at 32 bits. The high half is returned because the low bits
// of such a generator repeat after short periods, and callers take remainders by 2 and 4. State 1
// becomes 1015568748 and returns 15496.
uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
}

void gives_from_isr() {
    BaseType_t woken = pdFALSE;
    // Only gives the semaphore accepted are counted, so a full semaphore would not upset the final
    // balance.
    if (xSemaphoreGiveFromISR(g_isr_gives, &woken) == pdPASS) {
        ++g_isr_given;
    }
    portYIELD_FROM_ISR(woken);
}

void soak_tick(TimerHandle_t) {
    pend_irq(kIrq);
}

void worker(void* argument) {
    // The argument is the worker's number itself, cast to a pointer, not an address.
    const auto id = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    uint32_t seed = uint32_t(id) + 1;
    while (since_t0() < kSoakTicks) {
        xSemaphoreTake(g_counter_mutex, portMAX_DELAY);
        // The read and the write are kept apart on purpose. If two workers got in together, both
        // might read 10 and write 11, while g_increments would grow by 2, and the judge would see
        // the difference.
        const unsigned before = g_shared;
        stm32u5::core::spend_cycles(next_random(seed) % 3000); // others may come in meanwhile
        g_shared = before + 1;
        ++g_increments[id];
        xSemaphoreGive(g_counter_mutex);
        uint32_t token = uint32_t(id);
        // The short timeout keeps a full or empty queue from stalling a worker; an attempt that
        // times out counts for neither side.
        if (next_random(seed) % 2 == 0) {
            g_tokens_sent += xQueueSend(g_tokens, &token, 2) == pdPASS ? 1 : 0;
        } else {
            g_tokens_received += xQueueReceive(g_tokens, &token, 2) == pdPASS ? 1 : 0;
        }
        vTaskDelay(next_random(seed) % 4);
    }
    ++g_workers_done;
    vTaskSuspend(nullptr);
}

void isr_consumer(void*) {
    for (;;) {
        if (xSemaphoreTake(g_isr_gives, 5) == pdPASS) {
            ++g_isr_taken;
        }
    }
}

void soak_judge(void*) {
    // The extra 20 ticks let workers that entered a last pass just before tick 500 finish it and
    // report.
    vTaskDelay(kSoakTicks + 20);
    xTimerStop(g_soak_ticker, 0);
    // Gives the timer task time to carry out the stop and the consumer time to take what was
    // given, so the counts below stand still.
    vTaskDelay(2);
    unsigned sum = 0;
    for (unsigned increments : g_increments) {
        sum += increments;
    }
    const unsigned waiting = unsigned(uxQueueMessagesWaiting(g_tokens));
    const unsigned left = unsigned(uxSemaphoreGetCount(g_isr_gives));
    // Each total is checked against an independent count: increments per worker, tokens still
    // queued, and gives not yet taken.
    const bool ok = g_shared == sum && g_tokens_sent - g_tokens_received == waiting &&
                    g_isr_taken + left == g_isr_given && g_workers_done == kWorkers;
    say("soak: shared %u increments %u tokens %u-%u=%u interrupts %u+%u/%u done %d %s", g_shared,
        sum, g_tokens_sent, g_tokens_received, waiting, g_isr_taken, left, g_isr_given,
        g_workers_done, ok ? "ok" : "WRONG");
    finish();
}

void soak() {
    g_counter_mutex = xSemaphoreCreateMutex();
    g_tokens = xQueueCreate(4, sizeof(uint32_t));
    // A give every 3 ticks over about 522 ticks makes some 174, far below the limit of 1000 even
    // if none were taken.
    g_isr_gives = xSemaphoreCreateCounting(1000, 0);
    enable_irq(kIrq, kKernelSafePriority, gives_from_isr);
    g_soak_ticker = xTimerCreate("Soak", 3, pdTRUE, nullptr, soak_tick);
    xTimerStart(g_soak_ticker, 0);
    for (int i = 0; i < kWorkers; ++i) {
        spawn("Worker", kWorkerPriorities[i], worker, reinterpret_cast<void*>(intptr_t(i)));
    }
    spawn("Consumer", 14, isr_consumer);
    // The highest priority of these tasks, so no worker or consumer runs while the judge reads and
    // compares the counts.
    spawn("Judge", 20, soak_judge);
}

const Scenario kScenarios[] = {
    {"event_group_waits", event_group_waits},
    {"event_bits_from_isr", event_bits_from_isr},
    {"stream_trigger", stream_trigger},
    {"stream_from_isr", stream_from_isr},
    {"timer_order", timer_order},
    {"timer_control", timer_control},
    {"mixed", mixed},
    {"soak", soak},
};

} // namespace

int main() {
    return run_chosen(kScenarios);
}
