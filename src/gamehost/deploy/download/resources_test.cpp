/*
 * Tests the slot queues, the origin cool-down and the context-aware wait with real threads.
 * Blocking acquisitions run in Pending, and each test polls the waiting counts until a thread is
 * known to be queued before it releases or cancels. Cool-down and wait tests use ManualClock, so
 * time moves only through Advance; the other tests run on the system clock.
 */
#include "base/sync/mutex.h"
#include "gamehost/deploy/download/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

using namespace std::chrono_literals;

// Polls (bounded, in real time) until pred holds.
template <typename F>
bool eventually(F pred) {
  // 60000 sleeps of at least 1 ms give a slow machine a minute or more before the test fails.
  for (int i = 0; i < 60000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A blocking acquisition on its own thread, whose outcome the test reads.
struct Pending {
  std::thread thread;
  std::atomic<bool> done{false};
  Result<SlotRelease> result = Fail(Error::New("not run"));

  template <typename F>
  void Start(F acquire) {
    thread = std::thread([this, acquire] {
      result = acquire();
      // Set after result is stored, so a reader that sees true also sees the outcome.
      done = true;
    });
  }
  ~Pending() {
    // Destroying a joinable std::thread ends the process. The join blocks until the acquisition
    // returns, so a test must let it finish.
    if (thread.joinable()) thread.join();
  }
};

TEST(HTTPDownloadResourcesTest, FileSlotsQueueInOrderAndRefuseWhenFull) {
  HTTPDownloadResources res{SystemClockInstance()};
  auto a = res.AcquireFile(Background());
  auto b = res.AcquireFile(Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(res.ActiveFiles(), 2);

  Pending third;
  third.Start([&] { return res.AcquireFile(Background()); });
  // Without this wait the release below could come first, and the third caller would never have
  // queued.
  ASSERT_TRUE(eventually([&] { return res.WaitingFiles() == 1; }));
  EXPECT_FALSE(third.done.load());

  (*a)();
  (*a)();  // a second call releases nothing more
  third.thread.join();
  ASSERT_TRUE(third.result);
  // Still 2: the slot went from the first holder to the third without becoming free.
  EXPECT_EQ(res.ActiveFiles(), 2);
  EXPECT_EQ(res.WaitingFiles(), 0u);

  // 32 waiting: the next is refused at once.
  auto [ctx, cancel] = WithCancel(Background());
  // Held by pointer because a Pending can't be moved when the vector grows.
  std::vector<std::unique_ptr<Pending>> queued;
  for (size_t i = 0; i < kHTTPDownloadFileQueue; ++i) {
    queued.push_back(std::make_unique<Pending>());
    queued.back()->Start([&, c = ctx] { return res.AcquireFile(c); });
  }
  ASSERT_TRUE(eventually([&] { return res.WaitingFiles() == kHTTPDownloadFileQueue; }));
  // Uses a context that never ends, so only the full queue can make this return.
  auto busy = res.AcquireFile(Background());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "http game download queue is full");
  cancel();
  for (auto& p : queued) {
    p->thread.join();
    ASSERT_FALSE(p->result);
    EXPECT_TRUE(Is(p->result.error(), ErrCanceled));
  }
  // Cancelled waiters have left the queue and took no slot; the two held are b and third.
  EXPECT_EQ(res.WaitingFiles(), 0u);
  EXPECT_EQ(res.ActiveFiles(), 2);
  (*b)();
  (*third.result)();
  EXPECT_EQ(res.ActiveFiles(), 0);
}

TEST(HTTPDownloadResourcesTest, CancelledWaiterPassesAGrantOn) {
  // Repeat the race of a grant against a cancellation: whichever wins, no
  // slot may be lost or doubled.
  HTTPDownloadResources res{SystemClockInstance()};
  // The outcome depends on thread timing, so many rounds give the different orders a chance to
  // occur.
  for (int round = 0; round < 50; ++round) {
    auto a = res.AcquireFile(Background());
    auto b = res.AcquireFile(Background());
    ASSERT_TRUE(a && b);
    auto [ctx, cancel] = WithCancel(Background());
    Pending racer, next;
    racer.Start([&, c = ctx] { return res.AcquireFile(c); });
    // Racer must be queued before next starts, so that the freed slot is offered to racer first.
    ASSERT_TRUE(eventually([&] { return res.WaitingFiles() == 1; }));
    next.Start([&] { return res.AcquireFile(Background()); });
    ASSERT_TRUE(eventually([&] { return res.WaitingFiles() == 2; }));
    // Three outcomes are possible: racer leaves the queue before the grant, racer gets the slot
    // and returns it below, or racer is granted but sees the cancellation and AcquireFile passes
    // the slot on. In each, next must end up with it.
    std::thread t([&] { (*a)(); });
    cancel();
    t.join();
    racer.thread.join();
    if (racer.result) {
      // It won the slot before seeing the cancellation; give it back.
      (*racer.result)();
    } else {
      EXPECT_TRUE(Is(racer.result.error(), ErrCanceled));
    }
    next.thread.join();
    ASSERT_TRUE(next.result);
    // Exactly b and next hold slots; 1 would mean a lost slot, 3 a doubled one.
    EXPECT_EQ(res.ActiveFiles(), 2);
    (*b)();
    (*next.result)();
    // An assertion, so a leaked slot stops the test here instead of blocking the next round's
    // acquisitions.
    ASSERT_EQ(res.ActiveFiles(), 0);
  }
}

TEST(HTTPDownloadResourcesTest, OriginSlotsAndCoolDown) {
  ManualClock clock;
  HTTPDownloadResources res(clock);
  const std::string key = "https://cdn.example.com:443";
  std::vector<SlotRelease> held;
  for (int i = 0; i < kHTTPDownloadOriginSlots; ++i) held.push_back(*res.AcquireOrigin(Background(), key));
  EXPECT_EQ(res.ActiveRequests(key), 8);

  Pending ninth;
  ninth.Start([&] { return res.AcquireOrigin(Background(), key); });
  ASSERT_TRUE(eventually([&] { return res.WaitingRequests(key) == 1; }));
  // Another origin is not affected.
  auto other = res.AcquireOrigin(Background(), "https://mirror.example.com:443");
  ASSERT_TRUE(other);
  (*other)();
  // Releasing the last slot of an origin with no waiters erases its entry.
  EXPECT_FALSE(res.HasOrigin("https://mirror.example.com:443"));

  held[0]();
  ninth.thread.join();
  ASSERT_TRUE(ninth.result);
  EXPECT_EQ(res.ActiveRequests(key), 8);

  // A cool-down holds every new grant, even with free slots; a shorter one
  // does not shorten it.
  for (auto& r : held) r();
  (*ninth.result)();
  EXPECT_FALSE(res.HasOrigin(key));
  res.CoolOrigin(key, clock.Now() + 10s);
  // The end stays at 10 s, since the earlier time is ignored.
  res.CoolOrigin(key, clock.Now() + 2s);
  std::vector<int> order;
  sync::Mutex order_mu;
  Pending first, second;
  first.Start([&] {
    auto r = res.AcquireOrigin(Background(), key);
    sync::MutexLock lock(order_mu);
    order.push_back(1);
    return r;
  });
  // Fixes the queue order: the second request starts only once the first is waiting.
  ASSERT_TRUE(eventually([&] { return res.WaitingRequests(key) == 1; }));
  second.Start([&] {
    auto r = res.AcquireOrigin(Background(), key);
    sync::MutexLock lock(order_mu);
    order.push_back(2);
    return r;
  });
  ASSERT_TRUE(eventually([&] { return res.WaitingRequests(key) == 2; }));
  // Now 5 s in: past the shorter cool-down but not the longer one, so both still wait.
  clock.Advance(5s);
  EXPECT_EQ(res.WaitingRequests(key), 2u);
  // Reaches exactly 10 s. The end is no longer later than now, so one dispatch grants both.
  clock.Advance(5s);
  first.thread.join();
  second.thread.join();
  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(res.ActiveRequests(key), 2);
  (*first.result)();
  (*second.result)();
  EXPECT_FALSE(res.HasOrigin(key));
}

TEST(HTTPDownloadResourcesTest, CancelledOriginWaiterLeavesTheQueue) {
  HTTPDownloadResources res{SystemClockInstance()};
  const std::string key = "https://cdn.example.com:443";
  std::vector<SlotRelease> held;
  for (int i = 0; i < kHTTPDownloadOriginSlots; ++i) held.push_back(*res.AcquireOrigin(Background(), key));
  auto [ctx, cancel] = WithCancel(Background());
  Pending waiter;
  waiter.Start([&, c = ctx] { return res.AcquireOrigin(c, key); });
  ASSERT_TRUE(eventually([&] { return res.WaitingRequests(key) == 1; }));
  cancel();
  waiter.thread.join();
  ASSERT_FALSE(waiter.result);
  EXPECT_TRUE(Is(waiter.result.error(), ErrCanceled));
  EXPECT_EQ(res.WaitingRequests(key), 0u);
  // A waiter left in the queue would be granted one of these slots, and the origin would remain.
  for (auto& r : held) r();
  EXPECT_FALSE(res.HasOrigin(key));
}

TEST(WaitHTTPDownloadTest, EndsWithTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error why = Error::New("stopped");
  std::thread t([&, c = ctx] {
    Error err = WaitHTTPDownload(c, 1h, clock);
    EXPECT_TRUE(Is(err, why));
  });
  // Waits until the thread has set its timer, so the cancellation reaches a wait already under
  // way.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  cancel(why);
  t.join();
  // Must return without sleeping: nobody advances the clock here, so a real wait would hang.
  EXPECT_TRUE(Is(WaitHTTPDownload(ctx, 1s, clock), why));

  std::thread u([&] { EXPECT_FALSE(WaitHTTPDownload(Background(), 2s, clock)); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(2s);
  u.join();
}

}  // namespace
}  // namespace qb::gamehost::download
