/*
 * Hands out one mutation lease per instance and queues the callers that want the same one.
 * AcquireMutation takes a ticket in the instance's table entry and waits until that ticket is
 * first and the entry is free; destroying the Lease frees the entry and wakes the queue. A held
 * lease shares its release flag with the contexts made from it and with nested leases, so they all
 * stop counting as holders together. The table's mutex guards entries and tickets, while the
 * release flags are atomics read without it.
 */
#include "gamehost/nodestate/journal/mutation_leases.h"

#include <atomic>
#include <vector>

#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

struct HeldLease {
  const MutationLeaseTable* table;
  std::string instance;
  // Set when the lease is given back: a context can outlive its lease, and
  // must not pass for a holder once someone else may hold the instance.
  std::shared_ptr<const std::atomic<bool>> released;
};
const ContextKey<std::vector<HeldLease>> kHeldLeases{"game host mutation leases"};

// The release flag of the unreleased lease ctx carries for the instance.
std::shared_ptr<const std::atomic<bool>> carried(const Context& ctx, const MutationLeaseTable* table,
                                                 std::string_view instance) {
  const auto* held = ctx.Value(kHeldLeases);
  if (held == nullptr) return nullptr;
  for (const auto& h : *held) {
    // The table is compared by address, so a lease of another journal does not count even for an
    // instance of the same name. Entries already released stay in the context's list and are
    // passed over here.
    if (h.table == table && h.instance == instance && !h.released->load()) return h.released;
  }
  return nullptr;
}

bool carries(const Context& ctx, const MutationLeaseTable* table, std::string_view instance) {
  return carried(ctx, table, instance) != nullptr;
}

}  // namespace

class MutationLeaseTable::Lease final : public MutationLease {
 public:
  // A held lease.
  Lease(MutationLeaseTable* table, std::string instance) : table_(table), instance_(std::move(instance)) {}
  // A nested lease: it stands for the outer one, whose release flag it reads.
  Lease(MutationLeaseTable* table, std::string instance, std::shared_ptr<const std::atomic<bool>> outer)
      : table_(table), instance_(std::move(instance)), outer_(std::move(outer)) {}
  ~Lease() override {
    // A nested lease ends without touching the table, as the instance still belongs to the outer
    // lease.
    if (outer_) return;
    // The flag is set before the entry is freed. In the other order a new holder could start while
    // old contexts still passed as holding the lease.
    released_->store(true);
    table_->release(instance_);
  }
  Context MutationContext(const Context& ctx) override {
    // A nested lease holds nothing of its own to hand on.
    if (outer_ || carries(ctx, table_, instance_)) return ctx;
    // Leases already carried are copied along, so a context made under inst-1 and then under
    // inst-2 counts as holding both.
    std::vector<HeldLease> held;
    if (const auto* prior = ctx.Value(kHeldLeases)) held = *prior;
    held.push_back({table_, instance_, released_});
    return WithValue(ctx, kHeldLeases, std::move(held));
  }
  bool activeIn(const MutationLeaseTable* table) const override {
    return table == table_ && !(outer_ ? outer_->load() : released_->load());
  }

 private:
  MutationLeaseTable* table_;
  std::string instance_;
  std::shared_ptr<const std::atomic<bool>> outer_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

void MutationLeaseTable::release(const std::string& instance) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(instance);
  if (it == entries_.end()) return;
  it->second.held = false;
  // An entry with waiters must stay, because each of them keeps a reference to it while it sleeps.
  if (it->second.waiters.empty()) {
    entries_.erase(it);
    return;
  }
  // All waiters wake, since they share one condition variable and only the one with the front
  // ticket may go on; the others sleep again.
  it->second.changed.NotifyAll();
}

void MutationLeaseTable::wakeLocked(std::string_view instance) {
  auto it = entries_.find(instance);
  if (it != entries_.end()) it->second.changed.NotifyAll();
}

Error MutationLeaseTable::WithTableHeld(const std::function<Error(bool any_lease_held)>& fn) {
  sync::MutexLock lock(mutex_);
  bool any = false;
  // An entry may exist only because someone waits for it, so the held flag decides and not the
  // map's size. fn runs under the mutex, so it must not call Waiting or destroy a held lease of
  // this table.
  for (const auto& [key, entry] : entries_) any = any || entry.held;
  return fn(any);
}

std::size_t MutationLeaseTable::Waiting(std::string_view key) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.waiters.size();
}

MutationLeaseTable& MutationLeases(Journal& journal) { return journal.Registry<MutationLeaseTable>(); }

qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation) {
  if (!StableIdentifier(instance) || !StableKey(operation)) {
    return Fail(Errorf("%w: runtime mutation operation is invalid", ErrInvalidCommand));
  }
  MutationLeaseTable& table = MutationLeases(journal);
  // A caller that already holds the instance must not queue: it would wait for its own lease.
  if (auto outer = carried(ctx, &table, instance)) {
    return std::unique_ptr<MutationLease>(new MutationLeaseTable::Lease(&table, std::string(instance), outer));
  }
  // Registered before the table's lock is taken: the function may run at
  // once when ctx has already ended.
  auto wake = AfterFunc(ctx, [&table, key = std::string(instance)] {
    sync::MutexLock lock(table.mutex_);
    table.wakeLocked(key);
  });
  sync::UniqueLock lock(table.mutex_);
  // Creates the entry for a free instance. The reference stays good during the wait because
  // release keeps an entry that has waiters, and this ticket is among them.
  auto& entry = table.entries_[std::string(instance)];
  const std::uint64_t ticket = table.nextTicket_++;
  entry.waiters.push_back(ticket);
  // First come, first served: only the longest waiter takes a free key.
  entry.changed.Wait(lock, [&]() REQUIRES(table.mutex_) { return (!entry.held && entry.waiters.front() == ticket) || ctx.Err(); });
  // The lease itself is tested again, not the context. A caller that is first in line for a free
  // instance gets the lease even if its context has just ended; only one that still cannot have it
  // gives up.
  if (entry.held || entry.waiters.front() != ticket) {
    std::erase(entry.waiters, ticket);
    if (!entry.held && entry.waiters.empty()) {
      // This caller was the last user of a free entry, so nobody else would remove it. The entry
      // reference is dead after this.
      table.entries_.erase(table.entries_.find(instance));
    } else {
      entry.changed.NotifyAll();  // the next in line may now be first
    }
    return Fail(Errorf("acquire runtime mutation lease: %w", Cause(ctx)));
  }
  entry.waiters.pop_front();
  entry.held = true;
  return std::unique_ptr<MutationLease>(new MutationLeaseTable::Lease(&table, std::string(instance)));
}

bool MutationLeaseActive(Journal& journal, const MutationLease& lease) {
  return lease.activeIn(&MutationLeases(journal));
}

bool MutationContextActive(Journal& journal, const Context& ctx, std::string_view key) {
  return carries(ctx, &MutationLeases(journal), key);
}

Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work) {
  // The lease lives until this function returns, so it is also released when work fails or throws.
  // A context that work keeps for later no longer counts as holding it.
  auto lease = AcquireMutation(journal, ctx, instance, operation);
  if (!lease) return lease.error();
  return work((*lease)->MutationContext(ctx));
}

Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const JournalLease&)>& work) {
  // JournalLease only refers to the context, so work must not keep it after it returns.
  return WithMutation(journal, ctx, instance, operation,
                      [&](const Context& leased) { return work(JournalLease::Carried(leased)); });
}

}  // namespace qb::gamehost
