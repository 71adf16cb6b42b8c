#include "core/heap_first_fit.h"

#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/mman.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using mavo::FirstFitHeap;
using mavo::HeapFailure;

// Memory below 4 GiB, as the heap keeps 32-bit addresses in its headers.
class LowMemory {
  public:
#if defined(__linux__)
    explicit LowMemory(size_t size, void* fixed = nullptr) : size_(size) {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : MAP_32BIT);
        void* p = mmap(fixed, size, PROT_READ | PROT_WRITE, flags, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~LowMemory() {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
#else
    // On the Cortex-M33 (QEMU) all memory is below 4 GiB; a fixed address is not to be had.
    explicit LowMemory(size_t size, void* fixed = nullptr) : size_(size) {
        base_ = fixed != nullptr ? nullptr : static_cast<uint8_t*>(memalign(4096, size));
    }
    ~LowMemory() {
        free(base_);
    }
#endif
    uint8_t* base() const {
        return base_;
    }

  private:
    uint8_t* base_;
    size_t size_;
};

struct FreeBlock {
    uintptr_t address;
    size_t size;
    bool operator==(const FreeBlock&) const = default;
};

class HeapTest : public ::testing::Test {
  protected:
    static constexpr size_t kRegionSize = 64 * 1024;

    void SetUp() override {
        ASSERT_NE(memory_.base(), nullptr);
        heap_.init({uintptr_t(memory_.base()), kRegionSize});
        initial_free_ = heap_.free_bytes();
    }

    void* allocate(size_t size, void* thread = nullptr) {
        HeapFailure failure;
        void* p = heap_.allocate(size, thread, &failure);
        EXPECT_EQ(failure, HeapFailure::None) << size;
        return p;
    }

    std::vector<FreeBlock> free_blocks() const {
        std::vector<FreeBlock> blocks;
        heap_.for_each_free_block([&](uintptr_t a, size_t s) { blocks.push_back({a, s}); });
        return blocks;
    }

    uintptr_t first_block() const { return uintptr_t(memory_.base()); }

    // Walks the region block by block: blocks tile it up to the end marker, free blocks are
    // exactly the listed ones, none touches another, and the free count adds up.
    void expect_consistent() const {
        std::vector<FreeBlock> listed = free_blocks();
        std::vector<FreeBlock> walked;
        uintptr_t end = uintptr_t(memory_.base()) + kRegionSize - 8;
        uintptr_t at = first_block();
        bool previous_free = false;
        while (at < end) {
            uint32_t size_word;
            std::memcpy(&size_word, reinterpret_cast<void*>(at + 4), 4);
            bool allocated = (size_word & FirstFitHeap::kAllocatedBit) != 0;
            size_t size = size_word & ~FirstFitHeap::kAllocatedBit;
            ASSERT_GE(size, 16u) << "at " << at;
            ASSERT_EQ(size % 8, 0u);
            if (!allocated) {
                EXPECT_FALSE(previous_free) << "two free blocks touch at " << at;
                walked.push_back({at, size});
            }
            previous_free = !allocated;
            at += size;
        }
        EXPECT_EQ(at, end);
        EXPECT_EQ(walked, listed);
        size_t sum = 0;
        for (const auto& block : listed) {
            sum += block.size;
        }
        EXPECT_EQ(sum, heap_.free_bytes());
    }

    LowMemory memory_{kRegionSize};
    FirstFitHeap heap_;
    size_t initial_free_ = 0;
};

TEST(HeapRegion, FirstBootFiguresOverTheDeviceRegion) {
    constexpr uintptr_t kStart = 0x20077CD0;
    constexpr size_t kSize = 2'064'176;
    constexpr uintptr_t kPage = kStart & ~uintptr_t(0xFFF);
    LowMemory memory(kStart + kSize - kPage, reinterpret_cast<void*>(kPage));
    if (memory.base() == nullptr) {
        GTEST_SKIP() << "the device's heap address is taken in this process";
    }
    FirstFitHeap heap;
    heap.init({kStart, kSize});
    EXPECT_EQ(heap.total_size(), 2'064'176u);
    EXPECT_EQ(heap.free_bytes(), 2'064'168u);
    EXPECT_EQ(heap.minimum_ever_free_bytes(), 2'064'168u);
    HeapFailure failure;
    void* p = heap.allocate(100, nullptr, &failure);
    EXPECT_EQ(uintptr_t(p), kStart + 8);
    EXPECT_EQ(heap.free_bytes(), 2'064'168u - 112);
    // The largest request that can still be met takes the whole free block.
    heap.release(p, nullptr);
    EXPECT_NE(heap.allocate(2'064'168 - 8, nullptr, &failure), nullptr);
    EXPECT_EQ(heap.free_bytes(), 0u);
}

TEST_F(HeapTest, BlockSizesIncludeTheHeaderRoundedToEight) {
    const std::array<std::pair<size_t, size_t>, 6> cases{{
        {1, 16},
        {8, 16},
        {9, 24},
        {16, 24},
        {17, 32},
        {1000, 1008},
    }};
    for (auto [size, block] : cases) {
        void* p = allocate(size);
        EXPECT_EQ(FirstFitHeap::block_size(p), block) << size;
        EXPECT_EQ(uintptr_t(p) % 8, 0u);
    }
    expect_consistent();
}

TEST_F(HeapTest, ThreeNeighboursFreedInAnyOrderMergeIntoOneBlock) {
    std::array<int, 3> order{0, 1, 2};
    do {
        std::array<void*, 3> blocks{allocate(24), allocate(40), allocate(8)};
        void* guard = allocate(8); // keeps the third from touching the big free rest
        for (int i : order) {
            heap_.release(blocks[i], nullptr);
            expect_consistent();
        }
        auto free = free_blocks();
        ASSERT_EQ(free.size(), 2u);
        EXPECT_EQ(free[0], (FreeBlock{first_block(), 32 + 48 + 16}));
        heap_.release(guard, nullptr);
        EXPECT_EQ(free_blocks(), (std::vector<FreeBlock>{{first_block(), initial_free_}}));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HeapTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    struct Case {
        size_t request;
        size_t block; // what the 40-byte hole gives
    };
    for (auto c : {Case{16, 40}, Case{8, 16}, Case{9, 40}}) {
        void* hole = allocate(32); // a 40-byte block
        void* guard = allocate(8);
        heap_.release(hole, nullptr);
        void* p = allocate(c.request);
        EXPECT_EQ(p, hole) << c.request;
        EXPECT_EQ(FirstFitHeap::block_size(p), c.block) << c.request;
        expect_consistent();
        heap_.release(p, nullptr);
        heap_.release(guard, nullptr);
        EXPECT_EQ(heap_.free_bytes(), initial_free_);
    }
}

TEST_F(HeapTest, ABlockThatEndsAtTheEndMarkerIsNotMergedWithIt) {
    void* all = allocate(initial_free_ - 8);
    EXPECT_EQ(heap_.free_bytes(), 0u);
    heap_.release(all, nullptr);
    EXPECT_EQ(free_blocks(), (std::vector<FreeBlock>{{first_block(), initial_free_}}));
    EXPECT_EQ(allocate(8), all);
    expect_consistent();
}

TEST_F(HeapTest, TakesTheFirstHoleThatFitsNotTheBest) {
    void* wide = allocate(64);
    void* guard1 = allocate(8);
    void* narrow = allocate(16);
    void* guard2 = allocate(8);
    heap_.release(wide, nullptr);
    heap_.release(narrow, nullptr);
    EXPECT_EQ(allocate(16), wide); // a best fit would take the exact narrow hole
    EXPECT_EQ(allocate(40), static_cast<uint8_t*>(wide) + 24); // the rest of the wide hole
    EXPECT_EQ(allocate(16), narrow);
    (void)guard1;
    (void)guard2;
    expect_consistent();
}

TEST_F(HeapTest, FailuresAreReportedWithTheirReason) {
    struct Case {
        size_t size;
        HeapFailure failure;
    };
    const Case cases[] = {
        {0, HeapFailure::ZeroSize},
        {0xFFFFFFFC, HeapFailure::ZeroSize}, // size + header overflows 32 bits
        {0x7FFFFFF9, HeapFailure::OutOfMemory},
        {kRegionSize, HeapFailure::OutOfMemory},
#if SIZE_MAX > UINT32_MAX
        {size_t(1) << 32, HeapFailure::OutOfMemory}, // a request beyond 32 bits (64-bit hosts)
#endif
    };
    for (const auto& c : cases) {
        HeapFailure failure = HeapFailure::None;
        EXPECT_EQ(heap_.allocate(c.size, nullptr, &failure), nullptr) << c.size;
        EXPECT_EQ(failure, c.failure) << c.size;
    }
    EXPECT_EQ(heap_.free_bytes(), initial_free_);
}

TEST_F(HeapTest, FragmentedMemoryFailsAlthoughEnoughIsFreeInTotal) {
    std::vector<void*> blocks;
    HeapFailure failure;
    while (void* p = heap_.allocate(56, nullptr, &failure)) {
        blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) {
        heap_.release(blocks[i], nullptr);
    }
    EXPECT_GT(heap_.free_bytes(), 1000u);
    EXPECT_EQ(heap_.allocate(120, nullptr, &failure), nullptr);
    EXPECT_EQ(failure, HeapFailure::OutOfMemory);
    expect_consistent();
}

TEST_F(HeapTest, CountsFreeBytesAndTheLowestEver) {
    void* a = allocate(1000);
    void* b = allocate(2000);
    size_t low = initial_free_ - 1008 - 2008;
    EXPECT_EQ(heap_.free_bytes(), low);
    heap_.release(a, nullptr);
    void* c = allocate(8);
    EXPECT_EQ(heap_.free_bytes(), low + 1008 - 16);
    EXPECT_EQ(heap_.minimum_ever_free_bytes(), low);
    heap_.release(b, nullptr);
    heap_.release(c, nullptr);
    EXPECT_EQ(heap_.free_bytes(), initial_free_);
    EXPECT_EQ(heap_.minimum_ever_free_bytes(), low);
}

// Freed neighbours merge; what is carved from them again is zero to the end of its block,
// not only for the bytes asked for, and no header of the merge is left in free memory.
TEST_F(HeapTest, MergedBlocksAreZeroToTheEndOfTheBlockWhenTakenAgain) {
    auto* a = static_cast<uint8_t*>(allocate(1));
    auto* b = static_cast<uint8_t*>(allocate(1));
    void* guard = allocate(8);
    ASSERT_EQ(b, a + 16);
    heap_.release(a, nullptr);
    heap_.release(b, nullptr);
    EXPECT_TRUE(std::all_of(a, a + 24, [](uint8_t byte) { return byte == 0; }));
    auto* again = static_cast<uint8_t*>(allocate(9));
    ASSERT_EQ(again, a);
    const size_t payload = FirstFitHeap::block_size(again) - FirstFitHeap::kHeaderSize;
    EXPECT_EQ(payload, 24u);
    EXPECT_TRUE(std::all_of(again, again + payload, [](uint8_t byte) { return byte == 0; }));
    (void)guard;
}

TEST_F(HeapTest, ReleaseZeroesTheWholePayload) {
    auto* p = static_cast<uint8_t*>(allocate(20)); // 24 payload bytes
    std::memset(p, 0xA5, 24);
    void* guard = allocate(8);
    heap_.release(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + 24, [](uint8_t b) { return b == 0; }));
    (void)guard;
}

TEST_F(HeapTest, RandomTrafficKeepsTheBlocksConsistent) {
    std::mt19937 random(1234);
    std::vector<void*> live;
    for (int step = 0; step < 3000; step++) {
        bool grow = live.empty() || random() % 100 < 55;
        HeapFailure failure;
        if (grow) {
            size_t size = 1 + random() % (random() % 8 == 0 ? 4000 : 100);
            if (void* p = heap_.allocate(size, nullptr, &failure)) {
                live.push_back(p);
            } else {
                EXPECT_EQ(failure, HeapFailure::OutOfMemory);
            }
        } else {
            size_t i = random() % live.size();
            heap_.release(live[i], nullptr);
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 50 == 0) {
            expect_consistent();
        }
    }
    for (void* p : live) {
        heap_.release(p, nullptr);
    }
    EXPECT_EQ(free_blocks(), (std::vector<FreeBlock>{{first_block(), initial_free_}}));
}

TEST_F(HeapTest, ThreadTraceCountsWhatTheThreadStillHolds) {
    int thread_a, thread_b;
    // The thread dictionary keeps its bucket array once it has one.
    heap_.enable_thread_trace(&thread_b);
    heap_.disable_thread_trace(&thread_b);
    size_t baseline = heap_.free_bytes();
    EXPECT_EQ(heap_.thread_memory(&thread_a), SIZE_MAX);
    heap_.enable_thread_trace(&thread_a);
    EXPECT_EQ(heap_.thread_memory(&thread_a), 0u);
    void* kept = allocate(100, &thread_a);   // 112
    void* dropped = allocate(10, &thread_a); // 24
    void* handed = allocate(40, &thread_a);  // 48
    void* others = allocate(300, &thread_b); // not traced
    EXPECT_EQ(heap_.thread_memory(&thread_a), 112u + 24 + 48);
    heap_.release(dropped, &thread_a);
    heap_.release(handed, &thread_b); // stays recorded, but no longer counts
    EXPECT_EQ(heap_.thread_memory(&thread_a), 112u);
    heap_.disable_thread_trace(&thread_a);
    EXPECT_EQ(heap_.thread_memory(&thread_a), SIZE_MAX);
    heap_.release(kept, &thread_a);
    heap_.release(others, &thread_b);
    // The tracer's own allocations are gone with it.
    EXPECT_EQ(heap_.free_bytes(), baseline);
    expect_consistent();
}

using HeapDeathTest = HeapTest;

TEST_F(HeapDeathTest, BadReleasesAndTraceMisuseCrash) {
    void* p = allocate(16);
    void* guard = allocate(16);
    heap_.release(p, nullptr);
    EXPECT_DEATH_IF_SUPPORTED(heap_.release(p, nullptr), "FreeRTOS Assert");
    EXPECT_DEATH_IF_SUPPORTED(heap_.release(static_cast<uint8_t*>(guard) + 8, nullptr),
                              "FreeRTOS Assert");
    alignas(8) uint32_t foreign[4] = {0, 16 | FirstFitHeap::kAllocatedBit, 0, 0};
    EXPECT_DEATH_IF_SUPPORTED(heap_.release(&foreign[2], nullptr), "mavo_assert failed");
    int thread;
    heap_.enable_thread_trace(&thread);
    EXPECT_DEATH_IF_SUPPORTED(heap_.enable_thread_trace(&thread), "mavo_check failed");
    int other;
    EXPECT_DEATH_IF_SUPPORTED(heap_.disable_thread_trace(&other), "mavo_check failed");
}

} // namespace
