// Locks the compiler checks. Clang's thread-safety analysis (-Wthread-safety,
// an error in every build) proves, function by function, that a member
// marked GUARDED_BY(mu) is read and written only with mu held, that a
// function marked REQUIRES(mu) is called only with it held and one marked
// EXCLUDES(mu) only without it. The standard library's mutexes carry no
// such marks, so every mutex-guarded member of the tree is guarded by one of
// these wrappers; they add nothing at run time.
//
//   mutable sync::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_) { ++count_; }
//   void Bump() EXCLUDES(mu_) { sync::MutexLock lock(mu_); bumpLocked(); }
//
// A wait on a condition variable holds a UniqueLock, which may be let go
// and taken again; a predicate that reads guarded members says so:
//
//   sync::UniqueLock lock(mu_);
//   cv_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// Where the analysis cannot follow (a lock taken by one function and
// released by another through a callback), AssertHeld states the fact
// instead of switching the analysis off. The test configuration
// (QB_CHECKED_LOCKS) also checks it at run time: each mutex knows the thread
// that holds it, and an AssertHeld on a thread that does not hold it ends
// the program with a message, so a statement the analysis takes on trust is
// proven by every test that passes through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#if defined(QB_CHECKED_LOCKS)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QB_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QB_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qb::sync {

class UniqueLock;

namespace detail {

// Which thread holds a mutex exclusively, kept by the test configuration
// (QB_CHECKED_LOCKS) for AssertHeld; nothing otherwise. Only the holder
// writes it (taking the mutex, and clearing it before letting go), so the
// holder reads its own id back and any other thread reads another.
class lockOwner {
 public:
#if defined(QB_CHECKED_LOCKS)
  void Held() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void Released() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  bool Mine() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  void Check(bool held) const {
    if (held) return;
    std::fputs("sync: AssertHeld on a thread that does not hold the mutex\n", stderr);
    std::abort();
  }

 private:
  std::atomic<std::thread::id> owner_{};
#else
  void Held() {}
  void Released() {}
  bool Mine() const { return true; }
  void Check(bool) const {}
#endif
};

// How many threads hold a shared mutex shared, for AssertReaderHeld.
class readerCount {
 public:
#if defined(QB_CHECKED_LOCKS)
  void Add() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Remove() { n_.fetch_sub(1, std::memory_order_relaxed); }
  bool Any() const { return n_.load(std::memory_order_relaxed) > 0; }

 private:
  std::atomic<int> n_{0};
#else
  void Add() {}
  void Remove() {}
  bool Any() const { return true; }
#endif
};

// A wait's predicate, run with the waiter as the mutex's owner: the owner is
// cleared again when the wait goes back to sleep. The predicate needs the
// waiter's mutex, which is held here, but the analysis cannot name it inside
// a generic wait (it never looked into the standard library's own).
template <class Predicate>
bool RunHeld(lockOwner& owner, Predicate& ready) NO_THREAD_SAFETY_ANALYSIS {
  owner.Held();
  const bool done = ready();
  if (!done) owner.Released();
  return done;
}

}  // namespace detail

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    owner_.Held();
  }
  void Unlock() RELEASE() {
    owner_.Released();
    mu_.unlock();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.Held();
    return true;
  }
  // Tells the analysis the caller holds the mutex: for a function the
  // analysis cannot see is called under it (checked at run time in the
  // test configuration).
  void AssertHeld() const ASSERT_CAPABILITY(this) { owner_.Check(owner_.Mine()); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
  [[no_unique_address]] detail::lockOwner owner_;
};

// std::shared_mutex as a capability: held exclusively to write, shared to read.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    owner_.Held();
  }
  void Unlock() RELEASE() {
    owner_.Released();
    mu_.unlock();
  }
  void LockShared() ACQUIRE_SHARED() {
    mu_.lock_shared();
    readers_.Add();
  }
  void UnlockShared() RELEASE_SHARED() {
    readers_.Remove();
    mu_.unlock_shared();
  }
  // Held exclusively by the caller (checked in the test configuration).
  void AssertHeld() const ASSERT_CAPABILITY(this) { owner_.Check(owner_.Mine()); }
  // Held by the caller, at least shared: the test configuration checks that
  // the caller holds it exclusively or someone holds it shared (which of the
  // readers is not kept).
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) { owner_.Check(owner_.Mine() || readers_.Any()); }

 private:
  std::shared_mutex mu_;
  [[no_unique_address]] detail::lockOwner owner_;
  [[no_unique_address]] detail::readerCount readers_;
};

// Holds a mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a shared mutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a shared mutex shared for its scope (std::shared_lock).
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a mutex for its scope, but may let it go and take it again before
// (std::unique_lock); a condition variable's wait lets it go while it waits.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mu_) { mu_.owner_.Held(); }
  // Made without taking the mutex (std::defer_lock), for a TryLock that
  // gives up at once when someone holds it:
  //
  //   sync::UniqueLock lock(mu_, std::defer_lock);
  //   if (!lock.TryLock()) return ErrBusy;
  UniqueLock(Mutex& mu, std::defer_lock_t) EXCLUDES(mu) : mu_(mu), lock_(mu.mu_, std::defer_lock) {}
  ~UniqueLock() RELEASE() {
    if (lock_.owns_lock()) mu_.owner_.Released();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() {
    lock_.lock();
    mu_.owner_.Held();
  }
  void Unlock() RELEASE() {
    mu_.owner_.Released();
    lock_.unlock();
  }
  // Takes the mutex if no one holds it; true when it did.
  bool TryLock() TRY_ACQUIRE(true) {
    if (!lock_.try_lock()) return false;
    mu_.owner_.Held();
    return true;
  }
  // The mutex it was made with.
  Mutex& mutex() const { return mu_; }
  bool OwnsLock() const { return lock_.owns_lock(); }

 private:
  friend class CondVar;
  friend class StoppableCondVar;
  // A wait lets the mutex go and takes it again inside the standard
  // library: the owner is cleared before each sleep and set on each waking,
  // and a predicate runs with the waiter as the owner.
  void sleeping() { mu_.owner_.Released(); }
  void woken() { mu_.owner_.Held(); }
  template <class Predicate>
  auto owned(Predicate ready) {
    return [this, ready = std::move(ready)]() mutable { return detail::RunHeld(mu_.owner_, ready); };
  }
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a UniqueLock. The lock is held again when
// each wait returns; a predicate runs with it held.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(UniqueLock& lock) {
    lock.sleeping();
    cv_.wait(lock.lock_);
    lock.woken();
  }
  template <class Predicate>
  void Wait(UniqueLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, lock.owned(std::move(ready)));
    lock.woken();
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d) {
    lock.sleeping();
    const std::cv_status got = cv_.wait_for(lock.lock_, d);
    lock.woken();
    return got;
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d, Predicate ready) {
    const bool got = cv_.wait_for(lock.lock_, d, lock.owned(std::move(ready)));
    lock.woken();
    return got;
  }
  template <class Clock, class Dur>
  std::cv_status WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Dur>& t) {
    lock.sleeping();
    const std::cv_status got = cv_.wait_until(lock.lock_, t);
    lock.woken();
    return got;
  }
  template <class Clock, class Dur, class Predicate>
  bool WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Dur>& t, Predicate ready) {
    const bool got = cv_.wait_until(lock.lock_, t, lock.owned(std::move(ready)));
    lock.woken();
    return got;
  }

 private:
  std::condition_variable cv_;
};

// A condition variable over a UniqueLock whose waits a std::stop_token also
// ends (std::condition_variable_any): a stop request wakes the waiter, with
// no notify of its own. Each wait returns the predicate's last answer, so
// false after a stop that came before it held.
class StoppableCondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  template <class Predicate>
  bool Wait(UniqueLock& lock, std::stop_token stop, Predicate ready) {
    const bool got = cv_.wait(lock.lock_, std::move(stop), lock.owned(std::move(ready)));
    lock.woken();
    return got;
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(UniqueLock& lock, std::stop_token stop, const std::chrono::duration<Rep, Period>& d,
               Predicate ready) {
    const bool got = cv_.wait_for(lock.lock_, std::move(stop), d, lock.owned(std::move(ready)));
    lock.woken();
    return got;
  }
  template <class Clock, class Dur, class Predicate>
  bool WaitUntil(UniqueLock& lock, std::stop_token stop, const std::chrono::time_point<Clock, Dur>& t,
                 Predicate ready) {
    const bool got = cv_.wait_until(lock.lock_, std::move(stop), t, lock.owned(std::move(ready)));
    lock.woken();
    return got;
  }

 private:
  std::condition_variable_any cv_;
};

// A value that another object's mutex guards: an entry of a table, a field
// of a part, that its owner's mutex guards but that cannot name that mutex
// in a GUARDED_BY. The only ways in name the mutex, so the analysis requires
// it held wherever the value is read or written:
//
//   struct job {
//     sync::Guarded<bool> committed;  // the manager's mu_
//   };
//   job.committed.Of(mu_) = true;     // REQUIRES(mu_)
//   bool c = job.committed.Read(mu_); // REQUIRES_SHARED(mu_)
//
// In the test configuration both also check when they run that the calling thread holds
// the mutex named and, for a value made with its owner's mutex
// (Guarded(owner, value)), that the mutex named is that one.
template <typename T, typename M = Mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  explicit Guarded(const M& owner, T value = T()) : value_(std::move(value)) { bind(owner); }

  T& Of(const M& mu) REQUIRES(mu) {
    check(mu);
    mu.AssertHeld();
    return value_;
  }
  const T& Read(const M& mu) const REQUIRES_SHARED(mu) {
    check(mu);
    if constexpr (requires { mu.AssertReaderHeld(); }) {
      mu.AssertReaderHeld();
    } else {
      mu.AssertHeld();
    }
    return value_;
  }

 private:
#if defined(QB_CHECKED_LOCKS)
  void bind(const M& owner) { owner_ = &owner; }
  void check(const M& mu) const {
    if (owner_ != nullptr && owner_ != &mu) {
      std::fputs("sync: Guarded: the value is reached through a mutex other than its owner's\n", stderr);
      std::abort();
    }
  }
  const M* owner_ = nullptr;
#else
  void bind(const M&) {}
  void check(const M&) const {}
#endif
  T value_{};
};

}  // namespace qb::sync
