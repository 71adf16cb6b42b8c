// Intrusive doubly linked lists: the ready, delayed, suspended and waiting lists of the
// kernel. An item lives inside the object it stands for and is in at most one list.
#pragma once

#include "FreeRTOS.h"

namespace rtos {

struct List;

struct ListItem {
    ListItem* next = nullptr;
    ListItem* prev = nullptr;
    List* container = nullptr;
    TickType_t value = 0; // sort key: wake tick, expiry tick or inverted priority
    void* owner = nullptr;

    bool linked() const { return container != nullptr; }
};

// How waiters queue up on an object: by priority (queues, semaphores) or in arrival order
// (event groups, whose wake rule is per waiter).
enum class WaitOrder : uint8_t { Priority, Arrival };

struct List {
    ListItem end;            // sentinel: end.next is the head, end.prev the tail
    ListItem* cursor = &end; // the item picked last by next_owner()
    UBaseType_t count = 0;
    WaitOrder order = WaitOrder::Priority;

    explicit List(WaitOrder wait_order = WaitOrder::Priority) { init(wait_order); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    void init(WaitOrder wait_order = WaitOrder::Priority) {
        end.next = end.prev = &end;
        end.container = nullptr;
        cursor = &end;
        count = 0;
        order = wait_order;
    }

    bool empty() const { return count == 0; }
    ListItem* head() const { return count ? end.next : nullptr; }

    template <typename T>
    T* head_owner() const {
        return count ? static_cast<T*>(end.next->owner) : nullptr;
    }

    // Inserts `item` just before the cursor: a task made ready gets its turn after every
    // task of its priority still waiting for one, and before the one that has just had it.
    void insert_end(ListItem& item) { link_before(*cursor, item); }

    // Inserts `item` in ascending order of (value - base), after items of equal key, so that
    // equal keys keep their arrival order. `base` makes tick values wrap correctly.
    void insert_ordered(ListItem& item, TickType_t base) {
        const TickType_t key = item.value - base;
        ListItem* at = end.next;
        while (at != &end && TickType_t(at->value - base) <= key) {
            at = at->next;
        }
        link_before(*at, item);
    }

    // Round robin: moves the cursor to the next item and returns its owner.
    template <typename T>
    T* next_owner() {
        cursor = cursor->next;
        if (cursor == &end) {
            cursor = cursor->next;
        }
        return static_cast<T*>(cursor->owner);
    }

    static void remove(ListItem& item) {
        List& list = *item.container;
        if (list.cursor == &item) {
            list.cursor = item.prev;
        }
        item.prev->next = item.next;
        item.next->prev = item.prev;
        item.next = item.prev = nullptr;
        item.container = nullptr;
        --list.count;
    }

  private:
    void link_before(ListItem& at, ListItem& item) {
        item.next = &at;
        item.prev = at.prev;
        at.prev->next = &item;
        at.prev = &item;
        item.container = this;
        ++count;
    }
};

} // namespace rtos
