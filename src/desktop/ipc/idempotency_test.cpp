/*
 * Runs the store through ownership, replay, waiting, expiry and a full table. Most tests move a
 * manual clock, so hours of retention and a request deadline pass without real waiting. The
 * threaded tests do not fix which side goes first; their expectations hold in either order.
 */
#include "desktop/ipc/idempotency.h"

#include <gtest/gtest.h>

#include <thread>

namespace qb::desktop::ipc {
namespace {

using namespace std::chrono_literals;

const Bytes kKey(16, 0x42);

// Answers differ in their payload only, so the tests recognise a response by its bytes.
Envelope answer(std::string text) {
  Envelope e;
  e.Kind = KindResponse;
  e.Status = StatusOK;
  e.PayloadField = 39;
  e.Payload = encoding::ToBytes(text);
  return e;
}

TEST(IdempotencyStore, OwnerThenReplayOfACopy) {
  ManualClock clock;
  IdempotencyStore store(clock);
  auto first = store.Begin(Background(), "S-1", 7, kKey);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Owner);
  Envelope stored = answer("one");
  store.Complete("S-1", 7, kKey, stored);
  stored.Payload[0] = 'X';  // the store kept its own copy

  auto replay = store.Begin(Background(), "S-1", 7, kKey);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->Owner);
  ASSERT_TRUE(replay->Response);
  EXPECT_EQ(replay->Response->Payload, encoding::ToBytes("one"));
  // Changing a replayed response must not reach the stored one, which the next Begin reads again.
  replay->Response->Payload[0] = 'Y';
  EXPECT_EQ(store.Begin(Background(), "S-1", 7, kKey)->Response->Payload, encoding::ToBytes("one"));

  // Another operation or another caller is another key.
  EXPECT_TRUE(store.Begin(Background(), "S-1", 8, kKey)->Owner);
  EXPECT_TRUE(store.Begin(Background(), "S-2", 7, kKey)->Owner);
  // A second Complete or a late Abort changes nothing.
  store.Complete("S-1", 7, kKey, answer("two"));
  store.Abort("S-1", 7, kKey);
  EXPECT_EQ(store.Begin(Background(), "S-1", 7, kKey)->Response->Payload, encoding::ToBytes("one"));
}

TEST(IdempotencyStore, WaiterGetsTheOwnersResponseOrTheKey) {
  ManualClock clock;
  IdempotencyStore store(clock);
  ASSERT_TRUE(store.Begin(Background(), "S-1", 7, kKey)->Owner);
  // A placeholder failure, so the assertion after the join fails unless the thread stored a real
  // result.
  Result<IdempotencyStore::Begun> waited = Fail(Error::New("unset"));
  // The thread may call Begin before or after Complete: it is either woken from its wait or finds
  // the finished entry at once, with the same result.
  std::thread waiter([&] { waited = store.Begin(Background(), "S-1", 7, kKey); });
  store.Complete("S-1", 7, kKey, answer("done"));
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->Owner);
  EXPECT_EQ(waited->Response->Payload, encoding::ToBytes("done"));

  // An owner that aborts hands the key on.
  const Bytes other(16, 0x43);
  ASSERT_TRUE(store.Begin(Background(), "S-1", 7, other)->Owner);
  // Either order works here too: the thread is woken by the Abort or finds the key already gone,
  // and becomes owner both ways.
  std::thread next([&] { waited = store.Begin(Background(), "S-1", 7, other); });
  store.Abort("S-1", 7, other);
  next.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Owner);
  EXPECT_FALSE(waited->Response);
}

TEST(IdempotencyStore, WaitEndsWithTheRequestDeadline) {
  ManualClock clock;
  IdempotencyStore store(clock);
  ASSERT_TRUE(store.Begin(Background(), "S-1", 7, kKey)->Owner);
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  Result<IdempotencyStore::Begun> waited = Fail(Error::New("unset"));
  // The init capture gives the thread its own copy of the context.
  std::thread waiter([&, ctx = ctx] { waited = store.Begin(ctx, "S-1", 7, kKey); });
  // If the deadline passes before the thread gets to Begin, the check at the top of its loop
  // returns the same cause as the wait would.
  clock.Advance(5s);
  waiter.join();
  EXPECT_EQ(waited.error(), ErrDeadlineExceeded);
  cancel();
}

// With room for three, key 1 completes at 0 h and expires at 24 h, key 2 stays pending, and key 3
// completes at 1 h and expires at 25 h.
TEST(IdempotencyStore, CapacityAndRetention) {
  ManualClock clock;
  IdempotencyStore store(clock, 3);
  auto key = [](std::uint8_t n) { return Bytes(16, n); };
  ASSERT_TRUE(store.Begin(Background(), "S", 7, key(1))->Owner);
  store.Complete("S", 7, key(1), answer("1"));
  ASSERT_TRUE(store.Begin(Background(), "S", 7, key(2))->Owner);  // pending
  clock.Advance(1h);
  ASSERT_TRUE(store.Begin(Background(), "S", 7, key(3))->Owner);
  store.Complete("S", 7, key(3), answer("3"));

  EXPECT_EQ(store.Begin(Background(), "S", 7, key(4)).error(), ErrIdempotencyCapacity);
  // A full store still replays the keys it holds; only new ones are refused.
  EXPECT_EQ(store.Begin(Background(), "S", 7, key(1))->Response->Payload, encoding::ToBytes("1"));

  // 24 hours after its completion the first key is pruned by any Begin and
  // runs again; the pending one never expires, the later one not yet.
  clock.Advance(23h);
  auto again = store.Begin(Background(), "S", 7, key(1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Owner);
  EXPECT_EQ(store.Begin(Background(), "S", 7, key(3))->Response->Payload, encoding::ToBytes("3"));
  // Key 1 took back the place its own expiry had freed, so keys 1, 2 and 3 fill the store again.
  EXPECT_EQ(store.Begin(Background(), "S", 7, key(5)).error(), ErrIdempotencyCapacity);
}

TEST(IdempotencyStore, EndedContextFirst) {
  IdempotencyStore store(SystemClockInstance());
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error why = Error::New("session ended");
  cancel(why);
  // The store is empty, so without the context check coming first this call would have become
  // owner. The error is the cancel cause itself.
  EXPECT_EQ(store.Begin(ctx, "S", 7, kKey).error(), why);
}

}  // namespace
}  // namespace qb::desktop::ipc
