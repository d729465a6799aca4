/*
 * Gives one holder at a time the right to change an instance. The names of held instances sit in a
 * set under the table's mutex, and AcquireMutation waits on a condition variable until the name is
 * gone, then adds it. The returned Lease takes it out again in its destructor and wakes the
 * waiters. MutationContext records the lease in a context, where AcquireMutation looks first, so
 * nested work does not wait for itself. A lease points into the table, so the journal must outlive
 * it.
 */
#include "gamehost/journal/mutation_leases.h"

#include <atomic>
#include <vector>

#include "gamehost/command/identifiers.h"

namespace qb::gamehost {

namespace {

struct HeldLease {
  // Compared by address, so a lease on the same instance name in another journal's table does not
  // match.
  const MutationLeaseTable* table;
  std::string instance;
  // Set when the lease is given back: a context can outlive its lease, and
  // must not pass for a holder once someone else may hold the instance.
  std::shared_ptr<const std::atomic<bool>> released;
};
const ContextKey<std::vector<HeldLease>> kHeldLeases{"game host mutation leases"};

bool carries(const Context& ctx, const MutationLeaseTable* table, std::string_view instance) {
  const auto* held = ctx.Value(kHeldLeases);
  if (held == nullptr) return false;
  for (const auto& h : *held) {
    if (h.table == table && h.instance == instance && !h.released->load()) return true;
  }
  return false;
}

}  // namespace

class MutationLeaseTable::Lease final : public MutationLease {
 public:
  Lease(MutationLeaseTable* table, std::string instance, bool nested)
      : table_(table), instance_(std::move(instance)), nested_(nested) {}
  ~Lease() override {
    // A nested lease added no name to the set; erasing here would end the outer lease early.
    if (nested_) return;
    // Set before the name leaves the set. In the other order a new holder could start while old
    // contexts still passed as holders.
    released_->store(true);
    {
      std::lock_guard lock(table_->mutex_);
      table_->held_.erase(instance_);
    }
    // One condition variable serves all instances, so waking a single waiter could pick one that
    // waits for another name.
    table_->released_.notify_all();
  }
  Context MutationContext(const Context& ctx) override {
    // A nested lease holds nothing of its own to hand on.
    if (nested_ || carries(ctx, table_, instance_)) return ctx;
    // The earlier list is copied and extended, so leases on other instances stay visible in the
    // new context.
    std::vector<HeldLease> held;
    if (const auto* prior = ctx.Value(kHeldLeases)) held = *prior;
    held.push_back({table_, instance_, released_});
    return WithValue(ctx, kHeldLeases, std::move(held));
  }

 private:
  MutationLeaseTable* table_;
  std::string instance_;
  bool nested_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

Error MutationLeaseTable::WithLocked(const std::function<Error(bool any_lease_held)>& fn) {
  std::lock_guard lock(mutex_);
  // fn must not acquire or give back a lease of this table: both lock the same non-recursive
  // mutex.
  return fn(!held_.empty());
}

MutationLeaseTable& MutationLeases(Journal& journal) { return journal.Registry<MutationLeaseTable>(); }

qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation) {
  if (!StableIdentifier(instance) || !StableKey(operation)) {
    return Fail(Errorf("%w: runtime mutation operation is invalid", ErrInvalidCommand));
  }
  MutationLeaseTable& table = MutationLeases(journal);
  if (carries(ctx, &table, instance)) {
    return std::unique_ptr<MutationLease>(new MutationLeaseTable::Lease(&table, std::string(instance), true));
  }
  // Registered before the table's lock is taken: the function may run at
  // once when ctx has already ended.
  auto wake = AfterFunc(ctx, [&table] {
    { std::lock_guard lock(table.mutex_); }
    // Passing through the lock first means a waiter is either already asleep or has yet to test
    // ctx.Err(), so this wake cannot fall between its test and its sleep.
    table.released_.notify_all();
  });
  std::unique_lock lock(table.mutex_);
  table.released_.wait(lock, [&] { return !table.held_.contains(instance) || ctx.Err(); });
  // Tests the set, not ctx: a free instance is granted even when ctx has ended.
  if (table.held_.contains(instance)) return Fail(Errorf("acquire runtime mutation lease: %w", Cause(ctx)));
  table.held_.emplace(instance);
  return std::unique_ptr<MutationLease>(new MutationLeaseTable::Lease(&table, std::string(instance), false));
}

Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work) {
  auto lease = AcquireMutation(journal, ctx, instance, operation);
  if (!lease) return lease.error();
  // The lease lives until work has returned, and a context kept beyond that no longer counts as a
  // holder.
  return work((*lease)->MutationContext(ctx));
}

}  // namespace qb::gamehost
