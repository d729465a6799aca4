// Native file steps and inventories: the frozen step list of a native
// application, moved step by step, and the inventories its events report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/ports.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Freezes the application's step list once, with its private ACL digest,
// while only its first event exists and no process is bound; binds the
// list, the ACL and the permission plan in the journal digest. A repeat of
// the same list succeeds unwritten, another list is ErrConflict.
Error FreezeNativeSteps(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                        const std::vector<NativeStepSpec>& steps, const domain::Digest& private_acl);

// One page of steps with ordinal above after (0 to 100000), at most limit
// (1 to 1000) of them, in ordinal order.
Result<std::vector<NativeStep>> NativeSteps(Journal& journal, const Context& ctx,
                                            const modwire::NativeApplicationBinding& binding, std::int64_t after,
                                            std::int64_t limit);

// The frozen step of an INSTALL target; its State is left empty.
Result<NativeStep> NativeStepForPath(Journal& journal, const Context& ctx,
                                     const modwire::NativeApplicationBinding& binding, const ManagedPath& target);

// PLANNED to INTENT in ordinal order; true only when this call moved it.
Result<bool> BeginNativeStep(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             std::int64_t ordinal);

// INTENT to APPLIED in ordinal order.
Error MarkNativeStepApplied(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                            std::int64_t ordinal);

// INTENT or APPLIED to RESTORED from the last moved step down.
Error MarkNativeStepRestored(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             std::int64_t ordinal);

// The common move to INTENT, APPLIED or RESTORED; true when it changed
// the row, false for a repeat.
Result<bool> AdvanceNativeStep(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                               std::int64_t ordinal, const std::string& next);

// The inventory stored with the application's event seq.
Result<NativeInventory> GetNativeInventory(Journal& journal, const Context& ctx,
                                           const modwire::NativeApplicationBinding& binding, std::uint64_t seq);

// The files of the application's newest inventory; ErrNotFound
// without one.
Result<std::vector<NativeOutput>> LatestNativeInventory(Journal& journal, const Context& ctx,
                                                        const modwire::NativeApplicationBinding& binding);

}  // namespace qb::modmanager::journal
