// A lock whose holder may release it from any thread. A mutex must be
// unlocked by the thread that locked it; a lock that travels with a handed-out
// object (a workspace, a host's turn) and ends wherever that object is closed
// needs this instead: a "held" flag under a mutex and a condition variable.
//
// It serializes work outside the process's memory (runs of a tool in one
// workspace, one host's commands) and guards no member, and its holding
// moves between functions and threads with Held, so it is no capability of
// the lock analysis; its own flag is guarded by its mutex like any other.
//
//   HandOverLock lock;
//   auto held = QB_TRY(lock.Lock(ctx));     // waits until free or ctx ends
//   hand(std::move(held));                  // released by whoever drops it
#pragma once

#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/context/wait.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb {

class HandOverLock {
 public:
  // The lock's one holding: move-only, released when destroyed or by
  // Release, on whatever thread that happens.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        Release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    bool owns_lock() const { return lock_ != nullptr; }
    void Release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
    }

   private:
    friend class HandOverLock;
    explicit Held(HandOverLock* lock) : lock_(lock) {}
    HandOverLock* lock_ = nullptr;
  };

  HandOverLock() = default;
  HandOverLock(const HandOverLock&) = delete;
  HandOverLock& operator=(const HandOverLock&) = delete;

  // Waits until the lock is free.
  Held Lock() {
    sync::UniqueLock guard(mu_);
    cv_.Wait(guard, [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
    return Held(this);
  }
  // Waits until the lock is free or ctx ends (the context's error then).
  Result<Held> Lock(const Context& ctx) {
    sync::UniqueLock guard(mu_);
    if (Error err = WaitUntil(ctx, guard, cv_, [&]() REQUIRES(mu_) { return !held_; })) return Fail(err);
    held_ = true;
    return Held(this);
  }
  // Never waits: nothing when the lock is held.
  std::optional<Held> TryLock() {
    sync::MutexLock guard(mu_);
    if (held_) return std::nullopt;
    held_ = true;
    return Held(this);
  }

 private:
  void release() {
    sync::MutexLock guard(mu_);
    held_ = false;
    // Every waiter: one whose context ended leaves without taking the lock,
    // and must not swallow the wake another one needs.
    cv_.NotifyAll();
  }

  sync::Mutex mu_;
  sync::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace qb
