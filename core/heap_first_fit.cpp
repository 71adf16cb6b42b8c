#include "core/heap_first_fit.h"

#include <string.h>

#include "core/check.h"

// Header checks are the kernel's own assertions in the allocator it ships.
#define HEAP_KERNEL_ASSERT(condition)                                                              \
    do {                                                                                           \
        if (__builtin_expect(!(condition), 0)) {                                                   \
            mavo_crash("FreeRTOS Assert");                                                         \
        }                                                                                          \
    } while (0)

namespace mavo {

namespace {
// In 64 bits, so that a request near 4 GiB plus its header cannot wrap on a 32-bit core.
constexpr uint64_t align_up(uint64_t value) {
    return (value + FirstFitHeap::kAlignment - 1) & ~uint64_t(FirstFitHeap::kAlignment - 1);
}
constexpr uintptr_t align_down(uintptr_t value) {
    return value & ~uintptr_t(FirstFitHeap::kAlignment - 1);
}
uint8_t* bytes(void* p) {
    return static_cast<uint8_t*>(p);
}
} // namespace

void FirstFitHeap::init(HeapRegion region) {
    const auto first = uintptr_t(align_up(region.start));
    uintptr_t end = align_down(region.start + region.size - kHeaderSize);
    mavo_check(end <= UINT32_MAX && first < end);
    region_ = region;
    end_ = reinterpret_cast<Block*>(end);
    *end_ = Block{0, 0};
    auto* block = reinterpret_cast<Block*>(first);
    *block = Block{address(end_), uint32_t(end - first)};
    start_ = Block{address(block), 0};
    free_bytes_ = block->size;
    minimum_ever_free_ = block->size;
    traces_.set_allocator({trace_allocate, trace_release, this});
}

void* FirstFitHeap::allocate(size_t size, void* thread, HeapFailure* failure) {
    *failure = HeapFailure::OutOfMemory;
    if (size > UINT32_MAX) {
        return nullptr;
    }
    uint64_t needed = align_up(uint64_t(size) + kHeaderSize);
    if (size == 0 || needed > UINT32_MAX) {
        *failure = HeapFailure::ZeroSize;
        return nullptr;
    }
    if ((needed & kAllocatedBit) != 0 || needed > free_bytes_) {
        return nullptr;
    }

    Block* previous = &start_;
    Block* block = next(previous);
    while (block != end_ && block->size < needed) {
        previous = block;
        block = next(block);
    }
    if (block == end_) {
        return nullptr;
    }

    previous->next_free = block->next_free;
    if (block->size - needed > kMinimumRemainder) {
        auto* rest = reinterpret_cast<Block*>(bytes(block) + needed);
        mavo_check(uintptr_t(rest) % kAlignment == 0);
        *rest = Block{block->next_free, uint32_t(block->size - needed)};
        previous->next_free = address(rest);
        block->size = uint32_t(needed);
    }

    free_bytes_ -= block->size;
    if (free_bytes_ < minimum_ever_free_) {
        minimum_ever_free_ = free_bytes_;
    }
    void* payload = bytes(block) + kHeaderSize;
    // The whole payload, padding included: a later realloc copies all of it.
    memset(payload, 0, block->size - kHeaderSize);
    trace(thread, payload, block->size, true);
    block->size |= kAllocatedBit;
    block->next_free = 0;
    *failure = HeapFailure::None;
    return payload;
}

void FirstFitHeap::release(void* payload, void* thread) {
    if (payload == nullptr) {
        return;
    }
    Block* block = header(payload);
    HEAP_KERNEL_ASSERT((block->size & kAllocatedBit) != 0 && block->next_free == 0);
    block->size &= ~kAllocatedBit;
    mavo_assert(uintptr_t(payload) >= region_.start &&
                uintptr_t(payload) < region_.start + region_.size);
    mavo_assert(block->size > 7 && block->size - kHeaderSize < region_.size);

    free_bytes_ += block->size;
    trace(thread, payload, block->size, false);
    memset(payload, 0, block->size - kHeaderSize);
    insert_free_block(block);
}

size_t FirstFitHeap::block_size(const void* payload) {
    return header(payload)->size & ~kAllocatedBit;
}

// Links a block in address order, merged with the free neighbours it touches.
void FirstFitHeap::insert_free_block(Block* block) {
    Block* previous = &start_;
    while (next(previous) < block) {
        previous = next(previous);
    }
    // A header absorbed by a merge is zeroed like the rest of the free memory.
    if (previous != &start_ && bytes(previous) + previous->size == bytes(block)) {
        previous->size += block->size;
        *block = Block{};
        block = previous;
    }
    Block* following = next(previous);
    if (following != end_ && bytes(block) + block->size == bytes(following)) {
        block->size += following->size;
        block->next_free = following->next_free;
        *following = Block{};
    } else {
        block->next_free = previous->next_free;
    }
    if (block != previous) {
        previous->next_free = address(block);
    }
}

void FirstFitHeap::trace(void* thread, void* payload, size_t size, bool allocated) {
    if (thread == nullptr || trace_depth_ > 0) {
        return;
    }
    trace_depth_++;
    if (Allocations* allocations = traces_.find(thread)) {
        if (allocated) {
            allocations->get_or_insert(payload) = size;
        } else {
            allocations->erase(payload);
        }
    }
    trace_depth_--;
}

void FirstFitHeap::enable_thread_trace(void* thread) {
    trace_depth_++;
    mavo_check(traces_.find(thread) == nullptr);
    traces_.get_or_insert(thread).set_allocator({trace_allocate, trace_release, this});
    trace_depth_--;
}

void FirstFitHeap::disable_thread_trace(void* thread) {
    trace_depth_++;
    Allocations* allocations = traces_.find(thread);
    mavo_check(allocations != nullptr);
    allocations->clear();
    traces_.erase(thread);
    trace_depth_--;
}

size_t FirstFitHeap::thread_memory(void* thread) {
    Allocations* allocations = traces_.find(thread);
    if (allocations == nullptr) {
        return SIZE_MAX;
    }
    size_t held = 0;
    allocations->for_each([&held](void* payload, size_t size) {
        const Block* block = header(payload);
        if ((block->size & kAllocatedBit) != 0 && block->next_free == 0) {
            held += size;
        }
    });
    return held;
}

void* FirstFitHeap::trace_allocate(void* context, size_t size) {
    HeapFailure failure;
    void* memory = static_cast<FirstFitHeap*>(context)->allocate(size, nullptr, &failure);
    if (memory == nullptr) {
        mavo_crash("out of memory");
    }
    return memory;
}

void FirstFitHeap::trace_release(void* context, void* memory) {
    static_cast<FirstFitHeap*>(context)->release(memory, nullptr);
}

} // namespace mavo
