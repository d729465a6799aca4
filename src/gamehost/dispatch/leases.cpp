/*
 * Lets one holder at a time change an instance, with waiting that ends when the context does. Held
 * names sit in a registry obtained from the journal, and a context derived from a lease records
 * what its caller holds. Acquiring again under such a context gives a nested lease at once instead
 * of waiting for itself.
 */
#include "gamehost/dispatch/leases.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gamehost/command/identifiers.h"

namespace qb::gamehost {

namespace {

struct LeaseRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string, std::less<>> held;
};

struct HeldLease {
  // Part of the identity: holding inst-1 under one journal says nothing about inst-1 under
  // another.
  const LeaseRegistry* registry;
  std::string instance;
};
const ContextKey<std::vector<HeldLease>> kHeldLeases{"game host mutation leases"};

bool carries(const Context& ctx, const LeaseRegistry* registry, std::string_view instance) {
  const auto* held = ctx.Value(kHeldLeases);
  if (held == nullptr) return false;
  for (const auto& h : *held) {
    if (h.registry == registry && h.instance == instance) return true;
  }
  return false;
}

class Lease final : public MutationLease {
 public:
  Lease(LeaseRegistry* registry, std::string instance, bool nested)
      : registry_(registry), instance_(std::move(instance)), nested_(nested) {}
  ~Lease() override {
    // A nested lease did not add the name, so it must not remove it while the outer holder is
    // still working.
    if (nested_) return;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->held.erase(instance_);
    }
    // Waiters for all instances share one condition variable; waking just one could pick a waiter
    // for a different instance.
    registry_->released.notify_all();
  }
  Context MutationContext(const Context& ctx) override {
    if (carries(ctx, registry_, instance_)) return ctx;
    std::vector<HeldLease> held;
    // The new value hides the earlier one, so prior leases are copied to stay visible.
    if (const auto* prior = ctx.Value(kHeldLeases)) held = *prior;
    held.push_back({registry_, instance_});
    return WithValue(ctx, kHeldLeases, std::move(held));
  }

 private:
  LeaseRegistry* registry_;
  std::string instance_;
  bool nested_;
};

}  // namespace

qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation) {
  // The operation is only checked for form here; the lease is keyed by instance alone.
  if (!StableIdentifier(instance) || !StableKey(operation)) {
    return Fail(Errorf("%w: runtime mutation operation is invalid", ErrInvalidCommand));
  }
  auto& registry = journal.Registry<LeaseRegistry>();
  if (carries(ctx, &registry, instance)) return std::unique_ptr<MutationLease>(new Lease(&registry, std::string(instance), true));
  // Registered before the registry's lock is taken: the function may run at
  // once when ctx has already ended.
  auto wake = AfterFunc(ctx, [&registry] {
    { std::lock_guard lock(registry.mutex); }
    registry.released.notify_all();
  });
  std::unique_lock lock(registry.mutex);
  registry.released.wait(lock, [&] { return !registry.held.contains(instance) || ctx.Err(); });
  // Tests the name and not ctx, so a lease that is free is granted even if the context has ended.
  if (registry.held.contains(instance)) return Fail(Errorf("acquire runtime mutation lease: %w", Cause(ctx)));
  registry.held.emplace(instance);
  return std::unique_ptr<MutationLease>(new Lease(&registry, std::string(instance), false));
}

Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work) {
  auto lease = AcquireMutation(journal, ctx, instance, operation);
  if (!lease) return lease.error();
  // The lease is a local, so it is released only after work returns, whether or not it failed.
  // Work must use the context passed to it: acquiring the same instance with the outer one would
  // wait on this very lease.
  return work((*lease)->MutationContext(ctx));
}

}  // namespace qb::gamehost
