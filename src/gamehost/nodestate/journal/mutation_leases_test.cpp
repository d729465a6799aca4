/*
 * Exercises the lease table with real threads: order of service, giving up on cancellation,
 * separate queues per instance, and when leases and contexts count as active. The threaded tests
 * hold a lease, wait until the table reports the expected number of waiters, and only then release
 * or cancel, so the outcome does not hang on timing. Each thread is joined before its effects are
 * checked.
 */
#include "base/sync/mutex.h"
#include "gamehost/nodestate/journal/mutation_leases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalFixture;
using fixtures::OpenTestJournal;

class MutationLeaseTest : public JournalFixture {
 protected:
  // Spins until at least n callers wait for inst-1. It has no time limit, so a caller that never
  // queues shows up as a hanging test.
  void waitUntilQueued(std::size_t n) {
    while (MutationLeases(journal()).Waiting("inst-1") < n) std::this_thread::yield();
  }
};

TEST_F(MutationLeaseTest, WaitersAreServedInTheOrderTheyBeganToWait) {
  auto first = AcquireMutation(journal(), Background(), "inst-1", "COMMAND");
  ASSERT_TRUE(first);
  sync::Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = AcquireMutation(journal(), Background(), "inst-1", "STOP");
      ASSERT_TRUE(lease);
      sync::MutexLock lock(mu);
      // The lease is still held at this point, so the pushes happen in the order of service. The
      // lock, declared later, is given up before the lease.
      order.push_back(i);
    });
    waitUntilQueued(static_cast<std::size_t>(i) + 1);  // i+1 now wait, in this order
  }
  first->reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(MutationLeases(journal()).Waiting("inst-1"), 0u);
}

TEST_F(MutationLeaseTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  auto held = AcquireMutation(journal(), Background(), "inst-1", "COMMAND");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Background());
  // The thread gets its own copy of the context, while the rest is captured by reference and
  // outlives the join.
  std::thread gives_up([&, c = ctx] {
    auto lease = AcquireMutation(journal(), c, "inst-1", "STOP");
    EXPECT_TRUE(Is(lease.error(), ErrCanceled));
  });
  waitUntilQueued(1);
  cancel();
  gives_up.join();
  EXPECT_EQ(MutationLeases(journal()).Waiting("inst-1"), 0u);
  // If the cancelled caller had left its ticket behind, it would stay at the front and the next
  // acquisition would never return.
  held->reset();
  EXPECT_TRUE(AcquireMutation(journal(), Background(), "inst-1", "STOP"));
}

TEST_F(MutationLeaseTest, ReleasingOneInstanceServesOnlyItsOwnWaiters) {
  auto one = AcquireMutation(journal(), Background(), "inst-1", "COMMAND");
  auto two = AcquireMutation(journal(), Background(), "inst-2", "COMMAND");
  ASSERT_TRUE(one && two);
  std::atomic<bool> second_served{false};
  // The lease is a temporary here and is released as soon as the expectation has been checked.
  std::thread waits_for_one([&] { EXPECT_TRUE(AcquireMutation(journal(), Background(), "inst-1", "STOP")); });
  std::thread waits_for_two([&] {
    auto lease = AcquireMutation(journal(), Background(), "inst-2", "STOP");
    EXPECT_TRUE(lease);
    second_served = true;
  });
  waitUntilQueued(1);
  while (MutationLeases(journal()).Waiting("inst-2") < 1) std::this_thread::yield();
  one->reset();
  waits_for_one.join();  // served by the release of its own instance
  // inst-2 is still held by two, so its waiter must neither have been served nor have lost its
  // place in the queue.
  EXPECT_FALSE(second_served.load());
  EXPECT_EQ(MutationLeases(journal()).Waiting("inst-2"), 1u);
  two->reset();
  waits_for_two.join();
  EXPECT_TRUE(second_served.load());
  EXPECT_EQ(MutationLeases(journal()).Waiting("inst-2"), 0u);
}

TEST_F(MutationLeaseTest, ActivityChecks) {
  auto lease = AcquireMutation(journal(), Background(), "inst-1", "COMMAND");
  ASSERT_TRUE(lease);
  Context held = (*lease)->MutationContext(Background());
  EXPECT_TRUE(MutationLeaseActive(journal(), **lease));
  EXPECT_TRUE(MutationContextActive(journal(), held, "inst-1"));
  EXPECT_FALSE(MutationContextActive(journal(), held, "inst-2"));
  EXPECT_FALSE(MutationContextActive(journal(), Background(), "inst-1"));
  // The same thread asks again while the lease is held; without the carrying context this call
  // would wait forever.
  auto nested = AcquireMutation(journal(), held, "inst-1", "STOP");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(MutationLeaseActive(journal(), **nested));
  // Another journal's check does not accept this journal's lease.
  test::TempDir other_dir;
  auto other = OpenTestJournal(other_dir);
  ASSERT_TRUE(other);
  EXPECT_FALSE(MutationLeaseActive(*other, **lease));
  EXPECT_FALSE(MutationContextActive(*other, held, "inst-1"));
  lease->reset();  // released: the nested lease and the context go with it
  EXPECT_FALSE(MutationLeaseActive(journal(), **nested));
  EXPECT_FALSE(MutationContextActive(journal(), held, "inst-1"));
}

}  // namespace
}  // namespace qb::gamehost
