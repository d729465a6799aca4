// The two guards scheduled maintenance needs of the game host: the
// instance's mutation lease for an occurrence, refused while a storage-root
// migration is in flight, and the re-check of a confirmed occurrence
// against the signed desired state.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/data/maintenance/executor.h"

namespace qb::gamehost::execution {

inline const Error& ErrInstanceBusy = maintenance::ErrInstanceBusy;

class MutationLocker final : public maintenance::MutationLocker {
 public:
  explicit MutationLocker(Journal& journal) : journal_(journal) {}
  // The lease is named by the operation's part before its first ":" (an
  // occurrence passes "OCCURRENCE:" and its ID).
  Result<std::unique_ptr<MutationLease>> TryAcquire(const Context& ctx, std::string_view instance_id,
                                                    std::string_view operation) override;

 private:
  Journal& journal_;
};

class ConfirmationGuard final : public maintenance::ConfirmationGuard {
 public:
  explicit ConfirmationGuard(Journal& journal) : journal_(journal) {}
  Error RevalidateOccurrence(const Context& ctx, const maintenance::Occurrence& occurrence) override {
    return RevalidateOccurrence(ctx, occurrence.InstanceID);
  }
  // Nothing while the signed desired state still names the instance, else
  // ErrDesiredRevision.
  Error RevalidateOccurrence(const Context& ctx, std::string_view instance_id);

 private:
  Journal& journal_;
};

}  // namespace qb::gamehost::execution
