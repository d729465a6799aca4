// A one-shot signal: a channel that is only ever closed. Anyone may wait on
// it or select on it; closing it releases every waiter, now and later. It
// lives beside the channels it is made of, so that base/sync (whose mutex
// the channels use) includes nothing of base/chan; its name stays
// sync::Signal, the name its users know it by.
//
//   sync::Signal stopped;
//   ... on another thread: stopped.Close();
//   chan::Select(sync::SignalCase(stopped, [&] { ... }), ...);
#pragma once

#include <utility>
#include <variant>

#include "base/chan/chan.h"

namespace qb::sync {

class Signal {
 public:
  // A new, open signal. Copies share it.
  Signal() : ch_(0) {}

  // A signal that never fires (what a context that cannot end hands out).
  static Signal Never() { return Signal(chan::Channel<std::monostate>::Nil()); }

  // Fires the signal; later calls do nothing.
  void Close() { ch_.Close(); }
  bool Closed() const { return ch_.Closed(); }

  // Blocks until the signal fires.
  void Wait() const { (void)ch_.Recv(); }

  const chan::Channel<std::monostate>& Chan() const { return ch_; }

 private:
  explicit Signal(chan::Channel<std::monostate> ch) : ch_(std::move(ch)) {}
  chan::Channel<std::monostate> ch_;
};

// A Select case ready once the signal has fired; the handler takes ().
template <typename F = chan::detail::NoHandler>
auto SignalCase(const Signal& s, F&& f = {}) {
  return chan::RecvCase(s.Chan(), std::forward<F>(f));
}

}  // namespace qb::sync
