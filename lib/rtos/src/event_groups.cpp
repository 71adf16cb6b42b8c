// Event groups: tasks wait, in arrival order, for any or all of a set of bits; setting bits
// wakes every waiter whose wish is met, then clears the bits those waiters asked to clear.
#include "FreeRTOS.h"

#include "event_groups.h"
#include "kernel.h"

struct EventGroupDef_t {
    EventBits_t bits = 0;
    rtos::List waiters{rtos::WaitOrder::Arrival};
    bool dynamic = false;
};

namespace rtos {
namespace {

using EventGroup = EventGroupDef_t;

static_assert(sizeof(EventGroup) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t is too small");
static_assert(alignof(EventGroup) <= alignof(StaticEventGroup_t));

constexpr EventBits_t kControlBits = 0xff000000u;

bool wish_met(EventBits_t bits, EventBits_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

bool wants_all(const Tcb& task) {
    return (task.event_flags & event_wait::WaitForAll) != 0;
}

// Wakes a waiter with the value it reports.
bool release_waiter(Tcb& task, EventBits_t value) {
    task.event_bits = value;
    task.event_flags |= event_wait::UnblockedByBits;
    return wake(task);
}

} // namespace
} // namespace rtos

using namespace rtos;

EventGroupHandle_t xEventGroupCreate(void) {
    EventGroup* group = allocate<EventGroup>(0);
    if (group != nullptr) {
        group->dynamic = true;
    }
    return group;
}

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    configASSERT(pxEventGroupBuffer != nullptr);
    return pxEventGroupBuffer != nullptr ? new (pxEventGroupBuffer) EventGroup{} : nullptr;
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    configASSERT(xEventGroup != nullptr);
    {
        CriticalSection section;
        // Waiters are let go with a value of 0.
        bool outranks = false;
        while (Tcb* task = xEventGroup->waiters.head_owner<Tcb>()) {
            outranks = release_waiter(*task, 0) || outranks;
        }
        if (outranks) {
            request_switch();
        }
    }
    if (xEventGroup->dynamic) {
        xEventGroup->~EventGroup();
        vPortFree(xEventGroup);
    }
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
    configASSERT(xEventGroup != nullptr);
    configASSERT(uxBitsToWaitFor != 0 && (uxBitsToWaitFor & kControlBits) == 0);
    configASSERT(xTaskGetSchedulerState() != taskSCHEDULER_SUSPENDED || xTicksToWait == 0);
    const bool clear = xClearOnExit != pdFALSE;
    const bool all = xWaitForAllBits != pdFALSE;
    Tcb& self = *running_task();
    {
        CriticalSection section;
        const EventBits_t bits = xEventGroup->bits;
        if (wish_met(bits, uxBitsToWaitFor, all) || xTicksToWait == 0) {
            if (clear && wish_met(bits, uxBitsToWaitFor, all)) {
                xEventGroup->bits &= ~uxBitsToWaitFor;
            }
            return bits;
        }
        self.event_bits = uxBitsToWaitFor;
        self.event_flags =
            uint8_t((clear ? event_wait::ClearOnExit : 0) | (all ? event_wait::WaitForAll : 0));
        block_running(&xEventGroup->waiters, xTicksToWait);
    }
    CriticalSection section;
    const bool by_bits = (self.event_flags & event_wait::UnblockedByBits) != 0;
    self.event_flags = 0;
    if (by_bits) {
        return self.event_bits; // the setter already cleared what was asked
    }
    // Timed out; the bits may have come in since.
    const EventBits_t bits = xEventGroup->bits;
    if (clear && wish_met(bits, uxBitsToWaitFor, all)) {
        xEventGroup->bits &= ~uxBitsToWaitFor;
    }
    return bits;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) {
    configASSERT(xEventGroup != nullptr);
    configASSERT((uxBitsToSet & kControlBits) == 0);
    CriticalSection section;
    EventGroup& group = *xEventGroup;
    group.bits |= uxBitsToSet;
    EventBits_t to_clear = 0;
    bool outranks = false;
    for (ListItem* item = group.waiters.end.next; item != &group.waiters.end;) {
        ListItem* next = item->next;
        Tcb& task = *static_cast<Tcb*>(item->owner);
        if (wish_met(group.bits, task.event_bits, wants_all(task))) {
            if (task.event_flags & event_wait::ClearOnExit) {
                to_clear |= task.event_bits;
            }
            outranks = release_waiter(task, group.bits) || outranks;
        }
        item = next;
    }
    group.bits &= ~to_clear;
    if (outranks) {
        request_switch();
    }
    return group.bits;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    configASSERT(xEventGroup != nullptr);
    configASSERT((uxBitsToClear & kControlBits) == 0);
    CriticalSection section;
    const EventBits_t before = xEventGroup->bits;
    xEventGroup->bits &= ~uxBitsToClear;
    return before;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    configASSERT(xEventGroup != nullptr);
    InterruptMask mask;
    return xEventGroup->bits;
}

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    return xTimerPendFunctionCallFromISR(vEventGroupSetBitsCallback, xEventGroup, uxBitsToSet,
                                         pxHigherPriorityTaskWoken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup,
                                       const EventBits_t uxBitsToClear) {
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, xEventGroup, uxBitsToClear,
                                         nullptr);
}

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToClear);
}
