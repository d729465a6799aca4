// The one-slot gates on their own: hand-over one holder at a time, waits
// that honour their context, entries that leave with their last user.
#include "modmanager/node/gates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chan/signal.h"

namespace qb::modmanager::node {
namespace {

const domain::ID kOp("0190a000-0000-7000-8000-000000000001");
const domain::ID kOther("0190a000-0000-7000-8000-000000000002");

template <class F>
void waitUntil(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Gates, ReleasingTwiceFreesTheSlotOnce) {
  operationGates gates;
  heldSlot first = *gates.lockSlot(Background(), gateKind::execution, kOp);
  first.Release();
  first.Release();
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 0);
  std::optional<heldSlot> second = gates.tryLockSlot(gateKind::execution, kOp);
  ASSERT_TRUE(second);
  first.Release();  // a late repeat must not free the new holder's slot
  EXPECT_FALSE(gates.tryLockSlot(gateKind::execution, kOp));
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 1);

  // With two waiters, a double release hands the slot to one of them only.
  std::atomic<int> taken = 0;
  sync::Signal handOn;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      heldSlot h = *gates.lockSlot(Background(), gateKind::execution, kOp);
      ++taken;
      handOn.Wait();
    });
  }
  waitUntil([&] { return gates.refs(gateKind::execution, kOp) == 3; });
  second->Release();
  second->Release();
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 2);
  waitUntil([&] { return taken == 1; });
  EXPECT_FALSE(gates.tryLockSlot(gateKind::execution, kOp));
  EXPECT_EQ(taken, 1);
  handOn.Close();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 0);
}

TEST(Gates, AWaitEndedByItsContextHoldsNothing) {
  operationGates gates;
  auto [done, cancel] = WithCancel(Background());
  cancel();
  auto refused = gates.lockSlot(done, gateKind::execution, kOp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));
  EXPECT_FALSE(gates.isExecutionBusy(kOp)) << "an ended context creates no entry";

  heldSlot holder = *gates.lockSlot(Background(), gateKind::execution, kOp);
  auto [ctx, stop] = WithCancel(Background());
  Error waited;
  std::thread waiter([&, ctx = ctx] {
    auto r = gates.lockSlot(ctx, gateKind::execution, kOp);
    waited = r ? Error() : r.error();
  });
  waitUntil([&] { return gates.refs(gateKind::execution, kOp) == 2; });
  stop();
  waiter.join();
  EXPECT_TRUE(Is(waited, ErrCanceled));
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 1);
  holder.Release();
  EXPECT_FALSE(gates.isExecutionBusy(kOp)) << "the last user removes the entry";

  auto [late, lateCancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  heldSlot again = *gates.lockSlot(Background(), gateKind::execution, kOp);
  auto timedOut = gates.lockSlot(late, gateKind::execution, kOp);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadlineExceeded));
  lateCancel();
}

TEST(Gates, TryingSeesHoldersAndWaitersAndTheKindsAreApart) {
  operationGates gates;
  heldSlot execution = *gates.tryLockSlot(gateKind::execution, kOp);
  EXPECT_TRUE(gates.isExecutionBusy(kOp));
  EXPECT_FALSE(gates.tryLockSlot(gateKind::execution, kOp));
  // The replay gate and other operations are not held by it.
  std::optional<heldSlot> replay = gates.tryLockSlot(gateKind::replay, kOp);
  EXPECT_TRUE(replay);
  EXPECT_TRUE(gates.tryLockSlot(gateKind::execution, kOther));
  EXPECT_FALSE(gates.isExecutionBusy(kOther)) << "released when it went out of scope";

  // A waiter alone keeps the entry busy for a non-waiting try.
  std::thread waiter([&] { heldSlot h = *gates.lockSlot(Background(), gateKind::execution, kOp); });
  waitUntil([&] { return gates.refs(gateKind::execution, kOp) == 2; });
  execution.Release();
  waiter.join();
  EXPECT_FALSE(gates.isExecutionBusy(kOp));
  EXPECT_TRUE(gates.tryLockSlot(gateKind::execution, kOp));
}

TEST(Gates, OneHolderAtATimeUnderContention) {
  operationGates gates;
  std::atomic<int> inside = 0, most = 0, entries = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        heldSlot h = *gates.lockSlot(Background(), gateKind::execution, kOp);
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++entries;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(entries, 1600);
  EXPECT_EQ(gates.refs(gateKind::execution, kOp), 0);
}

}  // namespace
}  // namespace qb::modmanager::node
