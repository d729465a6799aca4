// The sweep of leftover mod stage directories: every instance folder of the
// mod manager's staging parent whose operations have all ended (the mod
// journal's answer) is cleared of the stage directories that finished or
// abandoned preparations left behind.
//
//   Error err = SweepStaging(ctx, journal, heldStagingParent, openStage);
//
// The parent holds one folder per instance, named by the instance's ID in
// its canonical text; anything else in it (files, links, other names) is
// left alone. It is held by the caller, opened from a trusted anchor: the
// sweep lists it and each stage is opened beneath that same handle, so a
// folder on the way swapped for a link meanwhile leads nowhere.
#pragma once

#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::modexecution {

// Opens one instance's stage folder beneath the held parent the sweep lists
// (the caller decides how, never by the parent's path).
using OpenInstanceStage =
    std::function<Result<fs::Dir>(const Context&, const fs::Dir& parent, const ::qb::modmanager::domain::ID&)>;

// Failures are MOD_WRITE_FAILED (one, however many instances failed), joined
// with the context's cause when it ended the sweep. The parent missing or
// unreadable, or the journal unable to answer, ends the sweep; an instance
// whose stage cannot be opened or swept does not stop the others.
Error SweepStaging(const Context& ctx, ::qb::modmanager::journal::Journal& journal, const fs::Dir& parent,
                   const OpenInstanceStage& openStage);

}  // namespace qb::gamehost::modexecution
