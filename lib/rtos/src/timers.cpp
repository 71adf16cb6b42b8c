// Software timers and deferred calls: the timer task takes commands from its queue in the
// order they were sent and calls timer callbacks in the order the timers expire.
#include "FreeRTOS.h"

#include "kernel.h"
#include "queue.h"
#include "timers.h"

struct tmrTimerControl {
    const char* name = nullptr;
    rtos::ListItem item; // in the active list, by expiry tick
    TickType_t period = 0;
    void* id = nullptr;
    TimerCallbackFunction_t callback = nullptr;
    bool active = false;
    bool auto_reload = false;
    bool dynamic = false;
};

namespace rtos {
namespace {

using Timer = tmrTimerControl;

static_assert(sizeof(Timer) <= sizeof(StaticTimer_t), "StaticTimer_t is too small");
static_assert(alignof(Timer) <= alignof(StaticTimer_t));

struct Command {
    BaseType_t id;
    union {
        struct {
            TickType_t value; // tick the command was given at, or the new period
            Timer* timer;
        } timer;
        struct {
            PendedFunction_t function;
            void* parameter1;
            uint32_t parameter2;
        } call;
    };
};

struct TimerService {
    // Active timers by expiry, keyed relative to `processed_up_to` so that ticks may wrap:
    // every active timer expires after that tick.
    List active;
    TickType_t processed_up_to = 0;
    QueueHandle_t commands = nullptr;
    StaticQueue_t command_queue;
    uint8_t command_storage[configTIMER_QUEUE_LENGTH * sizeof(Command)];
    TaskHandle_t task = nullptr;
};

TimerService g_service;

void ensure_command_queue() {
    CriticalSection section;
    if (g_service.commands == nullptr) {
        g_service.commands = xQueueGenericCreateStatic(
            configTIMER_QUEUE_LENGTH, sizeof(Command), g_service.command_storage,
            &g_service.command_queue, queueQUEUE_TYPE_BASE);
    }
}

// Whether a time `after` ticks past `from` has been reached at `now` (from <= now).
bool reached(TickType_t from, TickType_t after, TickType_t now) {
    return now - from >= after;
}

void insert_active(Timer& timer, TickType_t expiry) {
    timer.item.value = expiry;
    timer.active = true;
    g_service.active.insert_ordered(timer.item, g_service.processed_up_to);
}

// The timer expired at `expired_at`: an auto-reload timer is due again a period later,
// once for every period that has passed by `now`.
void expire(Timer& timer, TickType_t expired_at, TickType_t now) {
    if (!timer.auto_reload) {
        timer.active = false;
        timer.callback(&timer);
        return;
    }
    TickType_t due = expired_at;
    while (reached(due, timer.period, now)) {
        due += timer.period;
        timer.callback(&timer);
    }
    insert_active(timer, due + timer.period);
    timer.callback(&timer);
}

void start_from(Timer& timer, TickType_t from, TickType_t now) {
    if (reached(from, timer.period, now)) {
        expire(timer, from + timer.period, now); // already due while the command waited
    } else {
        insert_active(timer, from + timer.period);
    }
}

void process_expired(TickType_t now) {
    TimerService& s = g_service;
    while (Timer* timer = s.active.head_owner<Timer>()) {
        if (TickType_t(timer->item.value - s.processed_up_to) >
            TickType_t(now - s.processed_up_to)) {
            break;
        }
        List::remove(timer->item);
        expire(*timer, timer->item.value, now);
    }
    s.processed_up_to = now;
}

TickType_t ticks_to_next_expiry(TickType_t now) {
    const Timer* next = g_service.active.head_owner<Timer>();
    if (next == nullptr) {
        return portMAX_DELAY;
    }
    const TickType_t until = next->item.value - g_service.processed_up_to;
    const TickType_t elapsed = now - g_service.processed_up_to;
    return until > elapsed ? until - elapsed : 0;
}

void process_command(const Command& command) {
    if (command.id < 0) {
        command.call.function(command.call.parameter1, command.call.parameter2);
        return;
    }
    Timer& timer = *command.timer.timer;
    if (timer.item.linked()) {
        List::remove(timer.item);
    }
    timer.active = false;
    const TickType_t now = xTaskGetTickCount();
    switch (command.id) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_START_DONT_TRACE:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_RESET_FROM_ISR:
        start_from(timer, command.timer.value, now);
        break;
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
        configASSERT(command.timer.value > 0);
        timer.period = command.timer.value;
        start_from(timer, now, now);
        break;
    case tmrCOMMAND_DELETE:
        if (timer.dynamic) {
            timer.~Timer();
            vPortFree(&timer);
        }
        break;
    default:
        break; // stop: already out of the active list
    }
}

void timer_task(void*) {
    Command command;
    for (;;) {
        process_expired(xTaskGetTickCount());
        const TickType_t wait = ticks_to_next_expiry(xTaskGetTickCount());
        if (xQueueReceive(g_service.commands, &command, wait) == pdPASS) {
            do {
                process_command(command);
            } while (xQueueReceive(g_service.commands, &command, 0) == pdPASS);
        }
    }
}

Timer* init_timer(void* memory, const char* name, TickType_t period, BaseType_t auto_reload,
                  void* id, TimerCallbackFunction_t callback) {
    configASSERT(period > 0);
    ensure_command_queue();
    Timer* timer = new (memory) Timer{};
    timer->name = name;
    timer->period = period;
    timer->auto_reload = auto_reload != pdFALSE;
    timer->id = id;
    timer->callback = callback;
    timer->item.owner = timer;
    return timer;
}

BaseType_t send_command(const Command& command, TickType_t ticks) {
    configASSERT(g_service.commands != nullptr);
    // Before the scheduler runs (or while it is suspended) nobody may block.
    const TickType_t wait = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? ticks : 0;
    return xQueueSendToBack(g_service.commands, &command, wait);
}

BaseType_t send_command_from_isr(const Command& command, BaseType_t* higher_priority_task_woken) {
    configASSERT(g_service.commands != nullptr);
    return xQueueSendToBackFromISR(g_service.commands, &command, higher_priority_task_woken);
}

} // namespace

BaseType_t create_timer_task() {
    ensure_command_queue();
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    configSTACK_DEPTH_TYPE depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    g_service.task = xTaskCreateStatic(timer_task, configTIMER_SERVICE_TASK_NAME, depth, nullptr,
                                       configTIMER_TASK_PRIORITY, stack, tcb);
    return g_service.task != nullptr ? pdPASS : pdFAIL;
}

} // namespace rtos

using namespace rtos;

TimerHandle_t xTimerCreate(const char* const pcTimerName, const TickType_t xTimerPeriodInTicks,
                           const BaseType_t xAutoReload, void* const pvTimerID,
                           TimerCallbackFunction_t pxCallbackFunction) {
    void* memory = pvPortMalloc(sizeof(Timer));
    if (memory == nullptr) {
        return nullptr;
    }
    Timer* timer = init_timer(memory, pcTimerName, xTimerPeriodInTicks, xAutoReload, pvTimerID,
                              pxCallbackFunction);
    timer->dynamic = true;
    return timer;
}

TimerHandle_t xTimerCreateStatic(const char* const pcTimerName,
                                 const TickType_t xTimerPeriodInTicks, const BaseType_t xAutoReload,
                                 void* const pvTimerID, TimerCallbackFunction_t pxCallbackFunction,
                                 StaticTimer_t* pxTimerBuffer) {
    configASSERT(pxTimerBuffer != nullptr);
    if (pxTimerBuffer == nullptr) {
        return nullptr;
    }
    return init_timer(pxTimerBuffer, pcTimerName, xTimerPeriodInTicks, xAutoReload, pvTimerID,
                      pxCallbackFunction);
}

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, const BaseType_t xCommandID,
                                const TickType_t xOptionalValue,
                                BaseType_t* const pxHigherPriorityTaskWoken,
                                const TickType_t xTicksToWait) {
    configASSERT(xTimer != nullptr);
    Command command{};
    command.id = xCommandID;
    command.timer.value = xOptionalValue;
    command.timer.timer = xTimer;
    if (xCommandID < tmrFIRST_FROM_ISR_COMMAND) {
        return send_command(command, xTicksToWait);
    }
    return send_command_from_isr(command, pxHigherPriorityTaskWoken);
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend, void* pvParameter1,
                                  uint32_t ulParameter2, TickType_t xTicksToWait) {
    Command command{};
    command.id = tmrCOMMAND_EXECUTE_CALLBACK;
    command.call.function = xFunctionToPend;
    command.call.parameter1 = pvParameter1;
    command.call.parameter2 = ulParameter2;
    return send_command(command, xTicksToWait);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1,
                                         uint32_t ulParameter2,
                                         BaseType_t* pxHigherPriorityTaskWoken) {
    Command command{};
    command.id = tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR;
    command.call.function = xFunctionToPend;
    command.call.parameter1 = pvParameter1;
    command.call.parameter2 = ulParameter2;
    return send_command_from_isr(command, pxHigherPriorityTaskWoken);
}

void* pvTimerGetTimerID(const TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    CriticalSection section;
    return xTimer->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    configASSERT(xTimer != nullptr);
    CriticalSection section;
    xTimer->id = pvNewID;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    CriticalSection section;
    return xTimer->active ? pdTRUE : pdFALSE;
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    return xTimer->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    return xTimer->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    return xTimer->item.value;
}

UBaseType_t uxTimerGetReloadMode(TimerHandle_t xTimer) {
    configASSERT(xTimer != nullptr);
    return xTimer->auto_reload ? pdTRUE : pdFALSE;
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    configASSERT(g_service.task != nullptr);
    return g_service.task;
}
