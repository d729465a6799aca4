// Cancellation, deadlines and request-scoped values, passed as the first
// argument of every blocking call.
//
//   auto [ctx, cancel] = WithTimeout(parent, 15s, clock);
//   auto stop = AfterFunc(ctx, [&] { socket.Shutdown(); });  // abort blocking I/O
//   ...
//   chan::Select(chan::RecvCase(replies, ...), DoneCase(ctx, [&] { ... }));
//   if (ctx.Err()) return Errorf("wait for reply: %w", Cause(ctx));
//   cancel();
//
//   // Clean-up must still run after the request was canceled:
//   Context cleanup = WithoutCancel(ctx);
//
// A Context is a cheap, copyable, thread-safe handle; the default-made one is
// Background(). Cancelling a context cancels everything derived from it, at
// once and on the cancelling thread; no context owns a thread (deadlines are
// timers of the given Clock). Call the cancel function when the work is done:
// it releases the context's timer and its place in the parent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error/error.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// The key of a context value; identity is the key object's address, so keys
// are declared once: `inline const ContextKey<std::string> kTraceID{"trace id"};`
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

namespace basedetail {
struct CancelState;
struct ContextNode;
}  // namespace basedetail

class Context {
 public:
  // Background: never canceled, no deadline, no values.
  Context() = default;

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once
  // it ended (Cause says why in more detail).
  Error Err() const;

  // The time by which the context ends, if it has one.
  std::optional<Time> Deadline() const;

  // Fires when the context ends; Wait() on it, or select on it with DoneCase.
  // A context that cannot end hands out a signal that never fires.
  sync::Signal Done() const;

  // The value stored under key by this context or an ancestor; null if none.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  explicit Context(std::shared_ptr<const basedetail::ContextNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<const basedetail::ContextNode>& node() const { return node_; }

 private:
  const void* lookup(const void* key) const;
  std::shared_ptr<const basedetail::ContextNode> node_;
};

inline Context Background() { return Context(); }

// Cancels its context with ErrCanceled; idempotent, safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<basedetail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<basedetail::CancelState> state_;
};

// Cancels its context with ErrCanceled and the given cause (empty: the cause
// is ErrCanceled too). Only the first call counts.
class CancelCauseFunc {
 public:
  CancelCauseFunc() = default;
  explicit CancelCauseFunc(std::shared_ptr<basedetail::CancelState> s) : state_(std::move(s)) {}
  void operator()(Error cause = {}) const;

 private:
  std::shared_ptr<basedetail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// Why ctx ended: the cause given to a CancelCauseFunc (of ctx or of the
// ancestor whose cancellation reached it), else ctx.Err(). Empty while live.
Error Cause(const Context& ctx);

// Ends with ErrDeadlineExceeded at deadline, measured on clock (which must
// outlive the context's use). A parent's earlier deadline stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock);
// The same on the system clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

namespace basedetail {
Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

// A child carrying value under key (shadowing an ancestor's value).
template <typename T, typename V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return basedetail::withValue(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

// Keeps parent's values but none of its cancellation or deadline: for the
// clean-up that must run after the work was canceled.
Context WithoutCancel(const Context& parent);

// The registration of an AfterFunc. Destroying it unregisters the function,
// so the function never runs after its owner is gone.
class [[nodiscard]] AfterFuncRegistration {
 public:
  AfterFuncRegistration() = default;
  AfterFuncRegistration(std::shared_ptr<basedetail::CancelState> s, uint64_t id, bool stoppable)
      : state_(std::move(s)), id_(id), stoppable_(stoppable) {}
  AfterFuncRegistration(AfterFuncRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(o.id_), stoppable_(std::exchange(o.stoppable_, false)) {}
  AfterFuncRegistration& operator=(AfterFuncRegistration&& o) noexcept;
  AfterFuncRegistration(const AfterFuncRegistration&) = delete;
  AfterFuncRegistration& operator=(const AfterFuncRegistration&) = delete;
  ~AfterFuncRegistration() { (void)Stop(); }

  // True when this kept the function from running; false when it already
  // started (or ran, or Stop was called before). Does not wait for a running
  // function to return.
  bool Stop();

 private:
  std::shared_ptr<basedetail::CancelState> state_;
  uint64_t id_ = 0;
  bool stoppable_ = false;
};

// Runs f once ctx ends: on the thread that cancels it (the clock's timer
// thread for a deadline), after the context's locks are released; or right
// here if ctx has already ended. Keep f short: it is how a blocking call is
// aborted when its context ends.
AfterFuncRegistration AfterFunc(const Context& ctx, std::function<void()> f);

// A Select case ready once ctx has ended; the handler takes ().
template <typename F = chan::detail::NoHandler>
auto DoneCase(const Context& ctx, F&& f = {}) {
  return sync::SignalCase(ctx.Done(), std::forward<F>(f));
}

}  // namespace qb
