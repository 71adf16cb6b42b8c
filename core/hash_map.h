// A small chained hash map for the runtime's dictionaries. It allocates its nodes and bucket
// array through the allocator it is given, never by itself, so that the heap can keep one of
// its own (allocating from itself) and other modules use the runtime heap.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace mavo {

struct Allocator {
    void* (*allocate)(void* context, size_t size); // never returns null
    void (*release)(void* context, void* memory);
    void* context;
};

// The runtime heap: inside the image the C library's entry points are that heap.
inline Allocator runtime_allocator() {
    return {[](void*, size_t size) { return malloc(size); },
            [](void*, void* memory) { free(memory); }, nullptr};
}

template <typename Key>
struct HashTraits {
    static size_t hash(Key key) { return size_t(uintptr_t(key) >> 3) * 0x9E3779B97F4A7C15ull; }
    static bool equal(Key a, Key b) { return a == b; }
};

// Texts compared by content (the map keeps the caller's pointer).
struct TextHashTraits {
    static size_t hash(const char* key) {
        uint64_t hash = 0xCBF29CE484222325ull; // 64-bit FNV-1a, cut to size_t
        for (; *key != '\0'; key++) {
            hash = (hash ^ uint8_t(*key)) * 0x100000001B3ull;
        }
        return size_t(hash);
    }
    static bool equal(const char* a, const char* b) { return strcmp(a, b) == 0; }
};

template <typename Key, typename Value, typename Traits = HashTraits<Key>>
class HashMap {
  public:
    constexpr HashMap() = default;
    explicit constexpr HashMap(Allocator allocator) : allocator_(allocator) {}
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    void set_allocator(Allocator allocator) { allocator_ = allocator; }
    size_t size() const { return count_; }

    Value* find(Key key) {
        Node* node = find_node(key);
        return node != nullptr ? &node->value : nullptr;
    }

    // The value of `key`, value-initialised when the key is new.
    Value& get_or_insert(Key key) {
        if (Node* node = find_node(key)) {
            return node->value;
        }
        if (count_ >= bucket_count_) {
            grow();
        }
        auto* node = static_cast<Node*>(allocator_.allocate(allocator_.context, sizeof(Node)));
        new (node) Node{nullptr, key, Value{}};
        Node*& head = buckets_[index(key)];
        node->next = head;
        head = node;
        count_++;
        return node->value;
    }

    bool erase(Key key) {
        if (bucket_count_ == 0) {
            return false;
        }
        for (Node** link = &buckets_[index(key)]; *link != nullptr; link = &(*link)->next) {
            if (Traits::equal((*link)->key, key)) {
                Node* node = *link;
                *link = node->next;
                node->value.~Value();
                allocator_.release(allocator_.context, node);
                count_--;
                return true;
            }
        }
        return false;
    }

    template <typename Visit>
    void for_each(Visit visit) {
        for (size_t i = 0; i < bucket_count_; i++) {
            for (Node* node = buckets_[i]; node != nullptr; node = node->next) {
                visit(node->key, node->value);
            }
        }
    }

    // Drops every entry and the bucket array.
    void clear() {
        for (size_t i = 0; i < bucket_count_; i++) {
            Node* node = buckets_[i];
            while (node != nullptr) {
                Node* next = node->next;
                node->value.~Value();
                allocator_.release(allocator_.context, node);
                node = next;
            }
        }
        if (buckets_ != nullptr) {
            allocator_.release(allocator_.context, buckets_);
        }
        buckets_ = nullptr;
        bucket_count_ = 0;
        count_ = 0;
    }

  private:
    struct Node {
        Node* next;
        Key key;
        Value value;
    };

    static constexpr size_t kInitialBuckets = 8;

    size_t index(Key key) const { return Traits::hash(key) & (bucket_count_ - 1); }

    Node* find_node(Key key) {
        if (bucket_count_ == 0) {
            return nullptr;
        }
        for (Node* node = buckets_[index(key)]; node != nullptr; node = node->next) {
            if (Traits::equal(node->key, key)) {
                return node;
            }
        }
        return nullptr;
    }

    void grow() {
        size_t old_count = bucket_count_;
        Node** old = buckets_;
        bucket_count_ = old_count == 0 ? kInitialBuckets : old_count * 2;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are node pointers
        size_t bytes = bucket_count_ * sizeof(Node*);
        buckets_ = static_cast<Node**>(allocator_.allocate(allocator_.context, bytes));
        memset(buckets_, 0, bytes);
        for (size_t i = 0; i < old_count; i++) {
            Node* node = old[i];
            while (node != nullptr) {
                Node* next = node->next;
                Node*& head = buckets_[index(node->key)];
                node->next = head;
                head = node;
                node = next;
            }
        }
        if (old != nullptr) {
            allocator_.release(allocator_.context, old);
        }
    }

    Allocator allocator_{};
    Node** buckets_ = nullptr;
    size_t bucket_count_ = 0;
    size_t count_ = 0;
};

} // namespace mavo
