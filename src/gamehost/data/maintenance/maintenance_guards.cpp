/*
 * Both guards answer from the shared journal alone and keep no state beyond their reference to it:
 * one decides whether a mutation lease may be taken now, the other whether an instance is still
 * desired for the host of the installed credential pair.
 */
#include "gamehost/data/maintenance/maintenance_guards.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/node/storage_root_state.h"

namespace qb::gamehost::maintenance {

Result<std::unique_ptr<MutationLease>> JournalMutationLocker::TryAcquire(const Context& ctx,
                                                                         std::string_view instance_id,
                                                                         std::string_view operation) {
  Result<StorageRootState> state = LoadStorageRootState(journal_, ctx);
  // A root state that was never recorded counts as no migration; other read errors refuse the
  // lease.
  if (!state && !Is(state.error(), ErrRecordNotFound)) return Fail(state.error());
  if (state && state->State == "MIGRATING") {
    return Fail(Errorf("%w: storage root migration is in flight", ErrInstanceBusy));
  }
  // Without a colon, find gives npos and substr keeps the whole text: "RESTART" stays as it is,
  // "OCCURRENCE:x" becomes "OCCURRENCE".
  const std::string_view lease = operation.substr(0, operation.find(':'));
  return AcquireMutation(journal_, ctx, instance_id, lease);
}

Error JournalConfirmationGuard::RevalidateOccurrence(const Context& ctx, std::string_view instance_id) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal_, ctx));
  auto snapshots = QB_TRY(Snapshots(journal_, ctx, pair.HostID));
  for (const DesiredInstance& in : snapshots.first.Instances) {
    if (in.InstanceID == instance_id) return {};
  }
  return ErrDesiredRevision;
}

}  // namespace qb::gamehost::maintenance
