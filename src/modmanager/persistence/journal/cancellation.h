// The cancellation of a mod operation: the cancel command stored against
// the operation's first attempt, and the check every file step makes.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Stores the cancel command of binding (its attempt 1). True when stored,
// now or by an identical earlier call; false when the operation is already
// past cancelling (rolling back, needing recovery or finished).
Result<bool> RequestCancellation(Journal& journal, const Context& ctx, const modwire::Binding& cancel,
                                 const domain::Digest& command_sha256);

// ErrCancelRequested when a cancellation is pending for this attempt.
Error CheckCancellation(Journal& journal, const Context& ctx, const modwire::Binding& binding);

}  // namespace qb::modmanager::journal
