// Ownership of a desktop request component that reaches the local game host
// runtime through a role adapter: one shared owner keeps the runtime, the
// adapter and the component together, and lets the component go first.
#pragma once

#include <memory>
#include <utility>

#include "desktop/service/gamehost/gamehost_runtime.h"

namespace qb::desktop::service {

// The component as a shared pointer that also holds its adapter and the
// runtime; members go in reverse order, so the component (and any job it
// joins) ends before the adapter and the runtime it calls.
template <class Role, class Component>
std::shared_ptr<Component> OwnedWithRuntime(std::shared_ptr<LocalGameHostRuntime> runtime,
                                            std::unique_ptr<Role> role, std::unique_ptr<Component> component) {
  struct owned {
    std::shared_ptr<LocalGameHostRuntime> runtime;
    std::unique_ptr<Role> role;
    std::unique_ptr<Component> component;
  };
  auto holder = std::make_shared<owned>(owned{std::move(runtime), std::move(role), std::move(component)});
  Component* raw = holder->component.get();
  return std::shared_ptr<Component>(std::move(holder), raw);
}

}  // namespace qb::desktop::service
