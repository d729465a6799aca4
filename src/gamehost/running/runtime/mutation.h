// The lease discipline every state-changing supervisor operation follows:
// take the instance's mutation lease from the store, do the work, and give
// the lease back last, on every way out. For the supervisor's operations
// only; the rest of the game host takes leases through the journal.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/running/runtime/state_store.h"

namespace qb::gamehost::runtime {

// Takes the lease of instance_id under operation ("PREPARE", "START",
// "STOP", ...) and runs work with it; work's own clean-up runs inside it, so
// the lease is released after it. A refused acquisition is
// RUNTIME_STATE_CONFLICT lease_step with the store's error as cause, and
// work does not run. A store that answers with neither a lease nor an error
// gives RUNTIME_STATE_CONFLICT "release_mutation_lease" before work runs:
// work must not change an instance nobody holds. A failed Release becomes
// RUNTIME_STATE_CONFLICT "release_mutation_lease" with the release error as
// cause, unless work failed, whose error then stands alone.
Error withMutationLease(StateStore& store, const Context& ctx, std::string_view instance_id, std::string_view operation,
                        std::string_view lease_step, const std::function<Error(MutationLease& lease)>& work);

}  // namespace qb::gamehost::runtime
