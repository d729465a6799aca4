// The gate between an owner and the long-lived callbacks it hands out (a
// session's reporters and queries that call back into the owner). Each call
// passes the gate and runs with a context that also ends when the gate
// closes; the owner closes the gate first thing in its Close or destructor,
// which ends the calls in progress, waits for them to return and refuses
// every later one, so no callback touches the owner's members once they go.
//
//   auto gate = std::make_shared<CallGate>();        // a member of the owner
//   return [this, gate](const Context& ctx) -> Result<X> {
//     auto pass = gate->Enter(ctx);
//     if (!pass) return Fail(ErrClosed);
//     return work(pass->ctx);                         // this is alive here
//   };
//   ~Owner() { gate_->Close(); ... }
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/sync/mutex.h"

namespace qb {

class CallGate {
 public:
  // One call inside the gate: ctx ends with the caller's context or when the
  // gate closes. The call has left when its Pass is destroyed.
  class Pass {
   public:
    Pass(Pass&& o) noexcept
        : ctx(std::move(o.ctx)),
          gate_(std::exchange(o.gate_, nullptr)),
          cancel_(std::move(o.cancel_)),
          closing_(std::move(o.closing_)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ == nullptr) return;
      (void)closing_.Stop();
      cancel_();
      gate_->leave();
    }

    Context ctx;

   private:
    friend class CallGate;
    Pass(Context c, CallGate* gate, CancelFunc cancel, AfterFuncRegistration closing)
        : ctx(std::move(c)), gate_(gate), cancel_(std::move(cancel)), closing_(std::move(closing)) {}
    CallGate* gate_;
    CancelFunc cancel_;
    AfterFuncRegistration closing_;
  };

  CallGate() {
    auto [life, close] = WithCancel(Background());
    life_ = life;
    close_ = close;
  }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
  ~CallGate() { Close(); }

  // Nothing once the gate is closed.
  std::optional<Pass> Enter(const Context& ctx) {
    {
      sync::MutexLock lock(mu_);
      if (closed_) return std::nullopt;
      ++active_;
    }
    auto [c, cancel] = WithCancel(ctx);
    AfterFuncRegistration closing = AfterFunc(life_, cancel);
    return Pass(c, this, cancel, std::move(closing));
  }

  // Refuses new calls, ends the contexts of the calls in progress and waits
  // until they returned. Idempotent; never call it from inside a call.
  void Close() {
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
    }
    close_();
    sync::UniqueLock lock(mu_);
    left_.Wait(lock, [&]() REQUIRES(mu_) { return active_ == 0; });
  }

  bool closed() {
    sync::MutexLock lock(mu_);
    return closed_;
  }

 private:
  void leave() {
    sync::MutexLock lock(mu_);
    --active_;
    left_.NotifyAll();
  }

  sync::Mutex mu_;
  sync::CondVar left_;
  int active_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Context life_;
  CancelFunc close_;
};

}  // namespace qb
