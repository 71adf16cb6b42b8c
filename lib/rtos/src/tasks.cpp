// Tasks and the scheduler: ready lists per priority with round robin inside a priority,
// the tick and the delayed list, suspension, deletion, notifications and local storage.
#include <string.h>

#include "kernel.h"

namespace rtos {

namespace {

static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t is too small for the TCB");
static_assert(alignof(Tcb) <= alignof(StaticTask_t));

struct Scheduler {
    List ready[configMAX_PRIORITIES];
    uint32_t ready_bitmap = 0; // bit p: a task of priority p is ready
    List delayed;              // by wake tick, relative to the current tick
    List suspended;
    List awaiting_deletion; // deleted themselves; the idle task frees them
    Tcb* current = nullptr;
    Tcb* idle = nullptr;
    TickType_t tick = configINITIAL_TICK_COUNT;
    TickType_t pended_ticks = 0; // ticks that came while the scheduler was suspended
    UBaseType_t suspend_depth = 0;
    UBaseType_t task_count = 0;
    bool started = false;
    bool yield_pending = false; // a switch is due at the next opportunity
};

Scheduler g_scheduler;

Scheduler& sched() {
    return g_scheduler;
}

Tcb& task_or_running(TaskHandle_t handle) {
    configASSERT(handle != nullptr || sched().current != nullptr);
    return handle ? *handle : *sched().current;
}

UBaseType_t clamp_priority(UBaseType_t priority) {
    configASSERT(priority < configMAX_PRIORITIES);
    return priority < configMAX_PRIORITIES ? priority : configMAX_PRIORITIES - 1;
}

// --- Lists -----------------------------------------------------------------------------

void add_to_ready(Tcb& task) {
    Scheduler& s = sched();
    task.state = TaskState::Ready;
    s.ready[task.priority].insert_end(task.state_item);
    s.ready_bitmap |= 1u << task.priority;
}

void unlink_state(Tcb& task) {
    if (!task.state_item.linked()) {
        return;
    }
    Scheduler& s = sched();
    List& ready = s.ready[task.priority];
    const bool was_ready = task.state_item.container == &ready;
    List::remove(task.state_item);
    if (was_ready && ready.empty()) {
        s.ready_bitmap &= ~(1u << task.priority);
    }
}

void unlink(Tcb& task) {
    unlink_state(task);
    if (task.event_item.linked()) {
        List::remove(task.event_item);
    }
}

bool outranks_running_task(const Tcb& task) {
    const Tcb* current = sched().current;
    return current != nullptr && task.priority > current->priority;
}

TickType_t priority_key(UBaseType_t priority) {
    return configMAX_PRIORITIES - priority;
}

// Changes the priority a task runs at, keeping its place in the lists it is in correct.
void set_effective_priority(Tcb& task, UBaseType_t priority) {
    if (task.priority == priority) {
        return;
    }
    if (task.state == TaskState::Ready) {
        unlink_state(task);
        task.priority = priority;
        add_to_ready(task);
    } else {
        task.priority = priority;
    }
    task.event_item.value = priority_key(priority);
    List* waiting_on = task.event_item.container;
    if (waiting_on != nullptr && waiting_on->order == WaitOrder::Priority) {
        List::remove(task.event_item);
        waiting_on->insert_ordered(task.event_item, 0);
    }
}

// --- Task life ----------------------------------------------------------------------------

Tcb* init_task(void* memory, TaskFunction_t code, const char* name,
               configSTACK_DEPTH_TYPE stack_depth, void* parameters, UBaseType_t priority,
               StackType_t* stack) {
    Tcb* task = new (memory) Tcb{};
    if (name != nullptr) {
        strncpy(task->name, name, sizeof task->name - 1);
    }
    task->priority = task->base_priority = clamp_priority(priority);
    task->stack = stack;
    task->stack_depth = stack_depth;
    task->state_item.owner = task;
    task->event_item.owner = task;
    task->event_item.value = priority_key(task->priority);
    task->port_context = pvPortCreateTaskContext(code, parameters, stack, stack_depth);
    return task->port_context != nullptr ? task : nullptr;
}

void add_new_task(Tcb& task) {
    CriticalSection section;
    ++sched().task_count;
    add_to_ready(task);
    if (sched().started && outranks_running_task(task)) {
        request_switch();
    }
}

void free_task(Tcb& task) {
    vPortDeleteTaskContext(task.port_context);
    task.port_context = nullptr;
    if (task.dynamic_stack) {
        vPortFree(task.stack);
    }
    if (task.dynamic_tcb) {
        task.~Tcb();
        vPortFree(&task);
    }
}

// Frees the tasks that deleted themselves; their host context ends here.
void reap_deleted_tasks() {
    for (;;) {
        Tcb* task;
        {
            CriticalSection section;
            task = sched().awaiting_deletion.head_owner<Tcb>();
            if (task == nullptr) {
                return;
            }
            List::remove(task->state_item);
            --sched().task_count;
        }
        free_task(*task);
    }
}

void idle_task(void*) {
    for (;;) {
        reap_deleted_tasks();
        if (configIDLE_SHOULD_YIELD && sched().ready[tskIDLE_PRIORITY].count > 1) {
            taskYIELD();
        }
        vApplicationIdleHook();
    }
}

// --- Notifications -----------------------------------------------------------------------

struct Delivery {
    BaseType_t result;
    bool outranks_running;
};

Delivery deliver_notification(Tcb& task, UBaseType_t index, uint32_t value, eNotifyAction action,
                              uint32_t* previous) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    uint32_t& slot = task.notify_value[index];
    if (previous != nullptr) {
        *previous = slot;
    }
    const NotifyState before = task.notify_state[index];
    task.notify_state[index] = NotifyState::Received;
    BaseType_t result = pdPASS;
    switch (action) {
    case eSetBits:
        slot |= value;
        break;
    case eIncrement:
        ++slot;
        break;
    case eSetValueWithOverwrite:
        slot = value;
        break;
    case eSetValueWithoutOverwrite:
        if (before != NotifyState::Received) {
            slot = value;
        } else {
            result = pdFAIL;
        }
        break;
    case eNoAction:
        break;
    }
    const bool woken = before == NotifyState::Waiting && task.state == TaskState::Blocked;
    return {result, woken && wake(task)};
}

} // namespace

// --- Services for the other parts of the kernel ------------------------------------------

Tcb* running_task() {
    return sched().current;
}
bool scheduler_started() {
    return sched().started;
}
TickType_t tick_now() {
    return sched().tick;
}

void request_switch() {
    if (sched().started) {
        portYIELD_WITHIN_API();
    }
}

void block_running(List* waiters, TickType_t ticks, bool forever_allowed) {
    Scheduler& s = sched();
    configASSERT(s.started && s.suspend_depth == 0);
    Tcb& task = *s.current;
    unlink_state(task);
    task.state = TaskState::Blocked;
    if (waiters != nullptr) {
        if (waiters->order == WaitOrder::Priority) {
            task.event_item.value = priority_key(task.priority);
            waiters->insert_ordered(task.event_item, 0);
        } else {
            waiters->insert_end(task.event_item);
        }
    }
    if (ticks != portMAX_DELAY || !forever_allowed) {
        task.state_item.value = s.tick + ticks;
        s.delayed.insert_ordered(task.state_item, s.tick);
    }
    request_switch();
}

bool wake(Tcb& task) {
    unlink(task);
    add_to_ready(task);
    const bool outranks = outranks_running_task(task);
    if (outranks) {
        sched().yield_pending = true;
    }
    return outranks;
}

Tcb* wake_first(List& waiters, bool* outranks_running) {
    Tcb* task = waiters.head_owner<Tcb>();
    *outranks_running = task != nullptr && wake(*task);
    return task;
}

Tcb* hold_mutex() {
    Tcb* task = sched().current;
    if (task != nullptr) {
        ++task->mutexes_held;
    }
    return task;
}

void inherit_priority(Tcb& holder) {
    const Tcb& waiter = *sched().current;
    if (holder.priority < waiter.priority) {
        set_effective_priority(holder, waiter.priority);
    }
}

bool release_mutex(Tcb& holder) {
    configASSERT(&holder == sched().current);
    configASSERT(holder.mutexes_held > 0);
    --holder.mutexes_held;
    if (holder.priority == holder.base_priority || holder.mutexes_held != 0) {
        return false;
    }
    set_effective_priority(holder, holder.base_priority);
    return true;
}

void disinherit_after_timeout(Tcb& holder, UBaseType_t highest_waiting_priority) {
    const UBaseType_t target = holder.base_priority > highest_waiting_priority
                                   ? holder.base_priority
                                   : highest_waiting_priority;
    // Only a holder of this one mutex can tell that the priority it runs at came from it.
    if (holder.priority != target && holder.mutexes_held == 1) {
        set_effective_priority(holder, target);
    }
}

UBaseType_t highest_waiting_priority(const List& waiters) {
    const Tcb* first = waiters.head_owner<Tcb>();
    return first != nullptr ? first->priority : tskIDLE_PRIORITY;
}

} // namespace rtos

using namespace rtos;

// --- Creation and deletion -------------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* const pcName,
                               const configSTACK_DEPTH_TYPE uxStackDepth, void* const pvParameters,
                               UBaseType_t uxPriority, StackType_t* const puxStackBuffer,
                               StaticTask_t* const pxTaskBuffer) {
    configASSERT(puxStackBuffer != nullptr);
    configASSERT(pxTaskBuffer != nullptr);
    if (puxStackBuffer == nullptr || pxTaskBuffer == nullptr) {
        return nullptr;
    }
    Tcb* task = init_task(pxTaskBuffer, pxTaskCode, pcName, uxStackDepth, pvParameters, uxPriority,
                          puxStackBuffer);
    if (task == nullptr) {
        return nullptr;
    }
    add_new_task(*task);
    return task;
}

BaseType_t xTaskCreate(TaskFunction_t pxTaskCode, const char* const pcName,
                       const configSTACK_DEPTH_TYPE uxStackDepth, void* const pvParameters,
                       UBaseType_t uxPriority, TaskHandle_t* const pxCreatedTask) {
    auto* stack = static_cast<StackType_t*>(pvPortMalloc(uxStackDepth * sizeof(StackType_t)));
    void* memory = stack != nullptr ? pvPortMalloc(sizeof(Tcb)) : nullptr;
    Tcb* task = memory != nullptr ? init_task(memory, pxTaskCode, pcName, uxStackDepth,
                                              pvParameters, uxPriority, stack)
                                  : nullptr;
    if (task == nullptr) {
        vPortFree(memory);
        vPortFree(stack);
        return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    }
    task->dynamic_tcb = true;
    task->dynamic_stack = true;
    add_new_task(*task);
    if (pxCreatedTask != nullptr) {
        *pxCreatedTask = task;
    }
    return pdPASS;
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
    Tcb* free_now = nullptr;
    {
        CriticalSection section;
        Scheduler& s = sched();
        Tcb& task = task_or_running(xTaskToDelete);
        unlink(task);
        task.state = TaskState::Deleted;
        if (&task == s.current) {
            // A task cannot end its own context while it runs on it: the idle task does.
            configASSERT(s.suspend_depth == 0);
            s.awaiting_deletion.insert_end(task.state_item);
            request_switch();
        } else {
            --s.task_count;
            free_now = &task;
        }
    }
    if (free_now != nullptr) {
        free_task(*free_now);
    }
}

// --- Control ---------------------------------------------------------------------------------

void vTaskDelay(const TickType_t xTicksToDelay) {
    if (xTicksToDelay == 0) {
        taskYIELD();
        return;
    }
    CriticalSection section;
    block_running(nullptr, xTicksToDelay, false);
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    CriticalSection section;
    Scheduler& s = sched();
    Tcb& task = task_or_running(xTaskToSuspend);
    unlink(task);
    // A suspended task no longer waits for a notification: one that arrives is kept.
    for (NotifyState& state : task.notify_state) {
        if (state == NotifyState::Waiting) {
            state = NotifyState::NotWaiting;
        }
    }
    task.state = TaskState::Suspended;
    s.suspended.insert_end(task.state_item);
    if (&task == s.current && s.started) {
        configASSERT(s.suspend_depth == 0);
        request_switch();
    }
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    configASSERT(xTaskToResume != nullptr);
    CriticalSection section;
    Tcb& task = *xTaskToResume;
    if (&task != sched().current && task.state == TaskState::Suspended && wake(task)) {
        request_switch();
    }
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    configASSERT(xTaskToResume != nullptr);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    Tcb& task = *xTaskToResume;
    if (task.state != TaskState::Suspended) {
        return pdFALSE;
    }
    return wake(task) ? pdTRUE : pdFALSE;
}

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    const UBaseType_t priority = clamp_priority(uxNewPriority);
    CriticalSection section;
    Scheduler& s = sched();
    Tcb& task = task_or_running(xTask);
    const UBaseType_t before = task.priority;
    const bool inherited = task.priority != task.base_priority;
    task.base_priority = priority;
    // An inherited priority stays until the mutex is given back, unless the new one is higher.
    if (!inherited || priority > task.priority) {
        set_effective_priority(task, priority);
    }
    if (!s.started) {
        return;
    }
    const bool raised_other =
        &task != s.current && task.state == TaskState::Ready && outranks_running_task(task);
    const bool lowered_self = &task == s.current && task.priority < before;
    if (raised_other || lowered_self) {
        request_switch();
    }
}

UBaseType_t uxTaskPriorityGet(const TaskHandle_t xTask) {
    CriticalSection section;
    return task_or_running(xTask).priority;
}

UBaseType_t uxTaskPriorityGetFromISR(const TaskHandle_t xTask) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    return task_or_running(xTask).priority;
}

// --- Information -------------------------------------------------------------------------------

eTaskState eTaskGetState(TaskHandle_t xTask) {
    configASSERT(xTask != nullptr);
    CriticalSection section;
    if (xTask == sched().current) {
        return eRunning;
    }
    switch (xTask->state) {
    case TaskState::Ready:
        return eReady;
    case TaskState::Blocked:
        return eBlocked;
    case TaskState::Suspended:
        return eSuspended;
    case TaskState::Deleted:
        return eDeleted;
    }
    return eInvalid;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    return task_or_running(xTaskToQuery).name;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    const Tcb& task = task_or_running(xTask);
    return uxPortGetStackHighWaterMark(task.port_context, task.stack_depth);
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return sched().current;
}

StackType_t* pxTaskGetStackStart(TaskHandle_t xTask) {
    return task_or_running(xTask).stack;
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    configASSERT(sched().idle != nullptr);
    return sched().idle;
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    return sched().task_count;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    if (xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS) {
        task_or_running(xTaskToSet).local_storage[xIndex] = pvValue;
    }
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    if (xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) {
        return nullptr;
    }
    return task_or_running(xTaskToQuery).local_storage[xIndex];
}

// --- Scheduler ---------------------------------------------------------------------------------

void vTaskStartScheduler(void) {
    StaticTask_t* idle_tcb = nullptr;
    StackType_t* idle_stack = nullptr;
    configSTACK_DEPTH_TYPE idle_depth = 0;
    vApplicationGetIdleTaskMemory(&idle_tcb, &idle_stack, &idle_depth);
    Scheduler& s = sched();
    s.idle = xTaskCreateStatic(idle_task, configIDLE_TASK_NAME, idle_depth, nullptr,
                               tskIDLE_PRIORITY, idle_stack, idle_tcb);
    if (s.idle == nullptr || create_timer_task() != pdPASS) {
        return;
    }
    // Interrupts stay masked until the first task runs; the port unmasks them there.
    portDISABLE_INTERRUPTS();
    s.tick = configINITIAL_TICK_COUNT;
    s.started = true;
    vTaskSwitchContext();
    xPortStartScheduler();
    s.started = false;
}

BaseType_t xTaskGetSchedulerState(void) {
    if (!sched().started) {
        return taskSCHEDULER_NOT_STARTED;
    }
    return sched().suspend_depth == 0 ? taskSCHEDULER_RUNNING : taskSCHEDULER_SUSPENDED;
}

void vTaskSuspendAll(void) {
    ++sched().suspend_depth;
    portMEMORY_BARRIER();
}

BaseType_t xTaskResumeAll(void) {
    CriticalSection section;
    Scheduler& s = sched();
    configASSERT(s.suspend_depth > 0);
    if (--s.suspend_depth != 0) {
        return pdFALSE;
    }
    for (; s.pended_ticks > 0; --s.pended_ticks) {
        if (xTaskIncrementTick() != pdFALSE) {
            s.yield_pending = true;
        }
    }
    if (!s.yield_pending || !s.started) {
        return pdFALSE;
    }
    request_switch();
    return pdTRUE;
}

TickType_t xTaskGetTickCount(void) {
    return sched().tick;
}

TickType_t xTaskGetTickCountFromISR(void) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    return sched().tick;
}

void vTaskSetTimeOutState(TimeOut_t* const pxTimeOut) {
    configASSERT(pxTimeOut != nullptr);
    CriticalSection section;
    pxTimeOut->xOverflowCount = 0;
    pxTimeOut->xTimeOnEntering = sched().tick;
}

BaseType_t xTaskCheckForTimeOut(TimeOut_t* const pxTimeOut, TickType_t* const pxTicksToWait) {
    configASSERT(pxTimeOut != nullptr && pxTicksToWait != nullptr);
    CriticalSection section;
    if (*pxTicksToWait == portMAX_DELAY) {
        return pdFALSE;
    }
    const TickType_t now = sched().tick;
    const TickType_t elapsed = now - pxTimeOut->xTimeOnEntering;
    if (elapsed < *pxTicksToWait) {
        *pxTicksToWait -= elapsed;
        pxTimeOut->xTimeOnEntering = now;
        return pdFALSE;
    }
    *pxTicksToWait = 0;
    return pdTRUE;
}

// --- The port's entries --------------------------------------------------------------------------

void* pvTaskGetCurrentPortContext(void) {
    return sched().current->port_context;
}

BaseType_t xTaskIncrementTick(void) {
    Scheduler& s = sched();
    if (s.suspend_depth != 0) {
        ++s.pended_ticks;
        return pdFALSE;
    }
    const TickType_t now = ++s.tick;
    bool switch_due = false;
    for (Tcb* task = s.delayed.head_owner<Tcb>(); task != nullptr && task->state_item.value == now;
         task = s.delayed.head_owner<Tcb>()) {
        switch_due = wake(*task) || switch_due;
    }
    const bool shares_priority = s.current != nullptr && s.ready[s.current->priority].count > 1;
    if ((configUSE_TIME_SLICING && shares_priority) || s.yield_pending) {
        switch_due = true;
    }
    return switch_due ? pdTRUE : pdFALSE;
}

// Images without a switch hook of their own.
extern "C" __attribute__((weak)) void vApplicationTaskSwitchedInHook(void) {}

void vTaskSwitchContext(void) {
    Scheduler& s = sched();
    if (s.suspend_depth != 0) {
        s.yield_pending = true;
        return;
    }
    s.yield_pending = false;
    configASSERT(s.ready_bitmap != 0);
    UBaseType_t top;
    portGET_HIGHEST_PRIORITY(top, s.ready_bitmap);
    s.current = s.ready[top].next_owner<Tcb>();
    traceTASK_SWITCHED_IN();
}

// --- Notifications -------------------------------------------------------------------------------

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                              uint32_t ulValue, eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue) {
    configASSERT(xTaskToNotify != nullptr);
    CriticalSection section;
    const Delivery delivery = deliver_notification(*xTaskToNotify, uxIndexToNotify, ulValue,
                                                   eAction, pulPreviousNotificationValue);
    if (delivery.outranks_running) {
        request_switch();
    }
    return delivery.result;
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT(xTaskToNotify != nullptr);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    InterruptMask mask;
    const Delivery delivery = deliver_notification(*xTaskToNotify, uxIndexToNotify, ulValue,
                                                   eAction, pulPreviousNotificationValue);
    if (delivery.outranks_running && pxHigherPriorityTaskWoken != nullptr) {
        *pxHigherPriorityTaskWoken = pdTRUE;
    }
    return delivery.result;
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
    xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr,
                              pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb& self = *sched().current;
    {
        CriticalSection section;
        if (self.notify_state[uxIndexToWaitOn] != NotifyState::Received) {
            self.notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnEntry;
            self.notify_state[uxIndexToWaitOn] = NotifyState::Waiting;
            if (xTicksToWait > 0) {
                block_running(nullptr, xTicksToWait);
            }
        }
    }
    CriticalSection section;
    if (pulNotificationValue != nullptr) {
        *pulNotificationValue = self.notify_value[uxIndexToWaitOn];
    }
    const bool received = self.notify_state[uxIndexToWaitOn] == NotifyState::Received;
    if (received) {
        self.notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnExit;
    }
    self.notify_state[uxIndexToWaitOn] = NotifyState::NotWaiting;
    return received ? pdTRUE : pdFALSE;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb& self = *sched().current;
    {
        CriticalSection section;
        if (self.notify_value[uxIndexToWaitOn] == 0) {
            self.notify_state[uxIndexToWaitOn] = NotifyState::Waiting;
            if (xTicksToWait > 0) {
                block_running(nullptr, xTicksToWait);
            }
        }
    }
    CriticalSection section;
    uint32_t& slot = self.notify_value[uxIndexToWaitOn];
    const uint32_t value = slot;
    if (value != 0) {
        slot = xClearCountOnExit != pdFALSE ? 0 : value - 1;
    }
    self.notify_state[uxIndexToWaitOn] = NotifyState::NotWaiting;
    return value;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    CriticalSection section;
    NotifyState& state = task_or_running(xTask).notify_state[uxIndexToClear];
    if (state != NotifyState::Received) {
        return pdFAIL;
    }
    state = NotifyState::NotWaiting;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    CriticalSection section;
    uint32_t& slot = task_or_running(xTask).notify_value[uxIndexToClear];
    const uint32_t before = slot;
    slot &= ~ulBitsToClear;
    return before;
}
