// The first-fit heap algorithm over one memory region, without the kernel around it: the
// caller serialises, checks the context and turns failures into crashes (core/heap.cpp).
//
// Every block starts with an 8-byte header: the next free block's address (zero while the
// block is allocated) and the block size including the header, bit 31 set while allocated.
// Free blocks form a list in ascending address order from a start sentinel to an end marker
// in the last 8 bytes of the region; neighbouring free blocks are always merged. Addresses in
// headers are 32 bits wide, so the region must lie below 4 GiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hash_map.h"

namespace mavo {

struct HeapRegion {
    uintptr_t start;
    size_t size;
};

enum class HeapFailure {
    None,
    ZeroSize,    // size 0, or a size whose rounding overflows
    OutOfMemory, // no free block is large enough
};

class FirstFitHeap {
  public:
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kAlignment = 8;
    static constexpr uint32_t kAllocatedBit = 0x80000000u;
    static constexpr size_t kMinimumRemainder = 16; // split only when more would remain

    constexpr FirstFitHeap() = default;
    FirstFitHeap(const FirstFitHeap&) = delete;
    FirstFitHeap& operator=(const FirstFitHeap&) = delete;

    // Builds one free block over the region (start rounded up to 8) up to the end marker.
    void init(HeapRegion region);
    bool initialised() const { return end_ != nullptr; }

    // Memory of at least `size` bytes, zeroed to the end of its block, or null with the reason.
    // `thread` is the allocating thread for the trace (null: none).
    void* allocate(size_t size, void* thread, HeapFailure* failure);
    // Releases a block from allocate; null is ignored.
    void release(void* payload, void* thread);

    size_t total_size() const { return region_.size; }
    size_t free_bytes() const { return free_bytes_; }
    size_t minimum_ever_free_bytes() const { return minimum_ever_free_; }
    // Block size of an allocated payload, header included.
    static size_t block_size(const void* payload);

    void enable_thread_trace(void* thread);
    void disable_thread_trace(void* thread);
    // Bytes (headers included) that `thread` allocated and are still allocated; SIZE_MAX when
    // the thread is not traced.
    size_t thread_memory(void* thread);

    // Visits every free block, in address order, as (address of its header, size).
    template <typename Visit>
    void for_each_free_block(Visit visit) const {
        for (const Block* block = next(&start_); block != end_; block = next(block)) {
            visit(uintptr_t(block), size_t(block->size));
        }
    }

  private:
    struct Block {
        uint32_t next_free; // address of the next free block; 0 while allocated
        uint32_t size;      // with the header; kAllocatedBit while allocated
    };
    using Allocations = HashMap<void*, size_t>;
    using Traces = HashMap<void*, Allocations>;

    static Block* next(const Block* block) {
        return reinterpret_cast<Block*>(uintptr_t(block->next_free));
    }
    static uint32_t address(const Block* block) { return uint32_t(uintptr_t(block)); }
    static Block* header(const void* payload) {
        return reinterpret_cast<Block*>(uintptr_t(payload) - kHeaderSize);
    }

    void insert_free_block(Block* block);
    void trace(void* thread, void* payload, size_t size, bool allocated);
    static void* trace_allocate(void* context, size_t size);
    static void trace_release(void* context, void* memory);

    HeapRegion region_{};
    Block start_{};
    Block* end_ = nullptr;
    size_t free_bytes_ = 0;
    size_t minimum_ever_free_ = 0;
    Traces traces_{};
    uint32_t trace_depth_ = 0; // trace hooks are off while the tracer itself allocates
};

} // namespace mavo
