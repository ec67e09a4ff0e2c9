// lock_order_test.cpp: the locks' ranks, and a take out of order caught as it happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/locks.h"

namespace {

using pnb::Lock;
using pnb::LockRank;
using pnb::ScopedLock;

// The order check is built into this test whatever the build type (see
// runtime.cmake), as it is into every build with assertions on.
struct OrderCase {
    const char* name;
    std::vector<LockRank> taken;  // in this order, each held to the end
    const char* broken;           // the text of the abort; null: allowed
};

void takeInOrder(const std::vector<LockRank>& ranks, size_t at = 0) {
    if (at == ranks.size()) return;
    Lock lock(ranks[at]);
    ScopedLock held(lock);
    takeInOrder(ranks, at + 1);
}

TEST(LockOrder, LocksAreTakenOnlyInRisingRank) {
    const OrderCase cases[] = {
        {"connection then packet then outstanding",
         {LockRank::connection, LockRank::packet, LockRank::outstanding},
         nullptr},
        {"loaded objects then registry", {LockRank::loadedObjects, LockRank::registry}, nullptr},
        {"loaded objects then a request's locks",
         {LockRank::loadedObjects, LockRank::connection, LockRank::packet},
         nullptr},
        {"packet then connection",
         {LockRank::packet, LockRank::connection},
         "lock order broken: taking the connection lock while holding the packet lock"},
        {"connection then loaded objects",
         {LockRank::connection, LockRank::loadedObjects},
         "lock order broken: taking the loaded objects lock while holding the connection lock"},
        {"the same rank twice",
         {LockRank::packet, LockRank::packet},
         "lock order broken: taking the packet lock while holding the packet lock"},
        {"below the highest of several",
         {LockRank::registry, LockRank::outstanding, LockRank::packet},
         "lock order broken: taking the packet lock while holding the outstanding requests lock"},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.broken) {
            EXPECT_DEATH(takeInOrder(c.taken), std::string("peloNativeBridge: ") + c.broken);
        } else {
            takeInOrder(c.taken);
            EXPECT_EQ(pnb::locksHeldByThisThread(), 0);
        }
    }
}

TEST(LockOrder, ALockLetGoNoLongerCounts) {
    Lock packet(LockRank::packet);
    Lock connection(LockRank::connection);
    { ScopedLock held(packet); }
    ScopedLock held(connection);
    EXPECT_EQ(pnb::locksHeldByThisThread(), 1);
}

TEST(LockOrder, ATimedTakeIsCheckedToo) {
    Lock packet(LockRank::packet);
    Lock connection(LockRank::connection);
    EXPECT_DEATH(
        {
            ScopedLock held(packet);
            ScopedLock timed(connection, INT64_MAX);
        },
        "taking the connection lock while holding the packet lock");
}

}  // namespace
