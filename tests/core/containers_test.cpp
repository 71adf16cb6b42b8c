// The runtime's own containers: the chained hash map (heap trace, records, event loop) and the
// intrusive list (waiting lists, timer lists and queues).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/hash_map.h"
#include "core/intrusive_list.h"

namespace {

struct CountingAllocator {
    int live = 0;
    static void* allocate(void* context, size_t size) {
        static_cast<CountingAllocator*>(context)->live++;
        return malloc(size);
    }
    static void release(void* context, void* memory) {
        static_cast<CountingAllocator*>(context)->live--;
        free(memory);
    }
    mavo::Allocator allocator() { return {allocate, release, this}; }
};

TEST(HashMap, AgreesWithAReferenceMapAcrossGrowthAndErasure) {
    CountingAllocator counting;
    mavo::HashMap<void*, size_t> map(counting.allocator());
    std::map<void*, size_t> reference;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; step++) {
        // Addresses 8 apart, as heap payloads are.
        void* key = reinterpret_cast<void*>(uintptr_t(0x20000000 + 8 * (random() % 3000)));
        if (random() % 3 == 0) {
            EXPECT_EQ(map.erase(key), reference.erase(key) == 1);
        } else {
            size_t value = random();
            map.get_or_insert(key) = value;
            reference[key] = value;
        }
    }
    EXPECT_EQ(map.size(), reference.size());
    for (auto [key, value] : reference) {
        ASSERT_NE(map.find(key), nullptr);
        EXPECT_EQ(*map.find(key), value);
    }
    size_t visited = 0;
    map.for_each([&](void* key, size_t value) {
        visited++;
        EXPECT_EQ(reference.at(key), value);
    });
    EXPECT_EQ(visited, reference.size());
    map.clear();
    EXPECT_EQ(counting.live, 0);
    EXPECT_EQ(map.find(reference.begin()->first), nullptr);
}

TEST(HashMap, TextKeysCompareByContent) {
    CountingAllocator counting;
    mavo::HashMap<const char*, int, mavo::TextHashTraits> map(counting.allocator());
    const char* names[] = {
        "storage", "power", "back_display", "front_display", "gui", "font_registry", "a", "b",
        "c",       "d"};
    for (int i = 0; i < 10; i++) {
        map.get_or_insert(names[i]) = i;
    }
    std::string copy = "front_display";
    ASSERT_NE(map.find(copy.c_str()), nullptr);
    EXPECT_EQ(*map.find(copy.c_str()), 3);
    EXPECT_EQ(map.find("storage2"), nullptr);
    map.clear();
    EXPECT_EQ(counting.live, 0);
}

struct Element {
    int id;
    mavo::ListLink<Element> link;
};
using List = mavo::IntrusiveList<Element, &Element::link>;

std::vector<int> ids(const List& list) {
    std::vector<int> result;
    for (Element* e = list.front(); e != nullptr; e = List::next(e)) {
        result.push_back(e->id);
    }
    std::vector<int> backwards;
    for (Element* e = list.back(); e != nullptr; e = List::prev(e)) {
        backwards.insert(backwards.begin(), e->id);
    }
    EXPECT_EQ(result, backwards);
    return result;
}

TEST(IntrusiveList, InsertRemoveAndPopKeepBothDirectionsAndTheLinkedMark) {
    Element e[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    List list;
    list.push_back(&e[1]);
    list.insert_after(nullptr, &e[0]);
    list.push_back(&e[3]);
    list.insert_after(&e[1], &e[2]);
    EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 2, 3}));
    list.remove(&e[3]);
    list.remove(&e[1]);
    EXPECT_FALSE(List::is_linked(&e[1]));
    EXPECT_TRUE(List::is_linked(&e[2]));
    EXPECT_EQ(ids(list), (std::vector<int>{0, 2}));
    EXPECT_EQ(list.pop_front(), &e[0]);
    EXPECT_FALSE(List::is_linked(&e[0]));
    EXPECT_EQ(ids(list), (std::vector<int>{2}));
    EXPECT_EQ(list.pop_front(), &e[2]);
    EXPECT_EQ(list.pop_front(), nullptr);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.back(), nullptr);
}

} // namespace
