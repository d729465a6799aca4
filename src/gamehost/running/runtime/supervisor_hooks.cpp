#include "gamehost/running/runtime/supervisor_hooks.h"

#include <string>
#include <utility>
#include <vector>

namespace qb::gamehost::runtime {

namespace {

constexpr std::string_view kExtension = "start extension";
constexpr std::string_view kAfterReady = "after-ready observer";
constexpr std::string_view kAfterExit = "after-exit hook";

// The answer of a hook that no owner holds now.
Error refusal(bool released, std::string_view name) {
  std::string text = "game host supervisor " + std::string(name);
  text += released ? " declined after release" : " is not configured";
  return Error::Typed(std::move(text), HookRefusal{.Hook = name, .Released = released});
}

}  // namespace

SupervisorHooks SupervisorHooks::None() {
  return SupervisorHooks{.Guard = Hook<StartGuard>::None(),
                         .Extension = Hook<StartExtension>::None(),
                         .AfterReady = Hook<AfterReadyObserver>::None(),
                         .AfterExit = Hook<AfterExitHook>::None()};
}

template <class Fn>
Error LateHooks::settle(Slot<Fn>& slot, const void* owner, Fn fn, State to, std::string_view name) {
  if (owner == nullptr || (to == State::Bound && !fn)) {
    return Errorf("game host supervisor %s is required", name);
  }
  std::lock_guard lock(mu_);
  if (slot.state != State::Open && slot.state != State::Released) {
    return Errorf("game host supervisor %s is already declared", name);
  }
  slot.state = to;
  slot.owner = owner;
  slot.fn = std::move(fn);
  return {};
}

template <class Fn>
std::pair<LateHooks::State, Fn> LateHooks::current(const Slot<Fn>& slot) const {
  std::lock_guard lock(mu_);
  return {slot.state, slot.fn};
}

Error LateHooks::BindStartExtension(const void* owner, StartExtension fn) {
  return settle(extension_, owner, std::move(fn), State::Bound, kExtension);
}
Error LateHooks::BindAfterReady(const void* owner, AfterReadyObserver fn) {
  return settle(afterReady_, owner, std::move(fn), State::Bound, kAfterReady);
}
Error LateHooks::BindAfterExit(const void* owner, AfterExitHook fn) {
  return settle(afterExit_, owner, std::move(fn), State::Bound, kAfterExit);
}
Error LateHooks::DeclineStartExtension(const void* owner) {
  return settle(extension_, owner, StartExtension(), State::Declined, kExtension);
}
Error LateHooks::DeclineAfterReady(const void* owner) {
  return settle(afterReady_, owner, AfterReadyObserver(), State::Declined, kAfterReady);
}
Error LateHooks::DeclineAfterExit(const void* owner) {
  return settle(afterExit_, owner, AfterExitHook(), State::Declined, kAfterExit);
}

void LateHooks::Release(const void* owner) {
  // The functions go after the lock is released: what they captured may
  // take locks of its own when it is destroyed.
  StartExtension extension;
  AfterReadyObserver afterReady;
  AfterExitHook afterExit;
  auto reopen = [owner](auto& slot, auto& out) {
    if (owner == nullptr || slot.owner != owner) return;
    out = std::move(slot.fn);
    slot = {};
    slot.state = State::Released;
  };
  std::lock_guard lock(mu_);
  reopen(extension_, extension);
  reopen(afterReady_, afterReady);
  reopen(afterExit_, afterExit);
}

Error LateHooks::Complete() const {
  std::vector<std::string> open;
  {
    std::lock_guard lock(mu_);
    if (unowned(extension_.state)) open.emplace_back(kExtension);
    if (unowned(afterReady_.state)) open.emplace_back(kAfterReady);
    if (unowned(afterExit_.state)) open.emplace_back(kAfterExit);
  }
  if (open.empty()) return {};
  std::string names;
  for (const std::string& name : open) names += (names.empty() ? "" : ", ") + name;
  return Errorf("game host supervisor hooks are incomplete: %s", names);
}

SupervisorHooks ForwardTo(std::shared_ptr<LateHooks> late, Hook<StartGuard> guard) {
  using State = LateHooks::State;
  SupervisorHooks hooks;
  hooks.Guard = std::move(guard);
  hooks.Extension = Hook<StartExtension>::Of(
      [late](const Context& ctx, const PreparedInstance& prepared, const ProcessSpec& spec) -> Result<ProcessSpec> {
        auto [state, fn] = late->current(late->extension_);
        if (LateHooks::unowned(state)) return Fail(refusal(state == State::Released, kExtension));
        if (!fn) return spec;
        return fn(ctx, prepared, spec);
      });
  hooks.AfterReady = Hook<AfterReadyObserver>::Of([late](const Context& ctx, const ProcessHandle& process) -> Error {
    auto [state, fn] = late->current(late->afterReady_);
    if (LateHooks::unowned(state)) return refusal(state == State::Released, kAfterReady);
    return fn ? fn(ctx, process) : Error();
  });
  hooks.AfterExit = Hook<AfterExitHook>::Of([late](const Context& ctx, const ProcessHandle& process) -> Error {
    auto [state, fn] = late->current(late->afterExit_);
    if (LateHooks::unowned(state)) return refusal(state == State::Released, kAfterExit);
    return fn ? fn(ctx, process) : Error();
  });
  return hooks;
}

}  // namespace qb::gamehost::runtime
