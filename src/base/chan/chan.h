// Channels between threads and a select over several of them.
//
//   chan::Channel<Event> events(16);      // buffered; Channel<T>() is a hand-off
//   events.Send(ev);                      // blocks while full; false once closed
//   std::optional<Event> ev = events.Recv();  // nullopt once closed and drained
//
//   for (bool running = true; running;) {
//     chan::Select(
//         chan::RecvCase(events, [&](std::optional<Event> ev) { ... }),
//         chan::SendCase(out, reply, [&](bool sent) { ... }).When(have_reply),
//         DoneCase(ctx, [&] { running = false; }),          // context.h
//         TimerCase(retry, [&](Time) { ... }));             // time/clock.h
//   }
//
// A Channel is a handle: copies share one channel (so its operations are
// const), and it can be captured by value and handed between threads.
// Sending to a closed channel does not deliver and reports false (the value
// is dropped); only the owner that sends should close.
//
// Select blocks until one case can proceed, performs exactly that one
// operation and runs its handler (after every lock is released). When several
// cases are ready at once it picks one uniformly at random, so no ready source
// starves the others (put a check of the urgent source first in the loop when
// one must win). A Default case makes it non-blocking. A disabled case
// (`.When(false)`) or a case on a nil channel is never ready; a Select with no
// enabled case and no Default waits forever. Cases are built per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::chan {

enum class ChanStatus {
  kOk,
  kWouldBlock,  // a non-blocking operation found nothing to do
  kClosed,
};

namespace detail {

// One blocked Select. Counterparts claim it (first claim wins) and complete
// the operation of the claimed case on its behalf before waking it.
class Waiter {
 public:
  // First claim wins; later claims (from other channels) fail.
  bool Claim(int index) {
    int expected = -1;
    return claimed_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  void Wake();
  int Park();  // returns the claimed case index

 private:
  std::atomic<int> claimed_{-1};
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

// The part of a channel Select needs without knowing its element type: the
// lock, the closed flag and the queues of blocked Selects. A waiter's slot is
// kept untyped so that the queues, and the code walking them, exist once for
// every element type rather than once for each.
struct ChanCore {
  struct RecvWaiter {
    Waiter* w;
    int index;
    void* slot;  // the receiver's std::optional<T>; left empty when woken by Close
  };
  struct SendWaiter {
    Waiter* w;
    int index;
    void* value;  // the sender's T
    bool* sent;
  };

  // Takes the first blocked receiver that can still be claimed off the
  // queue, dropping the ones another channel claimed first; false when none
  // is left. The caller fills its slot and then wakes it.
  bool ClaimReceiverLocked(RecvWaiter& out) REQUIRES(mu);
  // The same for a blocked sender; the caller takes its value, sets *sent and
  // wakes it.
  bool ClaimSenderLocked(SendWaiter& out) REQUIRES(mu);
  void CloseLocked() REQUIRES(mu);
  void DequeueLocked(Waiter* w) REQUIRES(mu);

  sync::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::deque<RecvWaiter> recvq GUARDED_BY(mu);
  std::deque<SendWaiter> sendq GUARDED_BY(mu);
};

// A case as Select sees it. All *Locked calls run with the case's channel
// locked; Complete runs with no lock held.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // The channel's mutex, or null when the case can never proceed.
  virtual sync::Mutex* Mutex() const = 0;
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(Waiter* w, int index) = 0;
  virtual void DequeueLocked(Waiter* w) = 0;
  virtual void Complete() = 0;
};

// Returns the index of the case that ran, or cases.size() when none was ready
// and has_default is set (the caller then runs its default).
size_t SelectCases(std::span<CaseBase* const> cases, bool has_default);

template <typename T>
struct ChanState : ChanCore {
  explicit ChanState(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::deque<T> buf GUARDED_BY(mu);

  // True when the receive completed (value, or closed).
  bool TryRecvLocked(std::optional<T>& out) REQUIRES(mu) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A sender blocked on a full buffer takes the freed place.
      if (SendWaiter s; ClaimSenderLocked(s)) {
        buf.push_back(std::move(*static_cast<T*>(s.value)));
        *s.sent = true;
        s.w->Wake();
      }
      return true;
    }
    if (SendWaiter s; ClaimSenderLocked(s)) {
      out.emplace(std::move(*static_cast<T*>(s.value)));
      *s.sent = true;
      s.w->Wake();
      return true;
    }
    if (closed) {
      out.reset();
      return true;
    }
    return false;
  }

  // `value` is moved from only when delivered or buffered.
  template <typename U>
  bool TrySendLocked(U&& value, bool& sent) REQUIRES(mu) {
    if (closed) {
      sent = false;
      return true;
    }
    if (RecvWaiter r; ClaimReceiverLocked(r)) {
      static_cast<std::optional<T>*>(r.slot)->emplace(std::forward<U>(value));
      r.w->Wake();
      sent = true;
      return true;
    }
    if (buf.size() < capacity) {
      buf.emplace_back(std::forward<U>(value));
      sent = true;
      return true;
    }
    return false;
  }
};

}  // namespace detail

template <typename T>
class Channel {
 public:
  // A new channel holding up to `capacity` values; 0 makes every send wait
  // for a receiver to take the value (a hand-off).
  explicit Channel(size_t capacity = 0)
      : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // The nil channel: never ready in a Select; Send and Recv on it block
  // forever, TrySend/TryRecv report kWouldBlock, Close does nothing.
  static Channel Nil() { return Channel(NilTag{}); }
  bool IsNil() const { return state_ == nullptr; }

  // Blocks until the value is taken or buffered. False when the channel is
  // (or becomes, while waiting) closed; the value is then dropped.
  bool Send(T value) const;

  // kOk when delivered or buffered (only then is `value` moved from),
  // kWouldBlock when that needs waiting, kClosed when closed.
  template <typename U = T>
  ChanStatus TrySend(U&& value) const {
    if (!state_) return ChanStatus::kWouldBlock;
    sync::MutexLock lock(state_->mu);
    bool sent = false;
    if (!state_->TrySendLocked(std::forward<U>(value), sent)) return ChanStatus::kWouldBlock;
    return sent ? ChanStatus::kOk : ChanStatus::kClosed;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and its
  // buffer drained.
  std::optional<T> Recv() const;

  // A value if one is ready; else kWouldBlock, or kClosed once closed and
  // drained.
  std::expected<T, ChanStatus> TryRecv() const {
    if (!state_) return std::unexpected(ChanStatus::kWouldBlock);
    std::optional<T> out;
    sync::MutexLock lock(state_->mu);
    if (!state_->TryRecvLocked(out)) return std::unexpected(ChanStatus::kWouldBlock);
    if (!out) return std::unexpected(ChanStatus::kClosed);
    return std::move(*out);
  }

  // Idempotent. Blocked receivers wake with "closed" once the buffer is
  // drained; blocked senders wake with false.
  void Close() const {
    if (!state_) return;
    sync::MutexLock lock(state_->mu);
    state_->CloseLocked();
  }

  bool Closed() const {
    if (!state_) return false;
    sync::MutexLock lock(state_->mu);
    return state_->closed;
  }
  size_t Len() const {
    if (!state_) return 0;
    sync::MutexLock lock(state_->mu);
    return state_->buf.size();
  }
  size_t Cap() const { return state_ ? state_->capacity : 0; }

  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

  // For the case types.
  const std::shared_ptr<detail::ChanState<T>>& state() const { return state_; }

 private:
  struct NilTag {};
  explicit Channel(NilTag) {}
  std::shared_ptr<detail::ChanState<T>> state_;
};

namespace detail {

// What every channel case shares, whatever its element type: the channel's
// lock and waiter queues, and whether `.When(false)` disabled it. core_ is
// the state the derived case's Channel owns.
class ChanCaseBase : public CaseBase {
 public:
  sync::Mutex* Mutex() const override { return enabled_ && core_ ? &core_->mu : nullptr; }
  void DequeueLocked(Waiter* w) override {
    AssertLocked();
    core_->DequeueLocked(w);
  }

 protected:
  explicit ChanCaseBase(ChanCore* core) : core_(core) {}
  // Select calls the *Locked functions holding the channel's lock, taken
  // with the other cases' through a lock over a set of mutexes known only
  // at run time, which the analysis cannot follow into them.
  void AssertLocked() const ASSERT_CAPABILITY(core_->mu) {}
  ChanCore* core_;
  bool enabled_ = true;
};

// A receive case's channel work, once for each element type; the handler's
// part is RecvCaseT's.
template <typename T>
class RecvCaseOf : public ChanCaseBase {
 public:
  bool TryLocked() override {
    ch_.state()->mu.AssertHeld();  // as AssertLocked says
    return ch_.state()->TryRecvLocked(value_);
  }
  void EnqueueLocked(Waiter* w, int index) override {
    this->AssertLocked();
    core_->recvq.push_back({w, index, &value_});
  }

 protected:
  explicit RecvCaseOf(Channel<T> ch) : ChanCaseBase(ch.state().get()), ch_(std::move(ch)) {}
  Channel<T> ch_;
  // Filled by TryLocked, or by a counterpart under the channel's lock before
  // it wakes the parked Select; read by Complete after that.
  std::optional<T> value_;
};

template <typename T, typename F>
class RecvCaseT final : public RecvCaseOf<T> {
 public:
  RecvCaseT(Channel<T> ch, F f) : RecvCaseOf<T>(std::move(ch)), f_(std::move(f)) {}

  RecvCaseT&& When(bool enabled) && {
    this->enabled_ = enabled;
    return std::move(*this);
  }

  void Complete() override {
    std::optional<T>& value = this->value_;
    if constexpr (std::is_invocable_v<F&, T, bool>) {
      const bool ok = value.has_value();
      f_(ok ? std::move(*value) : T{}, ok);
    } else if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      f_(std::move(value));
    } else {
      static_assert(std::is_invocable_v<F&>,
                    "a receive handler takes (T, bool ok), (std::optional<T>) or ()");
      f_();
    }
  }

 private:
  F f_;
};

// A send case's channel work, once for each element type.
template <typename T>
class SendCaseOf : public ChanCaseBase {
 public:
  bool TryLocked() override {
    ch_.state()->mu.AssertHeld();  // as AssertLocked says
    return ch_.state()->TrySendLocked(std::move(value_), sent_);
  }
  void EnqueueLocked(Waiter* w, int index) override {
    this->AssertLocked();
    core_->sendq.push_back({w, index, &value_, &sent_});
  }

 protected:
  SendCaseOf(Channel<T> ch, T value)
      : ChanCaseBase(ch.state().get()), ch_(std::move(ch)), value_(std::move(value)) {}
  Channel<T> ch_;
  T value_;
  bool sent_ = false;
};

template <typename T, typename F>
class SendCaseT final : public SendCaseOf<T> {
 public:
  SendCaseT(Channel<T> ch, T value, F f)
      : SendCaseOf<T>(std::move(ch), std::move(value)), f_(std::move(f)) {}

  SendCaseT&& When(bool enabled) && {
    this->enabled_ = enabled;
    return std::move(*this);
  }

  void Complete() override {
    if constexpr (std::is_invocable_v<F&, bool>) {
      f_(this->sent_);
    } else {
      static_assert(std::is_invocable_v<F&>, "a send handler takes (bool sent) or ()");
      f_();
    }
  }

 private:
  F f_;
};

template <typename F>
struct DefaultCaseT {
  F f;
};

struct NoHandler {
  void operator()() const {}
};

template <typename C>
struct IsDefault : std::false_type {};
template <typename F>
struct IsDefault<DefaultCaseT<F>> : std::true_type {};

}  // namespace detail

// Receives from ch. The handler takes (std::optional<T>) (nullopt: closed),
// (T value, bool ok) (ok false: closed, value default-made), or ().
template <typename T, typename F = detail::NoHandler>
detail::RecvCaseT<T, std::decay_t<F>> RecvCase(const Channel<T>& ch, F&& f = {}) {
  return {ch, std::forward<F>(f)};
}

// Sends value on ch. The handler takes (bool sent) (false: the channel was
// closed and the value dropped) or ().
template <typename T, typename V, typename F = detail::NoHandler>
detail::SendCaseT<T, std::decay_t<F>> SendCase(const Channel<T>& ch, V&& value, F&& f = {}) {
  return {ch, T(std::forward<V>(value)), std::forward<F>(f)};
}

// Runs when no other case is ready; makes the Select non-blocking.
template <typename F = detail::NoHandler>
detail::DefaultCaseT<std::decay_t<F>> Default(F&& f = {}) {
  return {std::forward<F>(f)};
}

// Waits for one of the cases (at most one Default among them) and runs it.
// Returns the position of the case that ran, counting every argument.
template <typename... Cases>
size_t Select(Cases&&... cases) {
  constexpr size_t kDefaults = (size_t{0} + ... + detail::IsDefault<std::decay_t<Cases>>::value);
  static_assert(kDefaults <= 1, "Select takes at most one Default case");
  constexpr size_t kN = sizeof...(Cases);
  // Positions of the channel cases among all arguments.
  detail::CaseBase* ptrs[kN > 0 ? kN : 1] = {};
  size_t positions[kN > 0 ? kN : 1] = {};
  size_t n = 0;
  size_t pos = 0;
  size_t default_pos = kN;
  auto collect = [&](auto& c) {
    if constexpr (detail::IsDefault<std::decay_t<decltype(c)>>::value) {
      default_pos = pos;
    } else {
      ptrs[n] = &c;
      positions[n] = pos;
      ++n;
    }
    ++pos;
  };
  (collect(cases), ...);
  const size_t chosen = detail::SelectCases(std::span(ptrs, n), kDefaults == 1);
  if (chosen < n) return positions[chosen];
  auto run_default = [&](auto& c) {
    if constexpr (detail::IsDefault<std::decay_t<decltype(c)>>::value) c.f();
  };
  (run_default(cases), ...);
  return default_pos;
}

template <typename T>
bool Channel<T>::Send(T value) const {
  bool sent = false;
  Select(SendCase(*this, std::move(value), [&](bool s) { sent = s; }));
  return sent;
}

template <typename T>
std::optional<T> Channel<T>::Recv() const {
  std::optional<T> out;
  Select(RecvCase(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

}  // namespace qb::chan
