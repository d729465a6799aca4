// FillOnce: a place one owner fills while others read it. It is filled at
// most once (a second fill is refused with the refusal it was made with),
// read as a copy under its lock, and released by its owner, after which it
// reads as released, not as never filled, so a reader can tell "not yet"
// from "gone" and say which. A place made with Again::AfterRelease may be
// filled again once released (by the next owner); one made with
// Again::Never stays released.
//
//   FillOnce<Tools*> tools(Error::New("the tools are already given"));
//   QB_CHECK(tools.Fill(&mine));
//   auto [state, got] = tools.Read();   // Filled, &mine
//   tools.Release();                    // Released, nullptr
#pragma once

#include <mutex>
#include <utility>

#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::sync {

template <class T>
class FillOnce {
 public:
  enum class State { Open, Filled, Released };
  enum class Again { Never, AfterRelease };

  explicit FillOnce(Error refusal, Again again = Again::Never) : refusal_(std::move(refusal)), again_(again) {}
  FillOnce(const FillOnce&) = delete;
  FillOnce& operator=(const FillOnce&) = delete;

  // The refusal while filled, or once released unless Again::AfterRelease.
  Error Fill(T value) {
    sync::MutexLock lock(mu_);
    if (state_ == State::Filled || (state_ == State::Released && again_ == Again::Never)) return refusal_;
    value_ = std::move(value);
    state_ = State::Filled;
    return {};
  }

  // The state and a copy of the value (T{} while open, what the release
  // left once released).
  std::pair<State, T> Read() const {
    sync::MutexLock lock(mu_);
    return {state_, value_};
  }

  // Releases a filled place whose value owned accepts; it then reads as
  // released with what leave made of the value. The value given up is
  // destroyed after the lock is let go, since what it holds may take locks
  // of its own. False when the place is not filled or owned refused.
  template <class Owned, class Leave>
  bool Release(Owned owned, Leave leave) {
    T gone;
    sync::MutexLock lock(mu_);
    if (state_ != State::Filled || !owned(static_cast<const T&>(value_))) return false;
    T left = leave(static_cast<const T&>(value_));
    gone = std::exchange(value_, std::move(left));
    state_ = State::Released;
    return true;
  }
  // Releases a filled place, leaving nothing of its value.
  bool Release() {
    return Release([](const T&) { return true; }, [](const T&) { return T{}; });
  }

 private:
  const Error refusal_;
  const Again again_;
  mutable sync::Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::Open;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace qb::sync
