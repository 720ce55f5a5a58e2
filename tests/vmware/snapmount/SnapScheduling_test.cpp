// The choice of the next machine of a parallel snapshot operation and the
// order of its queue.
#include <gtest/gtest.h>

#include <memory>

#include "vmware/snapmount/SnapScheduling.h"

namespace {
// Feeds small queues and slot counters to ChooseSnapWorkItem, checks which machine it picks and
// where its walk ends, then checks the sort order of the queue. A Queue owns its work items in one
// container and lists raw pointers to them in another, so sorting the list leaves the owned items
// in insertion order. A choice points into the queue, which must therefore outlive it.
struct Queue {
    std::vector<std::unique_ptr<SSnapThreadArgs>> items;
    std::list<SSnapThreadArgs*> list;
    void Add(const std::string& guid, std::list<std::string> datastores) {
        items.emplace_back(new SSnapThreadArgs(nullptr, VMInfoStructs::VM_OP_CREATE_SNAPSHOT, nullptr));
        items.back()->m_strVMGuid = guid;
        items.back()->m_lstDatastores = datastores;
        // The pointer stays valid when the vector grows, since only the owning pointers move.
        list.push_back(items.back().get());
    }
};

std::string Guid(const SSnapChoice& c) { return c.pItem ? c.pItem->m_strVMGuid : "-"; }
}  // namespace

TEST(SnapScheduling, ChoosesTheMachineWhoseBusiestDatastoreHasTheMostFreeSlots) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::list<std::string>>> queue;
        std::map<std::string, unsigned int> slots;
        const char* chosen;
        // The smallest slot count among the chosen machine's datastores, or 0 when none is chosen.
        unsigned int activity;
        // The largest count among all counters, whether or not a queued machine uses that
        // datastore: the second case gives 3 from ds3, which no machine there is on.
        unsigned int highest;
    } cases[] = {
        // Slots 3 and 1 give activity 1; a machine with activity 2 goes first.
        {"busiest datastore decides", {{"a", {"ds1", "ds2"}}, {"b", {"ds3"}}}, {{"ds1", 3}, {"ds2", 1}, {"ds3", 2}},
         "b", 2, 3},
        {"the first of equals wins", {{"a", {"ds1"}}, {"b", {"ds2"}}}, {{"ds1", 2}, {"ds2", 2}, {"ds3", 3}}, "a", 2, 3},
        {"a full datastore holds its machines back", {{"a", {"ds1"}}, {"b", {"ds1", "ds2"}}, {"c", {"ds2"}}},
         {{"ds1", 0}, {"ds2", 1}}, "c", 1, 1},
        {"every datastore full", {{"a", {"ds1"}}, {"b", {"ds2"}}}, {{"ds1", 0}, {"ds2", 0}}, "-", 0, 0},
        {"no counters at all", {{"a", {"ds1"}}}, {}, "-", 0, 0},
        {"a datastore without a counter has no slot", {{"a", {"ds1", "dsX"}}, {"b", {"ds1"}}}, {{"ds1", 2}}, "b", 2, 2},
        {"an empty queue", {}, {{"ds1", 3}}, "-", 0, 3},
    };
    for (const auto& c : cases) {
        Queue q;
        for (const auto& item : c.queue) q.Add(item.first, item.second);
        const SSnapChoice choice = ChooseSnapWorkItem(q.list, c.slots);
        EXPECT_EQ(c.chosen, Guid(choice)) << c.what;
        EXPECT_EQ(c.activity, choice.nActivity) << c.what;
        EXPECT_EQ(c.highest, choice.nHighest) << c.what;
    }
}

TEST(SnapScheduling, StopsLookingOnceAMachineReachesTheHighestCount) {
    Queue q;
    q.Add("a", {"ds1", "ds2"});  // activity 1
    q.Add("b", {"ds2"});         // activity 1: not better
    q.Add("c", {"ds3"});         // activity 3: the highest, the walk ends
    q.Add("d", {"ds3"});
    std::vector<std::string> seen;
    std::vector<unsigned int> bestSeen;
    const SSnapChoice choice =
        ChooseSnapWorkItem(q.list, {{"ds1", 3}, {"ds2", 1}, {"ds3", 3}},
                           [&](const SSnapThreadArgs& item, unsigned int, unsigned int best, unsigned int highest) {
                               seen.push_back(item.m_strVMGuid);
                               // The best value is the one from before this item is weighed: 0 at
                               // a, 1 at b, and still 1 at c, whose own activity is 3.
                               bestSeen.push_back(best);
                               EXPECT_EQ(3u, highest);
                           });
    EXPECT_EQ("c", Guid(choice));
    // The missing d shows the early end: it would only tie with c at 3, and the first of equals
    // wins.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), seen);
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 1}), bestSeen);
}

TEST(SnapScheduling, TheQueuePutsMachinesWithMostDatastoresFirst) {
    Queue q;
    q.Add("one", {"ds1"});
    q.Add("three", {"ds1", "ds2", "ds3"});
    q.Add("none", {});
    q.Add("two", {"ds2", "ds3"});
    // Compare works on the pointers and puts the longer datastore list first, the reverse of the
    // operator checked below.
    q.list.sort(&SSnapThreadArgs::Compare);
    std::vector<std::string> order;
    for (const SSnapThreadArgs* item : q.list) order.push_back(item->m_strVMGuid);
    EXPECT_EQ((std::vector<std::string>{"three", "two", "one", "none"}), order);
    // The order itself: fewer datastores is less.
    EXPECT_TRUE(*q.items[0] < *q.items[1]);
    // The indexes follow insertion, not the sorted list: 0 is "one" and 1 is "three".
    EXPECT_FALSE(*q.items[1] < *q.items[0]);
    // An item must not be less than itself, as a strict ordering requires.
    EXPECT_FALSE(*q.items[0] < *q.items[0]);
}
