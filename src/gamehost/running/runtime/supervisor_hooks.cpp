#include "gamehost/running/runtime/supervisor_hooks.h"

#include <string>
#include <utility>

namespace qb::gamehost::runtime {

namespace {

constexpr std::string_view kAfterExit = "after-exit hook";

// The answer of a hook that no owner holds now.
Error refusal(bool released, std::string_view name) {
  std::string text = "game host supervisor " + std::string(name);
  text += released ? " declined after release" : " is not configured";
  return Error::Typed(std::move(text), HookRefusal{.Hook = name, .Released = released});
}

}  // namespace

SupervisorHooks SupervisorHooks::None() {
  return SupervisorHooks{.Guard = Hook<StartGuard>::None(), .AfterExit = Hook<AfterExitHook>::None()};
}

Error LateHooks::settle(const void* owner, AfterExitHook fn, State to) {
  if (owner == nullptr || (to == State::Bound && !fn)) {
    return Errorf("game host supervisor %s is required", kAfterExit);
  }
  std::lock_guard lock(mu_);
  if (!unowned(state_)) return Errorf("game host supervisor %s is already declared", kAfterExit);
  state_ = to;
  owner_ = owner;
  afterExit_ = std::move(fn);
  return {};
}

std::pair<LateHooks::State, AfterExitHook> LateHooks::current() const {
  std::lock_guard lock(mu_);
  return {state_, afterExit_};
}

Error LateHooks::BindAfterExit(const void* owner, AfterExitHook fn) { return settle(owner, std::move(fn), State::Bound); }
Error LateHooks::DeclineAfterExit(const void* owner) { return settle(owner, AfterExitHook(), State::Declined); }

void LateHooks::Release(const void* owner) {
  // The function goes after the lock is released: what it captured may take
  // locks of its own when it is destroyed.
  AfterExitHook released;
  std::lock_guard lock(mu_);
  if (owner == nullptr || owner_ != owner) return;
  released = std::move(afterExit_);
  afterExit_ = nullptr;
  owner_ = nullptr;
  state_ = State::Released;
}

Error LateHooks::Complete() const {
  std::lock_guard lock(mu_);
  if (!unowned(state_)) return {};
  return Errorf("game host supervisor hooks are incomplete: %s", kAfterExit);
}

SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard) {
  using State = LateHooks::State;
  SupervisorHooks hooks;
  hooks.Guard = std::move(guard);
  hooks.AfterExit = Hook<AfterExitHook>::Of([late](const Context& ctx, const ProcessHandle& process) -> Error {
    auto [state, fn] = late->current();
    if (LateHooks::unowned(state)) return refusal(state == State::Released, kAfterExit);
    return fn ? fn(ctx, process) : Error();
  });
  return hooks;
}

}  // namespace qb::gamehost::runtime
