// Synchronisation scenarios: queues, semaphores, mutexes with priority inheritance,
// recursive mutexes and task notifications.
#include <initializer_list>

#include "FreeRTOS.h"

#include "queue.h"
#include "rtos_test.h"
#include "semphr.h"
#include "task.h"

using namespace rtos_test;

namespace {

constexpr uint32_t kIrq = 11;
constexpr uint8_t kKernelSafePriority = 0x60;

const char* pass(BaseType_t result) {
    return result == pdPASS ? "pass" : "fail";
}

// --- Queue operations, static and dynamic ----------------------------------------------------

constexpr UBaseType_t kLength = 3;
StaticQueue_t g_static_queue;
uint8_t g_static_storage[kLength * sizeof(uint32_t)];

void exercise_queue(const char* label, QueueHandle_t queue) {
    uint32_t item = 1;
    xQueueSendToBack(queue, &item, 0);
    item = 2;
    xQueueSendToBack(queue, &item, 0);
    item = 0;
    xQueueSendToFront(queue, &item, 0);
    item = 9;
    trace("%s", label);
    trace("full:%s", pass(xQueueSendToBack(queue, &item, 0)));
    trace("waiting:%lu spaces:%lu", static_cast<unsigned long>(uxQueueMessagesWaiting(queue)),
          static_cast<unsigned long>(uxQueueSpacesAvailable(queue)));
    uint32_t peeked = 0;
    xQueuePeek(queue, &peeked, 0);
    trace("peek:%lu", static_cast<unsigned long>(peeked));
    for (int i = 0; i < 3; ++i) {
        uint32_t got = 99;
        xQueueReceive(queue, &got, 0);
        trace("got:%lu", static_cast<unsigned long>(got));
    }
    uint32_t none = 0;
    trace("empty:%s", pass(xQueueReceive(queue, &none, 0)));
    item = 5;
    xQueueSend(queue, &item, 0);
    xQueueReset(queue);
    trace("after-reset:%lu", static_cast<unsigned long>(uxQueueMessagesWaiting(queue)));
}

void queue_task(void*) {
    exercise_queue(
        "static", xQueueCreateStatic(kLength, sizeof(uint32_t), g_static_storage, &g_static_queue));
    QueueHandle_t dynamic = xQueueCreate(kLength, sizeof(uint32_t));
    exercise_queue("dynamic", dynamic);
    vQueueDelete(dynamic);
    trace("heap:%lu", static_cast<unsigned long>(heap_live_blocks()));

    QueueHandle_t single = xQueueCreate(1, sizeof(uint32_t));
    for (uint32_t value : {4u, 5u, 6u}) {
        xQueueOverwrite(single, &value);
    }
    uint32_t last = 0;
    xQueueReceive(single, &last, 0);
    trace("overwrite:%lu", static_cast<unsigned long>(last));
    finish_with_order();
}

void queue_operations() {
    spawn("Q", 10, queue_task);
}

// --- Waiters wake by priority, then in arrival order -------------------------------------------

QueueHandle_t g_queue;

void receiver(void* argument) {
    uint32_t item;
    xQueueReceive(g_queue, &item, portMAX_DELAY);
    trace("%s:%lu", pcTaskGetName(nullptr), static_cast<unsigned long>(item));
    vTaskSuspend(nullptr);
    (void)argument;
}

void feeds_receivers(void*) {
    for (uint32_t item = 1; item <= 4; ++item) {
        xQueueSend(g_queue, &item, 0);
    }
    finish_with_order();
}

void receive_order() {
    g_queue = xQueueCreate(4, sizeof(uint32_t));
    // Each receiver runs and blocks at once, in creation order.
    spawn("A", 5, receiver);
    spawn("B", 7, receiver);
    spawn("C", 7, receiver);
    spawn("D", 6, receiver);
    spawn("Feed", 3, feeds_receivers);
}

void sender(void* argument) {
    const uint32_t item = *static_cast<const uint32_t*>(argument);
    xQueueSend(g_queue, &item, portMAX_DELAY);
    trace("%s:sent", pcTaskGetName(nullptr));
    vTaskSuspend(nullptr);
}

void drains_senders(void*) {
    for (int i = 0; i < 4; ++i) {
        uint32_t item = 0;
        xQueueReceive(g_queue, &item, 0);
        trace("got:%lu", static_cast<unsigned long>(item));
    }
    finish_with_order();
}

uint32_t g_items[4] = {10, 20, 30, 40};

void send_order() {
    g_queue = xQueueCreate(1, sizeof(uint32_t));
    const uint32_t first = 0;
    xQueueSend(g_queue, &first, 0); // full: every sender blocks
    spawn("A", 5, sender, &g_items[0]);
    spawn("B", 7, sender, &g_items[1]);
    spawn("C", 7, sender, &g_items[2]);
    spawn("D", 6, sender, &g_items[3]);
    spawn("Drain", 3, drains_senders);
}

// --- Queues from an interrupt --------------------------------------------------------------------

BaseType_t g_isr_woken;
BaseType_t g_isr_results[3];

void queue_isr() {
    g_isr_woken = pdFALSE;
    const uint32_t item = 42;
    g_isr_results[0] = xQueueSendFromISR(g_queue, &item, &g_isr_woken);
    g_isr_results[1] = xQueueSendFromISR(g_queue, &item, &g_isr_woken); // full
    portYIELD_FROM_ISR(g_isr_woken);
}

void isr_receiver(void*) {
    uint32_t item = 0;
    xQueueReceive(g_queue, &item, portMAX_DELAY);
    trace("R:%lu", static_cast<unsigned long>(item));
    vTaskSuspend(nullptr);
}

void isr_drain() {
    uint32_t item = 0;
    BaseType_t woken = pdFALSE;
    g_isr_results[2] = xQueueReceiveFromISR(g_queue, &item, &woken);
    trace("isr-got:%lu", static_cast<unsigned long>(item));
}

void pends_queue_isr(void*) {
    enable_irq(kIrq, kKernelSafePriority, queue_isr);
    pend_irq(kIrq);
    trace("sent:%s full:%s woken:%ld", pass(g_isr_results[0]), pass(g_isr_results[1]),
          static_cast<long>(g_isr_woken));
    const uint32_t item = 7;
    xQueueSend(g_queue, &item, 0);
    enable_irq(kIrq + 1, kKernelSafePriority, isr_drain);
    pend_irq(kIrq + 1);
    trace("isr-receive:%s", pass(g_isr_results[2]));
    finish_with_order();
}

void queue_from_isr() {
    g_queue = xQueueCreate(1, sizeof(uint32_t));
    spawn("R", 20, isr_receiver);
    spawn("P", 10, pends_queue_isr);
}

// --- Semaphores --------------------------------------------------------------------------------

StaticSemaphore_t g_static_semaphore;

void semaphore_task(void*) {
    SemaphoreHandle_t binary = xSemaphoreCreateBinaryStatic(&g_static_semaphore);
    trace("binary-new:%s", pass(xSemaphoreTake(binary, 0)));
    trace("give:%s", pass(xSemaphoreGive(binary)));
    trace("give-again:%s", pass(xSemaphoreGive(binary)));
    trace("take:%s", pass(xSemaphoreTake(binary, 0)));

    SemaphoreHandle_t counting = xSemaphoreCreateCounting(3, 1);
    trace("count:%lu", static_cast<unsigned long>(uxSemaphoreGetCount(counting)));
    xSemaphoreGive(counting);
    xSemaphoreGive(counting);
    trace("at-max:%s", pass(xSemaphoreGive(counting)));
    trace("count:%lu", static_cast<unsigned long>(uxSemaphoreGetCount(counting)));
    for (int i = 0; i < 3; ++i) {
        xSemaphoreTake(counting, 0);
    }
    trace("drained:%s", pass(xSemaphoreTake(counting, 0)));
    vSemaphoreDelete(counting);
    trace("heap:%lu", static_cast<unsigned long>(heap_live_blocks()));
    finish_with_order();
}

void semaphores() {
    spawn("S", 10, semaphore_task);
}

// --- Priority inheritance ----------------------------------------------------------------------

SemaphoreHandle_t g_mutex;
SemaphoreHandle_t g_other_mutex;
TaskHandle_t g_low;
TaskHandle_t g_high;
TaskHandle_t g_medium;

unsigned long priority_of(TaskHandle_t task) {
    return uxTaskPriorityGet(task);
}

void high_wants_mutex(void*) {
    vTaskSuspend(nullptr);
    trace("H:wait");
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    trace("H:got");
    xSemaphoreGive(g_mutex);
    vTaskSuspend(nullptr);
}

void medium_busy(void*) {
    vTaskSuspend(nullptr);
    trace("M:run");
    vTaskSuspend(nullptr);
}

void low_holds_mutex(void*) {
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    trace("L:took holder:%s", xSemaphoreGetMutexHolder(g_mutex) == g_low ? "L" : "?");
    vTaskResume(g_high); // H runs, blocks on the mutex, and lends L its priority
    trace("L:prio:%lu", priority_of(nullptr));
    vTaskResume(g_medium); // below L's inherited priority: must wait
    trace("L:give");
    xSemaphoreGive(g_mutex); // back to 5: H runs at once, then M
    trace("L:prio:%lu holder:%s", priority_of(nullptr),
          xSemaphoreGetMutexHolder(g_mutex) == nullptr ? "none" : "?");
    finish_with_order();
}

void priority_inheritance() {
    g_mutex = xSemaphoreCreateMutex();
    g_high = spawn("H", 15, high_wants_mutex);
    g_medium = spawn("M", 10, medium_busy);
    g_low = spawn("L", 5, low_holds_mutex);
}

// A waiter that times out takes back what it lent: the holder keeps the highest priority
// of those still waiting.
void waits_with_timeout(void*) {
    vTaskSuspend(nullptr);
    trace("H:%s", pass(xSemaphoreTake(g_mutex, 5)));
    vTaskSuspend(nullptr);
}

void waits_forever(void*) {
    vTaskSuspend(nullptr);
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    trace("M:got");
    xSemaphoreGive(g_mutex);
    vTaskSuspend(nullptr);
}

void low_outlasts_timeout(void*) {
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    vTaskResume(g_medium);
    vTaskResume(g_high);
    trace("L:prio:%lu", priority_of(nullptr));
    spend_ticks(7); // H gives up after 5 ticks
    trace("L:prio:%lu", priority_of(nullptr));
    xSemaphoreGive(g_mutex);
    trace("L:prio:%lu", priority_of(nullptr));
    finish_with_order();
}

void inheritance_timeout() {
    g_mutex = xSemaphoreCreateMutex();
    g_high = spawn("H", 15, waits_with_timeout);
    g_medium = spawn("M", 10, waits_forever);
    g_low = spawn("L", 5, low_outlasts_timeout);
}

// A holder of two mutexes keeps an inherited priority until it has given both back.
void low_holds_two(void*) {
    xSemaphoreTake(g_other_mutex, 0);
    xSemaphoreTake(g_mutex, 0);
    vTaskResume(g_high);
    trace("L:prio:%lu", priority_of(nullptr));
    xSemaphoreGive(g_other_mutex);
    trace("L:prio:%lu", priority_of(nullptr));
    xSemaphoreGive(g_mutex);
    trace("L:prio:%lu", priority_of(nullptr));
    finish_with_order();
}

void inheritance_two_mutexes() {
    g_mutex = xSemaphoreCreateMutex();
    g_other_mutex = xSemaphoreCreateMutex();
    g_high = spawn("H", 15, high_wants_mutex);
    g_low = spawn("L", 5, low_holds_two);
}

// A new base priority for a holder that runs at an inherited one takes effect on the give.
void low_changes_priority(void*) {
    xSemaphoreTake(g_mutex, 0);
    vTaskResume(g_high);
    trace("L:prio:%lu", priority_of(nullptr));
    vTaskPrioritySet(nullptr, 8);
    trace("L:prio:%lu", priority_of(nullptr));
    xSemaphoreGive(g_mutex);
    trace("L:prio:%lu", priority_of(nullptr));
    finish_with_order();
}

void inheritance_then_priority_set() {
    g_mutex = xSemaphoreCreateMutex();
    g_high = spawn("H", 15, high_wants_mutex);
    g_low = spawn("L", 5, low_changes_priority);
}

// Only the holder gives a mutex.
void gives_foreign_mutex(void*) {
    xSemaphoreGive(g_mutex);
}

void takes_and_suspends(void*) {
    xSemaphoreTake(g_mutex, 0);
    vTaskSuspend(nullptr);
}

void foreign_give() {
    g_mutex = xSemaphoreCreateMutex();
    spawn("Holder", 10, takes_and_suspends);
    spawn("Other", 5, gives_foreign_mutex);
}

// --- Recursive mutexes ------------------------------------------------------------------------

SemaphoreHandle_t g_recursive;

void recursive_contender(void*) {
    vTaskDelay(1); // the owner takes it first
    trace("O:try:%s", pass(xSemaphoreTakeRecursive(g_recursive, 0)));
    trace("O:give:%s", pass(xSemaphoreGiveRecursive(g_recursive)));
    xSemaphoreTakeRecursive(g_recursive, portMAX_DELAY);
    trace("O:got");
    vTaskSuspend(nullptr);
}

void recursive_owner(void*) {
    for (int i = 0; i < 3; ++i) {
        xSemaphoreTakeRecursive(g_recursive, 0);
    }
    vTaskDelay(1); // the contender tries and then waits
    for (int i = 0; i < 3; ++i) {
        trace("give%d", i + 1);
        xSemaphoreGiveRecursive(g_recursive);
    }
    trace("R:done");
    finish_with_order();
}

StaticSemaphore_t g_recursive_buffer;

void recursive_mutex() {
    g_recursive = xSemaphoreCreateRecursiveMutexStatic(&g_recursive_buffer);
    spawn("R", 5, recursive_owner);
    spawn("O", 10, recursive_contender);
}

// --- Notifications ------------------------------------------------------------------------------

TaskHandle_t g_notified;

void waits_on_index_1(void*) {
    uint32_t value = 0;
    const BaseType_t got = xTaskNotifyWaitIndexed(1, 0, 0xFFFFFFFF, &value, portMAX_DELAY);
    trace("W:woke:%ld value:%lx", static_cast<long>(got), static_cast<unsigned long>(value));
    trace("W:index2:%lx index0:%lx",
          static_cast<unsigned long>(ulTaskNotifyValueClearIndexed(nullptr, 2, 0)),
          static_cast<unsigned long>(ulTaskNotifyValueClearIndexed(nullptr, 0, 0)));
    vTaskSuspend(nullptr);
}

void notifies_indices(void*) {
    xTaskNotifyIndexed(g_notified, 2, 0x4, eSetBits);
    xTaskNotifyIndexed(g_notified, 0, 0x8, eSetBits);
    trace("after-2-and-0:%s", eTaskGetState(g_notified) == eBlocked ? "blocked" : "woken");
    xTaskNotifyIndexed(g_notified, 1, 0x30, eSetBits);
    trace("C:after-1");
    finish_with_order();
}

void notification_indices() {
    g_notified = spawn("W", 10, waits_on_index_1);
    spawn("C", 5, notifies_indices);
}

// Notification actions on one index, as a table of expected values.
void notification_actions(void*) {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    uint32_t value = 0;
    xTaskNotifyIndexed(self, 1, 0x3, eSetBits);
    xTaskNotifyIndexed(self, 1, 0x4, eSetBits);
    xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
    trace("bits:%lx", static_cast<unsigned long>(value));
    xTaskNotifyIndexed(self, 1, 0, eIncrement);
    xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
    trace("inc:%lx", static_cast<unsigned long>(value));
    xTaskNotifyIndexed(self, 1, 0x55, eSetValueWithOverwrite);
    const BaseType_t kept = xTaskNotifyIndexed(self, 1, 0x66, eSetValueWithoutOverwrite);
    xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
    trace("overwrite:%lx without-while-pending:%s", static_cast<unsigned long>(value), pass(kept));
    const BaseType_t taken = xTaskNotifyIndexed(self, 1, 0x77, eSetValueWithoutOverwrite);
    xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
    trace("without-when-clear:%s value:%lx", pass(taken), static_cast<unsigned long>(value));
    // Clear on entry applies only when nothing is pending; clear on exit after reading.
    xTaskNotifyWaitIndexed(1, 0xF0, 0, &value, 0);
    trace("entry-clear:%lx", static_cast<unsigned long>(value));
    xTaskNotifyIndexed(self, 1, 0x100, eSetBits);
    xTaskNotifyWaitIndexed(1, 0xFFFFFFFF, 0x100, &value, 0);
    trace("pending-kept:%lx", static_cast<unsigned long>(value));
    trace("exit-cleared:%lx",
          static_cast<unsigned long>(ulTaskNotifyValueClearIndexed(self, 1, 0)));
    // Take: as a counting semaphore, or cleared.
    for (int i = 0; i < 3; ++i) {
        xTaskNotifyGiveIndexed(self, 2);
    }
    const uint32_t first = ulTaskNotifyTakeIndexed(2, pdFALSE, 0);
    const uint32_t second = ulTaskNotifyTakeIndexed(2, pdTRUE, 0);
    const uint32_t third = ulTaskNotifyTakeIndexed(2, pdTRUE, 0);
    trace("take:%lu,%lu,%lu", static_cast<unsigned long>(first), static_cast<unsigned long>(second),
          static_cast<unsigned long>(third));
    trace("state-clear:%s", pass(xTaskNotifyStateClearIndexed(self, 0)));
    xTaskNotifyIndexed(self, 0, 0, eNoAction);
    trace("state-clear-pending:%s", pass(xTaskNotifyStateClearIndexed(self, 0)));
    finish_with_order();
}

void notification_table() {
    spawn("N", 10, notification_actions);
}

// A notification from an interrupt wakes the task on the interrupt's exit.
void notifies_from_isr() {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveIndexedFromISR(g_notified, 1, &woken);
    trace("isr:woken:%ld", static_cast<long>(woken));
    portYIELD_FROM_ISR(woken);
}

void takes_index_1(void*) {
    const uint32_t count = ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY);
    trace("W:count:%lu", static_cast<unsigned long>(count));
    vTaskSuspend(nullptr);
}

void pends_notify(void*) {
    enable_irq(kIrq, kKernelSafePriority, notifies_from_isr);
    pend_irq(kIrq);
    trace("P:after");
    finish_with_order();
}

void notification_from_isr() {
    g_notified = spawn("W", 20, takes_index_1);
    spawn("P", 10, pends_notify);
}

const Scenario kScenarios[] = {
    {"queue_operations", queue_operations},
    {"receive_order", receive_order},
    {"send_order", send_order},
    {"queue_from_isr", queue_from_isr},
    {"semaphores", semaphores},
    {"priority_inheritance", priority_inheritance},
    {"inheritance_timeout", inheritance_timeout},
    {"inheritance_two_mutexes", inheritance_two_mutexes},
    {"inheritance_then_priority_set", inheritance_then_priority_set},
    {"foreign_give", foreign_give},
    {"recursive_mutex", recursive_mutex},
    {"notification_indices", notification_indices},
    {"notification_table", notification_table},
    {"notification_from_isr", notification_from_isr},
};

} // namespace

int main() {
    return run_chosen(kScenarios);
}
