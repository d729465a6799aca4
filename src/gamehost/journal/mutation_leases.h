// The in-process mutation lease of an instance: one holder at a time per
// instance, whatever the operation name, re-entrant for a context that
// already carries the lease. Every change to an instance (a command, the
// supervisor, scheduled work) runs under it. The table of leases is kept
// with the journal, one per journal, so that the dispatcher and the node
// state that must wait for quiet instances (the backup repository change)
// see the same leases.
//
//   auto lease = QB_TRY(AcquireMutation(journal, ctx, instance, "COMMAND"));
//   QB_CHECK(work(lease->MutationContext(ctx)));   // released with the lease
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/journal/journal.h"

namespace qb::gamehost {

// A held lease; released when destroyed.
class MutationLease {
 public:
  virtual ~MutationLease() = default;
  // A context that carries the lease, so nested acquisitions are re-entrant.
  virtual Context MutationContext(const Context& ctx) = 0;
};

// The journal's table of per-instance mutation leases (reach it through
// MutationLeases). Thread-safe.
class MutationLeaseTable {
 public:
  // Runs fn holding the table's lock, telling it whether any instance holds
  // a lease: no lease is taken or given back until fn returns.
  Error WithLocked(const std::function<Error(bool any_lease_held)>& fn);

 private:
  friend qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal&, const Context&, std::string_view,
                                                                    std::string_view);
  class Lease;
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
};

// The journal's one lease table.
MutationLeaseTable& MutationLeases(Journal& journal);

// Waits for the instance's lease (or ctx's end). The operation must be a
// stable key ("%w: runtime mutation operation is invalid").
qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation);

// Acquires, runs work with a context carrying the lease, releases.
Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work);

}  // namespace qb::gamehost
