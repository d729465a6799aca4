#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/sync/fill_once.h"
#include "base/sync/mutex.h"
#include "base/sync/once.h"
#include "base/sync/task_runner.h"
#include "base/sync/thread_group.h"
#include "base/sync/wait_group.h"
#include "base/sync/worker_pool.h"

namespace qb::sync {
namespace {

TEST(WaitGroupTest, WaitReturnsAfterEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  wg.Wait();  // zero: returns at once
}

TEST(OnceTest, RunsExactlyOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 8; ++i) group.Go([&] { once.Do([&] { ++runs; }); });
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
}

TEST(ThreadGroupTest, DestructorStopsAndJoinsEveryThread) {
  std::atomic<int> exited{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Go([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
        ++exited;
      });
    }
  }
  EXPECT_EQ(exited.load(), 3);
}

TEST(ThreadGroupTest, JoinWaitsForThreadsStartedByThreadsOfTheGroup) {
  ThreadGroup group;
  std::atomic<int> ran{0};
  group.Go([&] {
    ++ran;
    group.Go([&] { ++ran; });
  });
  group.Join();
  EXPECT_EQ(ran.load(), 2);
  group.Go([&] { ++ran; });  // usable again after Join
  group.Join();
  EXPECT_EQ(ran.load(), 3);
}

TEST(FillOnceTest, FilledOnceReleasedByItsOwnerAndFilledAgainOnlyWhereAllowed) {
  using Place = FillOnce<std::pair<int, int>>;  // owner, value
  const Error refusal = Error::New("already given");
  struct row {
    const char* name;
    Place::Again again;
    bool refilled;
  };
  for (const row& r : {row{"never", Place::Again::Never, false}, row{"after release", Place::Again::AfterRelease, true}}) {
    Place place(refusal, r.again);
    EXPECT_EQ(place.Read().first, Place::State::Open) << r.name;
    EXPECT_FALSE(place.Release()) << r.name << ": an open place has nothing to release";
    ASSERT_FALSE(place.Fill({1, 10})) << r.name;
    EXPECT_EQ(place.Fill({2, 20}), refusal) << r.name << ": filled once";
    EXPECT_EQ(place.Read(), std::make_pair(Place::State::Filled, std::make_pair(1, 10))) << r.name;
    auto ownedBy = [](int owner) { return [owner](const std::pair<int, int>& v) { return v.first == owner; }; };
    auto keepValue = [](const std::pair<int, int>& v) { return std::make_pair(0, v.second); };
    EXPECT_FALSE(place.Release(ownedBy(2), keepValue)) << r.name << ": only its owner releases it";
    EXPECT_EQ(place.Read().first, Place::State::Filled) << r.name;
    EXPECT_TRUE(place.Release(ownedBy(1), keepValue)) << r.name;
    EXPECT_EQ(place.Read(), std::make_pair(Place::State::Released, std::make_pair(0, 10)))
        << r.name << ": released, with what the release left";
    EXPECT_EQ(!place.Fill({2, 20}), r.refilled) << r.name;
    EXPECT_EQ(place.Read().first, r.refilled ? Place::State::Filled : Place::State::Released) << r.name;
  }
}

// A queue whose every member is guarded: the analysis checks each access
// below at compile time, the test that the locks exclude and wake.
class guardedQueue {
 public:
  void Push(int v) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(v);
    }
    ready_.NotifyOne();
  }
  int Pop() EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    ready_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty(); });
    return popLocked();
  }
  bool TryPop(int& v) EXCLUDES(mu_) {
    if (!mu_.TryLock()) return false;
    bool got = !items_.empty();
    if (got) v = popLocked();
    mu_.Unlock();
    return got;
  }

 private:
  int popLocked() REQUIRES(mu_) {
    int v = items_.front();
    items_.pop_front();
    return v;
  }
  Mutex mu_;
  CondVar ready_;
  std::deque<int> items_ GUARDED_BY(mu_);
};

// Values pushed by several threads are each popped once by a waiting
// consumer; a unique lock let go lets another thread in, and a shared mutex
// admits readers together while a writer excludes them.
TEST(MutexTest, LocksExcludeWaitAndShare) {
  guardedQueue queue;
  constexpr int kPerThread = 500;
  long sum = 0;
  std::thread consumer([&] {
    for (int i = 0; i < 4 * kPerThread; ++i) sum += queue.Pop();
  });
  {
    ThreadGroup producers;
    for (int t = 0; t < 4; ++t)
      producers.Go([&queue, t] {
        for (int i = 1; i <= kPerThread; ++i) queue.Push(t * kPerThread + i);
      });
  }
  consumer.join();
  const long n = 4 * kPerThread;
  EXPECT_EQ(sum, n * (n + 1) / 2);
  int v = 0;
  EXPECT_FALSE(queue.TryPop(v)) << "every value was popped once";
  queue.Push(7);
  ASSERT_TRUE(queue.TryPop(v));
  EXPECT_EQ(v, 7);

  struct {
    Mutex mu;
    int count GUARDED_BY(mu) = 0;
    SharedMutex shared;
    int value GUARDED_BY(shared) = 0;
  } g;
  {
    UniqueLock lock(g.mu);
    g.count = 1;
    lock.Unlock();
    std::thread other([&] {
      MutexLock inner(g.mu);
      ++g.count;
    });
    other.join();
    lock.Lock();
    EXPECT_EQ(g.count, 2);
  }
  {
    // A unique lock made without its mutex takes it only when it is free,
    // and lets it go at the end of its scope.
    MutexLock holder(g.mu);
    std::thread other([&] {
      UniqueLock attempt(g.mu, std::defer_lock);
      EXPECT_FALSE(attempt.TryLock()) << "the test holds it";
    });
    other.join();
  }
  {
    UniqueLock attempt(g.mu, std::defer_lock);
    if (attempt.TryLock()) g.count = 4;
  }
  {
    MutexLock again(g.mu);
    EXPECT_EQ(g.count, 4) << "taken while free";
  }
  {
    ReaderLock first(g.shared);
    std::thread reader([&] {
      ReaderLock second(g.shared);  // taken while the first reader holds it
      EXPECT_EQ(g.value, 0);
    });
    reader.join();
  }
  {
    WriterLock writer(g.shared);
    g.value = 3;
  }
  ReaderLock after(g.shared);
  EXPECT_EQ(g.value, 3);
}

// A stop request ends a wait of the stoppable condition variable that no
// notify would end, with the predicate's false; a notify after the
// predicate turned true ends a wait no stop will end, with its true.
#if defined(QB_CHECKED_LOCKS)
// The test configuration checks AssertHeld: it passes on the holder, after
// each kind of wait gives the lock back (a timed-out one included) and in a
// predicate, and ends the program anywhere the mutex is not the caller's.
TEST(MutexTest, AssertHeldIsCheckedWhereTheLockIsTakenOnTrust) {
  // The program runs threads of its own (the test time limit's).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    mu.AssertHeld();
  }
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(cv.WaitFor(lock, std::chrono::milliseconds(1), [&]() REQUIRES(mu) {
      mu.AssertHeld();
      return false;
    }));
    mu.AssertHeld();
    EXPECT_EQ(cv.WaitFor(lock, std::chrono::milliseconds(1)), std::cv_status::timeout);
    mu.AssertHeld();
    lock.Unlock();
    ASSERT_TRUE(lock.TryLock());
    mu.AssertHeld();
  }
  EXPECT_DEATH(mu.AssertHeld(), "AssertHeld on a thread that does not hold the mutex");
  // Held by another thread is not held by this one.
  UniqueLock other(mu);
  EXPECT_DEATH(std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { mu.AssertHeld(); }).join(),
               "does not hold the mutex");
  other.Unlock();

  SharedMutex shared;
  EXPECT_DEATH(shared.AssertReaderHeld(), "does not hold the mutex");
  {
    ReaderLock reading(shared);
    shared.AssertReaderHeld();
    EXPECT_DEATH(shared.AssertHeld(), "does not hold the mutex");
  }
  WriterLock writing(shared);
  shared.AssertHeld();
  shared.AssertReaderHeld();
}
#endif

TEST(MutexTest, StoppableWaitEndsAtTheStopOrAtTheNotify) {
  struct {
    Mutex mu;
    StoppableCondVar cv;
    bool ready GUARDED_BY(mu) = false;
  } g;
  std::stop_source stop;
  bool stopped = false;
  std::thread waiter([&] {
    UniqueLock lock(g.mu);
    // An hour: within a test's time only the stop ends it.
    stopped = !g.cv.WaitFor(lock, stop.get_token(), std::chrono::hours(1), [&]() REQUIRES(g.mu) { return g.ready; });
  });
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(stopped);

  std::stop_source never;
  bool notified = false;
  std::thread second([&] {
    UniqueLock lock(g.mu);
    notified = g.cv.Wait(lock, never.get_token(), [&]() REQUIRES(g.mu) { return g.ready; });
  });
  {
    MutexLock lock(g.mu);
    g.ready = true;
  }
  g.cv.NotifyAll();
  second.join();
  EXPECT_TRUE(notified);
}

// A Guarded value is reached only through the mutex it names: its owner's
// when it was made with one; in the test configuration through another, or
// without the named one held, the program ends with a message.
TEST(GuardedTest, ReachedOnlyThroughTheMutexItNames) {
  Mutex owner, other;
  Guarded<int> bound(owner, 1);
  Guarded<int> unbound;
  {
    MutexLock lock(owner);
    EXPECT_EQ(++bound.Of(owner), 2);
    EXPECT_EQ(bound.Read(owner), 2);
  }
  {
    MutexLock lock(other);
    unbound.Of(other) = 3;
    EXPECT_EQ(unbound.Read(other), 3);
#if defined(QB_CHECKED_LOCKS)
    EXPECT_DEATH(bound.Of(other), "other than its owner's");
#endif
  }
#if defined(QB_CHECKED_LOCKS)
  EXPECT_DEATH([&]() NO_THREAD_SAFETY_ANALYSIS { return unbound.Read(other); }(), "does not hold the mutex");
#endif
}

}  // namespace
}  // namespace qb::sync

// One thread runs the posted functions in order; Close runs what is queued,
// then refuses; two threads let one function wait for another.
TEST(TaskRunnerTest, RunsInOrderDrainsOnCloseAndRefusesAfter) {
  std::vector<int> order;
  {
    qb::sync::TaskRunner one(1);
    std::atomic<bool> gate{false};
    ASSERT_TRUE(one.Post([&] { gate.wait(false); }));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(one.Post([&order, i] { order.push_back(i); }));
    gate = true;
    gate.notify_all();
    one.Close();
    EXPECT_FALSE(one.Post([&] { order.push_back(-1); }));
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  qb::sync::TaskRunner two(2);
  std::atomic<bool> second{false};
  std::atomic<bool> firstSawSecond{false};
  ASSERT_TRUE(two.Post([&] {
    second.wait(false);
    firstSawSecond = true;
  }));
  ASSERT_TRUE(two.Post([&] {
    second = true;
    second.notify_all();
  }));
  two.Close();
  EXPECT_TRUE(firstSawSecond);
}

TEST(WorkerPoolTest, RunsEveryIterationOnceAcrossLoops) {
  qb::sync::WorkerPool pool(3);
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    for (int round = 0; round < 20; ++round) {
      pool.ParallelFor(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 20) << "n " << n << " i " << i;
  }
}

TEST(WorkerPoolTest, SmallLoopsStayOnTheCallingThread) {
  qb::sync::WorkerPool pool(3);
  const auto caller = std::this_thread::get_id();
  // Below two grains no worker is worth waking; above, every iteration
  // still runs once.
  for (std::size_t n : {1u, 8u, 15u, 16u, 100u}) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> elsewhere{false};
    pool.ParallelFor(
        n,
        [&](std::size_t i) {
          hits[i].fetch_add(1);
          if (std::this_thread::get_id() != caller) elsewhere = true;
        },
        8);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n " << n << " i " << i;
    if (n < 16) EXPECT_FALSE(elsewhere) << "n " << n;
  }
}
