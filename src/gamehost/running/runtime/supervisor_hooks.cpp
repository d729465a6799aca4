/*
 * Lets an exit hook be declared after the supervisor that calls it has been built. Binding and
 * declining both go through settle into one fill-once place, and the function that ForwardTo makes
 * reads that place afresh at each call, so a declaration or a release takes effect from the next
 * exit on. A place that is not filled turns the call into a typed refusal, while a declined one
 * answers success.
 */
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

LateHooks::LateHooks() : hook_(Errorf("game host supervisor %s is already declared", kAfterExit), Place::Again::AfterRelease) {}

Error LateHooks::settle(const void* owner, AfterExitHook fn, bool bound) {
  // A null owner is refused because Release never matches null, so a hook declared under it could
  // not be released.
  if (owner == nullptr || (bound && !fn)) return Errorf("game host supervisor %s is required", kAfterExit);
  return hook_.Fill(declared{owner, std::move(fn)});
}

Error LateHooks::BindAfterExit(const void* owner, AfterExitHook fn) { return settle(owner, std::move(fn), true); }
Error LateHooks::DeclineAfterExit(const void* owner) { return settle(owner, AfterExitHook(), false); }

void LateHooks::Release(const void* owner) {
  // The place lets the function go after its lock: what it captured may
  // take locks of its own when it is destroyed.
  hook_.Release([owner](const declared& d) { return owner != nullptr && d.owner == owner; },
                [](const declared&) { return declared{}; });
}

Error LateHooks::Complete() const {
  if (hook_.Read().first == Place::State::Filled) return {};
  return Errorf("game host supervisor hooks are incomplete: %s", kAfterExit);
}

SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard) {
  using State = LateHooks::Place::State;
  SupervisorHooks hooks;
  hooks.Guard = std::move(guard);
  // The lambda owns a share of late, so the hook stays callable after the caller drops its own
  // pointer.
  hooks.AfterExit = Hook<AfterExitHook>::Of([late](const Context& ctx, const ProcessHandle& process) -> Error {
    auto [state, hook] = late->hook_.Read();
    if (state != State::Filled) return refusal(state == State::Released, kAfterExit);
    return hook.fn ? hook.fn(ctx, process) : Error();
  });
  return hooks;
}

}  // namespace qb::gamehost::runtime
