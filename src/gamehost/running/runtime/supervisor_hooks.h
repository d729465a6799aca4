// The supervisor's four hooks, each declared once, when the supervisor is
// made: given, or explicitly none. Three of them belong to mod management,
// whose parts read the execution assembly that itself needs the supervisor;
// those are given as LateHooks, made before the supervisor and bound by
// their owners while the assembly is built, which then checks that none was
// left open (LateHooks::Complete).
//   auto late = std::make_shared<LateHooks>();
//   auto supervisor = QB_TRY(NewProcessSupervisor(native, store, &clock, ForwardTo(late, Hook<StartGuard>::Of(g))));
//   ... mod management binds or declines each hook on behalf of the host ...
//   QB_CHECK(late->Complete());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/running/runtime/records.h"

namespace qb::gamehost::runtime {

struct PreparedInstance;

// Asked before a start may proceed; an error refuses it.
using StartGuard = std::function<Error(const Context& ctx, std::string_view instance_id)>;
// May rewrite what a start launches just before it runs.
using StartExtension =
    std::function<Result<ProcessSpec>(const Context& ctx, const PreparedInstance& prepared, const ProcessSpec& spec)>;
// Told when a started process was found ready.
using AfterReadyObserver = std::function<Error(const Context& ctx, const ProcessHandle& process)>;
// Told after a process exit was recorded.
using AfterExitHook = std::function<Error(const Context& ctx, const ProcessHandle& process)>;

// One hook as the configuration declares it. A default-made one is
// undeclared and makes the supervisor's construction fail, so a forgotten
// hook never passes for one the configuration does not use.
template <class Fn>
class Hook {
 public:
  Hook() = default;
  // The configuration has no part that uses this hook.
  static Hook None() {
    Hook h;
    h.declared_ = true;
    return h;
  }
  // A null function leaves the hook undeclared.
  static Hook Of(Fn fn) {
    Hook h;
    h.declared_ = static_cast<bool>(fn);
    h.fn_ = std::move(fn);
    return h;
  }
  bool Declared() const { return declared_; }
  // Empty for a hook declared none.
  const Fn& Function() const { return fn_; }

 private:
  bool declared_ = false;
  Fn fn_;
};

struct SupervisorHooks {
  Hook<StartGuard> Guard;
  Hook<StartExtension> Extension;
  Hook<AfterReadyObserver> AfterReady;
  Hook<AfterExitHook> AfterExit;

  // Every hook declared none: a supervisor of a configuration without mod
  // management and without a start guard (tests of the supervisor itself).
  static SupervisorHooks None();
};

// The three hooks whose owners are built after the supervisor: the start
// extension and the ready observer of mod management, the exit hook of its
// native lifecycle. Each is bound or declined exactly once, on behalf of an
// owner: the object its function reads (the execution host that mod
// management is assembled over), which opens its hooks again when it goes,
// so that no hook outlives what it reads and one assembly at a time holds
// them. While the extension is open every start is refused, so nothing runs
// unchecked before its owner exists or after it went; a ready process or an
// exit seen while its hook is open is told to no one, as there is no owner
// to be told. The assembly that builds the owners checks that nothing was
// left open (Complete).
class LateHooks {
 public:
  LateHooks() = default;
  LateHooks(const LateHooks&) = delete;
  LateHooks& operator=(const LateHooks&) = delete;

  // Each fails when the hook was already declared (by any owner), or fn is
  // null.
  Error BindStartExtension(const void* owner, StartExtension fn);
  Error BindAfterReady(const void* owner, AfterReadyObserver fn);
  Error BindAfterExit(const void* owner, AfterExitHook fn);
  Error DeclineStartExtension(const void* owner);
  Error DeclineAfterReady(const void* owner);
  Error DeclineAfterExit(const void* owner);
  // Opens again every hook declared on behalf of owner.
  void Release(const void* owner);
  // Fails naming each hook neither bound nor declined.
  Error Complete() const;

 private:
  friend SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard);
  enum class State { Open, Bound, Declined };
  template <class Fn>
  struct Slot {
    State state = State::Open;
    const void* owner = nullptr;
    Fn fn;
  };
  template <class Fn>
  Error settle(Slot<Fn>& slot, const void* owner, Fn fn, State to, std::string_view name);
  template <class Fn>
  std::pair<State, Fn> current(const Slot<Fn>& slot) const;

  mutable std::mutex mu_;
  Slot<StartExtension> extension_;
  Slot<AfterReadyObserver> afterReady_;
  Slot<AfterExitHook> afterExit_;
};

// The supervisor's hooks over late: its three hooks forward to what late
// holds at each call, beside the guard given now.
SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard);

}  // namespace qb::gamehost::runtime
