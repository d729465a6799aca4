// The in-process mutation lease of an instance: one holder at a time per
// instance, whatever the operation name, waiters served first come first
// served, re-entrant for a context that already carries the lease. Every change to an instance (a command, the
// supervisor, scheduled work) runs under it. The table of leases is kept
// with the journal, one per journal, so that the dispatcher and the node
// state that must wait for quiet instances (the backup repository change)
// see the same leases.
//
//   auto lease = QB_TRY(AcquireMutation(journal, ctx, instance, "COMMAND"));
//   QB_CHECK(work(lease->MutationContext(ctx)));   // released with the lease
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// A held lease; released when destroyed.
class MutationLeaseTable;
class MutationLease {
 public:
  virtual ~MutationLease() = default;
  // A context that carries the lease, so nested acquisitions are re-entrant.
  virtual Context MutationContext(const Context& ctx) = 0;
  // Whether this is an unreleased lease (held or nested) of that table.
  virtual bool activeIn(const MutationLeaseTable* table) const = 0;
};

// The journal's table of per-instance mutation leases (reach it through
// MutationLeases). Thread-safe.
class MutationLeaseTable {
 public:
  // Runs fn holding the table's lock, telling it whether any instance holds
  // a lease: no lease is taken or given back until fn returns.
  Error WithTableHeld(const std::function<Error(bool any_lease_held)>& fn) EXCLUDES(mutex_);
  // How many callers wait for the key (diagnostics and tests).
  std::size_t Waiting(std::string_view key);

 private:
  friend qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal&, const Context&, std::string_view,
                                                                    std::string_view);
  class Lease;
  // One key: whether it is held, and the tickets of its waiters in the
  // order they began to wait; the key is served in that order. Each key
  // has its own wake-up, so a release wakes only that key's waiters. The
  // entry lives while it is held or waited for (map nodes do not move).
  struct Entry {
    bool held = false;
    std::deque<std::uint64_t> waiters;
    sync::CondVar changed;
  };
  void release(const std::string& instance);
  // Wakes the key's waiters, if it still has any.
  void wakeLocked(std::string_view instance) REQUIRES(mutex_);
  sync::Mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
  std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 0;
};

// The journal's one lease table.
MutationLeaseTable& MutationLeases(Journal& journal);

// Waits for the instance's lease (or ctx's end). The operation must be a
// stable key ("%w: runtime mutation operation is invalid").
qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation);

// Whether the lease is one of this journal's, held or nested, and not
// released (the mod-management lease checks the lease it wraps).
bool MutationLeaseActive(Journal& journal, const MutationLease& lease);
// Whether ctx carries an unreleased lease of this journal for exactly that
// key (callers that must run inside the instance's lease insist on it).
bool MutationContextActive(Journal& journal, const Context& ctx, std::string_view key);

// What a function that must run inside an instance's journal lease takes
// in place of a bare Context, so that its type, not a name ending in Locked
// (which is for a function that REQUIRES a mutex), says the lease is held:
// the context carrying it. WithMutation hands one to its work; where the
// lease was taken elsewhere (a data reference's work, a caller's lease
// passed down), the one place that knows names it with Carried.
class JournalLease {
 public:
  // ctx carries the lease (MutationContext of a held lease).
  static JournalLease Carried(const Context& ctx) { return JournalLease(ctx); }
  const Context& Ctx() const { return ctx_; }

 private:
  explicit JournalLease(const Context& ctx) : ctx_(ctx) {}
  const Context& ctx_;
};

// Acquires, runs work with a context carrying the lease, releases.
Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work);
// The same, for work that takes the lease.
Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const JournalLease&)>& work);

}  // namespace qb::gamehost
