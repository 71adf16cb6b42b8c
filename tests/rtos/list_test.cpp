// The kernel's intrusive list: ordering across tick wrap-around, arrival order for equal
// keys, and the round robin of ready lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list.h"

namespace {

using rtos::List;
using rtos::ListItem;

struct Named {
    std::string name;
    ListItem item;
};

std::string order_of(const List& list) {
    std::string order;
    for (const ListItem* at = list.end.next; at != &list.end; at = at->next) {
        order += static_cast<const Named*>(at->owner)->name;
    }
    return order;
}

struct Fixture : testing::Test {
    std::vector<Named> named{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}};
    List list;

    void SetUp() override {
        for (Named& n : named) {
            n.item.owner = &n;
        }
    }
    ListItem& item(size_t i) { return named[i].item; }
};

using ListOrder = Fixture;

TEST_F(ListOrder, KeysCountFromTheBaseSoThatTicksMayWrap) {
    const TickType_t now = 0xFFFFFFF0u;
    item(0).value = 0x00000003u; // after the wrap
    item(1).value = 0xFFFFFFF5u;
    item(2).value = 0xFFFFFFFEu;
    for (size_t i = 0; i < 3; ++i) {
        list.insert_ordered(item(i), now);
    }
    EXPECT_EQ(order_of(list), "bca");
}

TEST_F(ListOrder, EqualKeysKeepTheirArrivalOrder) {
    const TickType_t keys[] = {5, 3, 5, 3};
    for (size_t i = 0; i < 4; ++i) {
        item(i).value = keys[i];
        list.insert_ordered(item(i), 0);
    }
    EXPECT_EQ(order_of(list), "bdac");
}

using RoundRobin = Fixture;

std::string picks(List& list, int count) {
    std::string order;
    for (int i = 0; i < count; ++i) {
        order += list.next_owner<Named>()->name;
    }
    return order;
}

TEST_F(RoundRobin, VisitsEveryItemInTurn) {
    for (size_t i = 0; i < 3; ++i) {
        list.insert_end(item(i));
    }
    EXPECT_EQ(picks(list, 7), "abcabca");
}

// The new item queues up behind those still waiting for their turn, ahead of the one that
// has just had it.
TEST_F(RoundRobin, AnItemAddedQueuesBehindTheWaitingOnes) {
    list.insert_end(item(0));
    list.insert_end(item(1));
    list.insert_end(item(2));
    EXPECT_EQ(picks(list, 2), "ab"); // b is the one running
    list.insert_end(item(3));
    EXPECT_EQ(picks(list, 4), "cadb");
}

TEST_F(RoundRobin, RemovingThePickedItemLeavesTheTurnWithTheNext) {
    for (size_t i = 0; i < 3; ++i) {
        list.insert_end(item(i));
    }
    EXPECT_EQ(picks(list, 2), "ab");
    List::remove(item(1)); // b blocks while it runs
    EXPECT_EQ(picks(list, 3), "cac");
    EXPECT_EQ(list.count, 2u);
    EXPECT_FALSE(item(1).linked());
}

} // namespace
