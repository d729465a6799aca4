// Instance data references: while one is held, the instance's data is in
// use (a command, a backup, a restore, a retention step) and instance
// deletion holds off. One holder per reference identifier runs at a time in
// the process; the reference is a row of instance_data_references for the
// duration of the work.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// Takes the reference (ErrInvalidCommand for identifiers that are not stable
// opaque identifiers; ErrDeletionBusy while the instance has any deletion
// record, staged, directory or direct, or a creation-absence record, or when the reference is held for another
// instance), runs the work, then deletes the row on a context that ignores
// the caller's cancellation. The work's error joined with the release's.
Error WithDataReference(Journal& journal, const Context& ctx, std::string_view instance_id,
                        std::string_view reference_id, const std::function<Error(const Context&)>& work);

// Whether a holder in this process has a reference on the instance, on the
// caller's statement (inside its transaction). Reference rows no holder of
// this process holds were left by a process that died holding them (one
// process at a time opens the journal); they are deleted here, so that they
// cannot hold off the instance's deletion for ever.
Result<bool> instanceDataReferenced(Journal& journal, RuntimeStatement& db, std::string_view instance_id);

}  // namespace qb::gamehost
