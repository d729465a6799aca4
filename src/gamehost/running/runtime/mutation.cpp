/*
 * Runs a piece of work under an instance's mutation lease and decides whether the caller sees the
 * acquisition's, the work's or the release's error.
 */
#include "gamehost/running/runtime/mutation.h"

#include <memory>

#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

Error withMutationLease(StateStore& store, const Context& ctx, std::string_view instance_id, std::string_view operation,
                        std::string_view lease_step, const std::function<Error(MutationLease& lease)>& work) {
  auto acquired = store.AcquireMutation(ctx, instance_id, operation);
  if (!acquired) return NewFailure(kRuntimeStateConflict, lease_step, acquired.error());
  std::unique_ptr<MutationLease> lease = std::move(*acquired);
  if (!lease) return NewFailure(kRuntimeStateConflict, "release_mutation_lease");

  Error result = work(*lease);
  // The release comes before result is examined, so the lease is given back after failed work too.
  Error released = lease->Release();
  if (result) return result;
  if (released) return NewFailure(kRuntimeStateConflict, "release_mutation_lease", released);
  return {};
}

}  // namespace qb::gamehost::runtime
