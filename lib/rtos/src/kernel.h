// What the kernel's parts share: the task control block, the scheduler's services for
// objects that tasks wait on, and the critical-section guards.
//
// All scheduler state (ready, delayed and waiting lists, task states) is changed only inside
// a critical section or under the interrupt mask, so that an interrupt never sees it half
// done. A task that blocks does so inside a critical section: the switch it asks for takes
// place the moment the section ends.
#pragma once

#include <new>

#include "FreeRTOS.h"
#include "list.h"
#include "task.h"

namespace rtos {

enum class TaskState : uint8_t { Ready, Blocked, Suspended, Deleted };

enum class NotifyState : uint8_t { NotWaiting, Waiting, Received };

// Event-group wait flags kept in the waiting task.
namespace event_wait {
constexpr uint8_t ClearOnExit = 1;
constexpr uint8_t WaitForAll = 2;
constexpr uint8_t UnblockedByBits = 4;
} // namespace event_wait

} // namespace rtos

struct tskTaskControlBlock {
    void* port_context = nullptr;
    rtos::ListItem state_item; // ready, delayed, suspended or awaiting deletion
    rtos::ListItem event_item; // waiting on a queue, semaphore or event group
    UBaseType_t priority = 0;
    UBaseType_t base_priority = 0; // the priority without inheritance
    UBaseType_t mutexes_held = 0;
    StackType_t* stack = nullptr;
    configSTACK_DEPTH_TYPE stack_depth = 0;
    rtos::TaskState state = rtos::TaskState::Ready;
    bool dynamic_tcb = false;
    bool dynamic_stack = false;
    uint8_t event_flags = 0;
    TickType_t event_bits = 0; // bits waited for; on a wake by bits, the group's value
    rtos::NotifyState notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
    void* local_storage[configNUM_THREAD_LOCAL_STORAGE_POINTERS] = {};
    char name[configMAX_TASK_NAME_LEN] = {};
};

namespace rtos {

using Tcb = tskTaskControlBlock;

// --- Guards --------------------------------------------------------------------------------

class CriticalSection {
  public:
    CriticalSection() { portENTER_CRITICAL(); }
    ~CriticalSection() { portEXIT_CRITICAL(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};

class InterruptMask {
  public:
    InterruptMask() : saved_(portSET_INTERRUPT_MASK_FROM_ISR()) {}
    ~InterruptMask() { portCLEAR_INTERRUPT_MASK_FROM_ISR(saved_); }
    InterruptMask(const InterruptMask&) = delete;
    InterruptMask& operator=(const InterruptMask&) = delete;

  private:
    UBaseType_t saved_;
};

// --- Scheduler services (call inside a critical section or the interrupt mask) --------------

Tcb* running_task();
bool scheduler_started();
TickType_t tick_now();

// Blocks the running task on `waiters` (or on nothing, for notifications and delays) for
// `ticks`; portMAX_DELAY blocks for ever when `forever_allowed`. The switch happens when the
// enclosing critical section ends.
void block_running(List* waiters, TickType_t ticks, bool forever_allowed = true);

// Makes a blocked task ready. Returns true when it outranks the running task, in which case
// a switch is also noted for the next opportunity.
bool wake(Tcb& task);

// Wakes the first waiter of a list (highest priority, then longest waiting).
Tcb* wake_first(List& waiters, bool* outranks_running);

// From task code: switch as soon as the enclosing critical section ends.
void request_switch();

// Mutexes: the running task becomes a holder; priority inheritance and its undoing.
Tcb* hold_mutex();
void inherit_priority(Tcb& holder);
bool release_mutex(Tcb& holder); // true when the holder dropped its inherited priority
void disinherit_after_timeout(Tcb& holder, UBaseType_t highest_waiting_priority);
UBaseType_t highest_waiting_priority(const List& waiters);

// Allocation for objects the application does not give memory for.
template <typename T, typename... Args>
T* allocate(size_t extra_bytes, Args&&... args) {
    void* memory = pvPortMalloc(sizeof(T) + extra_bytes);
    return memory ? new (memory) T(static_cast<Args&&>(args)...) : nullptr;
}

} // namespace rtos

namespace rtos {
// Creates the timer task and its command queue when the scheduler starts.
BaseType_t create_timer_task();
} // namespace rtos
