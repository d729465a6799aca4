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
// instead of switching the analysis off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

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

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex (checked by nothing at
  // run time): for a function the analysis cannot see is called under it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// std::shared_mutex as a capability: held exclusively to write, shared to read.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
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
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mu_) {}
  // Made without taking the mutex (std::defer_lock), for a TryLock that
  // gives up at once when someone holds it:
  //
  //   sync::UniqueLock lock(mu_, std::defer_lock);
  //   if (!lock.TryLock()) return ErrBusy;
  UniqueLock(Mutex& mu, std::defer_lock_t) EXCLUDES(mu) : mu_(mu), lock_(mu.mu_, std::defer_lock) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }
  // Takes the mutex if no one holds it; true when it did.
  bool TryLock() TRY_ACQUIRE(true) { return lock_.try_lock(); }
  // The mutex it was made with.
  Mutex& mutex() const { return mu_; }
  bool OwnsLock() const { return lock_.owns_lock(); }

 private:
  friend class CondVar;
  friend class StoppableCondVar;
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a UniqueLock. The lock is held again when
// each wait returns; a predicate runs with it held.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void Wait(UniqueLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(UniqueLock& lock, const std::chrono::duration<Rep, Period>& d, Predicate ready) {
    return cv_.wait_for(lock.lock_, d, std::move(ready));
  }
  template <class Clock, class Dur>
  std::cv_status WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Dur>& t) {
    return cv_.wait_until(lock.lock_, t);
  }
  template <class Clock, class Dur, class Predicate>
  bool WaitUntil(UniqueLock& lock, const std::chrono::time_point<Clock, Dur>& t, Predicate ready) {
    return cv_.wait_until(lock.lock_, t, std::move(ready));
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
    return cv_.wait(lock.lock_, std::move(stop), std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(UniqueLock& lock, std::stop_token stop, const std::chrono::duration<Rep, Period>& d,
               Predicate ready) {
    return cv_.wait_for(lock.lock_, std::move(stop), d, std::move(ready));
  }
  template <class Clock, class Dur, class Predicate>
  bool WaitUntil(UniqueLock& lock, std::stop_token stop, const std::chrono::time_point<Clock, Dur>& t,
                 Predicate ready) {
    return cv_.wait_until(lock.lock_, std::move(stop), t, std::move(ready));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace qb::sync
