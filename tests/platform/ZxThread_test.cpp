/*
 * Checks that ZxThread runs a function once per create, that join returns the function's result,
 * and that an object can be started again after its join.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread/ZxThread.h"

namespace {
unsigned int AddOne(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
    return 7;
}
}  // namespace

TEST(ZxThread, RunsTheFunctionOnceAndJoinGivesItsResult) {
    // Declared before t and so destroyed after it: the last run is joined by t's destructor and
    // still adds to this counter.
    std::atomic<int> runs{0};
    ZxThread t;
    EXPECT_EQ(0u, t.join()) << "nothing ran";
    ASSERT_TRUE(t.create(&AddOne, &runs));
    EXPECT_FALSE(t.create(&AddOne, &runs)) << "one thread at a time";
    EXPECT_EQ(7u, t.join());
    EXPECT_EQ(1, runs.load());
    EXPECT_FALSE(t.isRunning());
    ASSERT_TRUE(t.create(&AddOne, &runs));  // again after the join; the destructor joins it
}
