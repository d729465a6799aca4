// The supervisor's two hooks, each declared once, when the supervisor is
// made: given, or explicitly none; and the start extension a start request
// may carry (StartRequest::Extension). The exit hook belongs to mod
// management's native lifecycle, whose parts read the execution assembly
// that itself needs the supervisor; it is given as LateHooks, made before
// the supervisor and bound by its owner while the assembly is built, which
// then checks that it was not left open (LateHooks::Complete).
//   auto late = std::make_shared<LateHooks>();
//   auto supervisor = QB_TRY(NewProcessSupervisor(native, store, &clock, ForwardTo(late, Hook<StartGuard>::Of(g)),
//                                                  logger));
//   ... the host binds or declines the exit hook once mod management is assembled over it ...
//   QB_CHECK(late->Complete());
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/fill_once.h"
#include "gamehost/running/runtime/records.h"

namespace qb::gamehost::runtime {

struct PreparedInstance;

// Asked before a start may proceed; an error refuses it.
using StartGuard = std::function<Error(const Context& ctx, std::string_view instance_id)>;
// May rewrite what a start launches just before it runs; carried by the
// start request it applies to.
using StartExtension =
    std::function<Result<ProcessSpec>(const Context& ctx, const PreparedInstance& prepared, const ProcessSpec& spec)>;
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
  Hook<AfterExitHook> AfterExit;

  // Both hooks declared none: a supervisor of a configuration without mod
  // management and without a start guard (tests of the supervisor itself).
  static SupervisorHooks None();
};

// What the late hook answers while no owner holds it: the hook was never
// declared yet, or its owner released it (Released). The supervisor logs it
// with the instance and the event; the refusal is the call's error, so an
// exit nobody could be told of never passes for one that was handled.
struct HookRefusal {
  std::string_view Hook;  // "after-exit hook"
  bool Released = false;
};

// The hook whose owner is built after the supervisor: the exit hook of mod
// management's native lifecycle. It is bound or declined exactly once, on
// behalf of an owner: the object its function reads (the execution host
// that mod management is assembled over), which releases it when it goes,
// so that the hook never outlives what it reads and one assembly at a time
// holds it; a released hook may be declared again by the next owner. While
// the hook has no owner (never declared, or released) each call of it is
// refused with a HookRefusal ("game host supervisor after-exit hook is not
// configured", "game host supervisor after-exit hook declined after
// release"): no exit is skipped without a word. The assembly that builds
// the owner checks that it was not left open (Complete), and the runtime
// starts (and reconciles the exits of an earlier run) only after that.
class LateHooks {
 public:
  LateHooks();
  LateHooks(const LateHooks&) = delete;
  LateHooks& operator=(const LateHooks&) = delete;

  // Each fails when the hook is already declared (by any owner, and not
  // released since), or fn is null.
  Error BindAfterExit(const void* owner, AfterExitHook fn);
  Error DeclineAfterExit(const void* owner);
  // Releases the hook when it is declared on behalf of owner: its calls are
  // refused as declined after release until another owner declares it.
  void Release(const void* owner);
  // Fails naming the hook when it is neither bound nor declined (released
  // included).
  Error Complete() const;

 private:
  friend SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard);
  // The hook as its owner declared it: bound to fn, or declined (no fn).
  struct declared {
    const void* owner = nullptr;
    AfterExitHook fn;
  };
  using Place = sync::FillOnce<declared>;
  Error settle(const void* owner, AfterExitHook fn, bool bound);

  // Open: never declared; Released: its owner went, and the next owner may
  // declare it again.
  Place hook_;
};

// The supervisor's hooks over late: its exit hook forwards to what late
// holds at each call, beside the guard given now.
SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard);

}  // namespace qb::gamehost::runtime
