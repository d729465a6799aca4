// The stop of an instance creation that a deletion overtakes: the deletion
// fences the INSTALL it names as soon as its batch arrives and cancels the
// creation's runs; when the deletion's own turn comes it waits until every
// run has ended and gives the INSTALL its terminal result, and only then
// deletes.
#pragma once

#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deletion {

// Journals the creation-stopping deletion, checks it against the dispatch
// guard, fences the INSTALL it names (which must be that host's INSTALL of
// the same instance and job, when it was accepted) and cancels its runs
// with ErrCreationStopped. A repeat changes nothing; a deletion already
// finished does nothing more.
Error PreflightCreationStop(Journal& journal, const Context& ctx, const Command& deletion);

// Nothing for any other command. For a creation-stopping deletion: the
// fence again, then a wait for every run of the INSTALL, then its
// "CREATION_STOP_REQUESTED" result. Ends with the context's cause when the
// context ends first; the fence stays.
Error awaitCreationStopped(Journal& journal, const Context& ctx, const Command& deletion);

// The INSTALL's terminal result: the stored one, or "CREATION_STOP_REQUESTED"
// stored now; none when the INSTALL was never accepted.
Result<std::optional<CommandResult>> completeStoppedCreation(Journal& journal, const Context& ctx,
                                                             std::string_view install_id);

}  // namespace qb::gamehost::deletion
