// Whether an instance's leftover stage directories may be removed.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Whether the instance's leftover stage directories may be removed: it
// has at least one operation, every one of them terminal, no pending
// local protection and no blocked native head. ErrInvalidValue for an
// invalid ID.
Result<bool> TerminalStagingAllowed(Journal& journal, const Context& ctx, const domain::ID& instance_id);

}  // namespace qb::modmanager::journal
