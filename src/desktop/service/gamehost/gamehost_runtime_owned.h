// Ownership of a desktop request component that reaches the local game host
// through a role: one shared owner keeps the role (and through it the core)
// and the component together, and lets the component go first.
#pragma once

#include <memory>
#include <utility>

namespace qb::desktop::service {

// The component as a shared pointer that also holds what it calls; members
// go in reverse order, so the component (and any job it joins) ends before
// the role it calls.
template <class Role, class Component>
std::shared_ptr<Component> OwnedWith(std::shared_ptr<Role> role, std::unique_ptr<Component> component) {
  struct owned {
    std::shared_ptr<Role> role;
    std::unique_ptr<Component> component;
  };
  auto holder = std::make_shared<owned>(owned{std::move(role), std::move(component)});
  Component* raw = holder->component.get();
  return std::shared_ptr<Component>(std::move(holder), raw);
}

}  // namespace qb::desktop::service
