// The two guards scheduled maintenance needs of the game host, kept in the
// game host's journal: the instance's mutation lease for an occurrence,
// refused while a storage-root migration is in flight, and the re-check of a
// confirmed occurrence against the signed desired state.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/data/maintenance/executor.h"

namespace qb::gamehost::maintenance {

class JournalMutationLocker final : public MutationLocker {
 public:
  explicit JournalMutationLocker(gamehost::Journal& journal) : journal_(journal) {}
  // The lease is named by the operation's part before its first ":" (an
  // occurrence passes "OCCURRENCE:" and its ID).
  Result<std::unique_ptr<MutationLease>> TryAcquire(const Context& ctx, std::string_view instance_id,
                                                    std::string_view operation) override;

 private:
  gamehost::Journal& journal_;
};

class JournalConfirmationGuard final : public ConfirmationGuard {
 public:
  explicit JournalConfirmationGuard(gamehost::Journal& journal) : journal_(journal) {}
  Error RevalidateOccurrence(const Context& ctx, const Occurrence& occurrence) override {
    return RevalidateOccurrence(ctx, occurrence.InstanceID);
  }
  // Nothing while the signed desired state still names the instance, else
  // ErrDesiredRevision.
  Error RevalidateOccurrence(const Context& ctx, std::string_view instance_id);

 private:
  gamehost::Journal& journal_;
};

}  // namespace qb::gamehost::maintenance
