// A doubly linked list threaded through its elements, for the runtime's queues and ordered
// lists: linking and unlinking never allocate, and an element knows whether it is linked.
#pragma once

namespace mavo {

template <typename T>
struct ListLink {
    T* prev = nullptr;
    T* next = nullptr;
    bool linked = false;
};

template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
  public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    T* back() const { return tail_; }
    static T* next(const T* element) { return (element->*Link).next; }
    static T* prev(const T* element) { return (element->*Link).prev; }
    static bool is_linked(const T* element) { return (element->*Link).linked; }

    void push_back(T* element) { insert_after(tail_, element); }

    // Inserts after `at`, or at the head when `at` is null.
    void insert_after(T* at, T* element) {
        ListLink<T>& link = element->*Link;
        link.prev = at;
        link.next = at != nullptr ? (at->*Link).next : head_;
        link.linked = true;
        if (link.next != nullptr) {
            (link.next->*Link).prev = element;
        } else {
            tail_ = element;
        }
        if (at != nullptr) {
            (at->*Link).next = element;
        } else {
            head_ = element;
        }
    }

    void remove(T* element) {
        ListLink<T>& link = element->*Link;
        if (link.prev != nullptr) {
            (link.prev->*Link).next = link.next;
        } else {
            head_ = link.next;
        }
        if (link.next != nullptr) {
            (link.next->*Link).prev = link.prev;
        } else {
            tail_ = link.prev;
        }
        link = ListLink<T>{};
    }

    // Unlinks the head directly, as it has no predecessor: through remove(), the static
    // analyser, which cannot know that, follows a branch that keeps a freed head in place.
    T* pop_front() {
        T* element = head_;
        if (element == nullptr) {
            return nullptr;
        }
        ListLink<T>& link = element->*Link;
        head_ = link.next;
        if (head_ != nullptr) {
            (head_->*Link).prev = nullptr;
        } else {
            tail_ = nullptr;
        }
        link = ListLink<T>{};
        return element;
    }

  private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};

} // namespace mavo
