/*
 * Exercises channels and Select through their public calls, first on one thread where each result
 * is fixed, then with real threads where timing varies but the outcome must not. Tests that start
 * threads join them before checking final totals, so the atomics are settled by then. Handlers
 * that must not run call FAIL(), and results are otherwise carried out through captured locals.
 * The last two tests drive sync::Signal directly and as a case inside Select.
 */
#include "base/chan/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/signal.h"

namespace qb::chan {
namespace {

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.TrySend("a"), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend("b"), ChanStatus::kOk);
  std::string kept = "c";
  // The buffer holds 2 of 2 and no receiver waits, so TrySendLocked returns false before it
  // forwards the value. std::move here only passes a reference.
  EXPECT_EQ(ch.TrySend(std::move(kept)), ChanStatus::kWouldBlock);
  EXPECT_EQ(kept, "c");  // not consumed by a send that did not happen
  EXPECT_EQ(ch.Len(), 2u);

  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send("d"));
  EXPECT_EQ(ch.TrySend("d"), ChanStatus::kClosed);

  // Receiving looks at the buffer before the closed flag, so values accepted before Close still
  // come out, in order.
  EXPECT_EQ(ch.Recv(), "a");
  auto b = ch.TryRecv();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv().error(), ChanStatus::kClosed);
}

TEST(ChannelTest, EmptyOpenChannelWouldBlock) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.TryRecv().error(), ChanStatus::kWouldBlock);
  Channel<int> handoff;
  // With capacity 0 the room check is 0 < 0, so a send can succeed only by claiming a waiting
  // receiver.
  EXPECT_EQ(handoff.TrySend(1), ChanStatus::kWouldBlock);  // nobody is receiving
  EXPECT_EQ(handoff.TryRecv().error(), ChanStatus::kWouldBlock);
}

TEST(ChannelTest, HandOffSendReturnsOnlyOnceTaken) {
  Channel<int> ch;  // capacity 0
  std::atomic<bool> send_returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    send_returned = true;
  });
  // Default construction makes this hold a value (0), so it must be assigned from TryRecv before
  // it is tested.
  std::expected<int, ChanStatus> got;
  for (;;) {
    // Until the value is taken the sender must still be inside Send.
    ASSERT_FALSE(send_returned.load());
    got = ch.TryRecv();
    if (got) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(*got, 7);
  sender.join();
  EXPECT_TRUE(send_returned.load());
  EXPECT_EQ(ch.Len(), 0u);
}

// The threads may reach Recv or Send before or after Close. Those already queued are woken by
// CloseLocked, later ones see the closed flag, and both routes give the same results.
TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> recv_side;
  Channel<int> send_side;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(recv_side.Recv(), std::nullopt);
      ++woken;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(send_side.Send(1));
      ++woken;
    });
  }
  recv_side.Close();
  send_side.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 6);
}

TEST(SelectTest, DefaultRunsOnlyWhenNothingIsReady) {
  Channel<int> ch(1);
  bool defaulted = false;
  EXPECT_EQ(Select(RecvCase(ch, [](int, bool) { FAIL(); }), Default([&] { defaulted = true; })), 1u);
  EXPECT_TRUE(defaulted);

  ASSERT_EQ(ch.TrySend(4), ChanStatus::kOk);
  int got = 0;
  // The result counts the Default too: the receive is the only channel case, yet its position is
  // 1.
  EXPECT_EQ(Select(Default([] { FAIL(); }), RecvCase(ch, [&](int v, bool ok) {
                     EXPECT_TRUE(ok);
                     got = v;
                   })),
            1u);
  EXPECT_EQ(got, 4);
}

TEST(SelectTest, DisabledAndNilCasesAreNeverReady) {
  Channel<int> ready(1);
  ASSERT_EQ(ready.TrySend(1), ChanStatus::kOk);
  Channel<int> closed;
  closed.Close();
  for (int i = 0; i < 50; ++i) {
    size_t chosen = Select(RecvCase(ready, [] { FAIL(); }).When(false),
                           RecvCase(Channel<int>::Nil(), [] { FAIL(); }),
                           SendCase(ready, 2, [] { FAIL(); }).When(false),
                           Default());
    EXPECT_EQ(chosen, 3u);
  }
  // A closed channel is always ready to receive from: "closed".
  std::optional<int> v = 5;
  Select(RecvCase(closed, [&](std::optional<int> got) { v = got; }));
  EXPECT_EQ(v, std::nullopt);
}

TEST(SelectTest, BothReadyCasesAreEachChosen) {
  Channel<int> closed;
  closed.Close();
  Channel<int> buffered(1);
  int closed_wins = 0;
  int value_wins = 0;
  // Stops as soon as both cases have won. With an even pick, 200 rounds that all go one way are
  // practically impossible.
  for (int i = 0; i < 200 && (closed_wins == 0 || value_wins == 0); ++i) {
    (void)buffered.TrySend(i);  // keep it ready
    Select(RecvCase(closed, [&] { ++closed_wins; }), RecvCase(buffered, [&] { ++value_wins; }));
  }
  EXPECT_GT(closed_wins, 0);
  EXPECT_GT(value_wins, 0);
}

TEST(SelectTest, BlockedSelectIsCompletedByOneCounterpartOnly) {
  // A select waiting to receive on two channels gets exactly one value; the
  // other sender stays blocked until someone else takes its value.
  Channel<int> a;
  Channel<int> b;
  std::atomic<int> delivered{0};
  std::thread sa([&] { EXPECT_TRUE(a.Send(1)); ++delivered; });
  std::thread sb([&] { EXPECT_TRUE(b.Send(2)); ++delivered; });
  int first = 0;
  Select(RecvCase(a, [&](int v, bool) { first = v; }), RecvCase(b, [&](int v, bool) { first = v; }));
  ASSERT_TRUE(first == 1 || first == 2);
  // The sender that lost is still inside Send, because the Select's single Waiter can be claimed
  // once. If first is 1, a was served and b still offers 2.
  Channel<int>& other = first == 1 ? b : a;
  EXPECT_EQ(other.Recv(), first == 1 ? 2 : 1);
  sa.join();
  sb.join();
  EXPECT_EQ(delivered.load(), 2);
}

TEST(SelectTest, SendCaseHandsOffToBlockedReceiverAndReportsClosed) {
  Channel<int> ch;
  // Either side may arrive first: the send then claims the parked receiver, or parks until Recv
  // claims it.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 9); });
  bool sent = false;
  Select(SendCase(ch, 9, [&](bool ok) { sent = ok; }));
  receiver.join();
  EXPECT_TRUE(sent);

  ch.Close();
  // Set to true again so that only a handler called with false can clear it.
  sent = true;
  Select(SendCase(ch, 10, [&](bool ok) { sent = ok; }));
  EXPECT_FALSE(sent);
}

TEST(SelectTest, ManySendersAndReceiversLoseAndDuplicateNothing) {
  // Senders select over two hand-off channels; receivers select over both
  // and a stop channel. Every value arrives exactly once.
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  // Capacity 0 and capacity 3 together exercise both direct hand-off and buffering.
  Channel<int> a;
  Channel<int> b(3);
  Channel<int> stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      for (bool running = true; running;) {
        auto take = [&](int v, bool ok) {
          if (!ok) return;
          sum += v;
          ++count;
        };
        // Nothing is sent on stop; closing it makes this case ready for all three receivers, which
        // a single value could not do.
        Select(RecvCase(a, take), RecvCase(b, take), RecvCase(stop, [&] { running = false; }));
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Each sender covers its own range, so values are distinct: sender 1 sends 500 to 999, and
        // the last value overall is 3 * 500 + 499 = 1999.
        const int v = s * kPerSender + i;
        Select(SendCase(a, v), SendCase(b, v));
      }
    });
  }
  for (auto& t : senders) t.join();
  // Drained before stopping: a buffered value may still sit in b.
  while (b.Len() > 0) std::this_thread::yield();
  stop.Close();
  // A receiver may have taken a value but not yet run its handler, so the totals are final only
  // after this join.
  for (auto& t : receivers) t.join();
  constexpr int kTotal = kSenders * kPerSender;
  EXPECT_EQ(count.load(), kTotal);
  // The values 0 to 1999 add up to 2000 * 1999 / 2 = 1999000. The sum catches a lost value masked
  // by a duplicate, which the count alone would miss.
  EXPECT_EQ(sum.load(), static_cast<long>(kTotal) * (kTotal - 1) / 2);
}

TEST(SignalTest, CloseReleasesWaitersNowAndLater) {
  sync::Signal sig;
  EXPECT_FALSE(sig.Closed());
  std::atomic<int> released{0};
  {
    // The jthreads join when this scope ends, so released is final when it is checked below.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([sig, &released] {
        sig.Wait();
        ++released;
      });
    }
    sig.Close();
    sig.Close();
  }
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(sig.Closed());
  sig.Wait();  // a fired signal stays fired
  bool seen = false;
  Select(sync::SignalCase(sig, [&] { seen = true; }));
  EXPECT_TRUE(seen);
}

TEST(SignalTest, NeverFiresInSelect) {
  sync::Signal never = sync::Signal::Never();
  EXPECT_FALSE(never.Closed());
  // The signal case must not be chosen, which leaves the Default at position 1; without a Default
  // this call would block.
  size_t chosen = Select(sync::SignalCase(never, [] { FAIL(); }), Default());
  EXPECT_EQ(chosen, 1u);
}

}  // namespace
}  // namespace qb::chan
