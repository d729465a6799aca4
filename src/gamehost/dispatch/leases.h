// The in-process mutation lease of an instance: one holder at a time per
// instance, whatever the operation name, re-entrant for a context that
// already carries the lease. Every change to an instance (a command, the
// supervisor, scheduled work) runs under it.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/dispatch/dispatcher.h"
#include "gamehost/journal/journal.h"

namespace qb::gamehost {

// Waits for the instance's lease (or ctx's end). The operation must be a
// stable key ("%w: runtime mutation operation is invalid").
qb::Result<std::unique_ptr<MutationLease>> AcquireMutation(Journal& journal, const Context& ctx,
                                                           std::string_view instance, std::string_view operation);

// Acquires, runs work with a context carrying the lease, releases.
Error WithMutation(Journal& journal, const Context& ctx, std::string_view instance, std::string_view operation,
                   const std::function<Error(const Context&)>& work);

}  // namespace qb::gamehost
