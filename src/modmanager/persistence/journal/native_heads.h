// The native head of an instance (its prepared and applied native
// generations) and the native applications of its game runs.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Creates the instance's head (APPLIED, stopped, revision 1) from a seed of
// ownership NEW whose empty-set digest is that of the instance's empty set,
// or refreshes the policy digest of an untouched head of the same seed.
// ErrConflict when the instance already has mod history or another head.
Error InitializeNative(Journal& journal, const Context& ctx, const NativeSeed& seed);

// Moves the head to the next prepared generation: expected_revision must
// be the head's, the head not blocked and no event of the instance still
// unacknowledged. A repeat of the prepared set succeeds unwritten.
Error PrepareNative(Journal& journal, const Context& ctx, const domain::ID& instance_id, const domain::ID& host_id,
                    const domain::ID& account_id, std::uint64_t expected_revision, const ActualSet& set,
                    const domain::Digest& policy_sha256);

// Opens the native application of a start command at now; the head becomes
// APPLYING and blocked. True only when this call created it.
Result<bool> BeginNative(Journal& journal, const Context& ctx, const NativeBegin& begin, Time now);

// ErrNotFound when the instance has no head.
Result<NativeHead> GetNativeHead(Journal& journal, const Context& ctx, const domain::ID& instance_id);

// The application the binding names; ErrConflict when it was bound
// otherwise.
Result<NativeApplication> GetNativeApplication(Journal& journal, const Context& ctx,
                                               const modwire::NativeApplicationBinding& binding);
Result<NativeApplication> NativeApplicationByID(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                                                const domain::ID& application_id);

// The application the head names; ErrConflict when it names none.
Result<NativeApplication> CurrentNativeApplication(Journal& journal, const Context& ctx, const domain::ID& instance_id);

// Nothing while that application still holds the instance (APPLYING or
// RECOVERY_REQUIRED); ErrConflict otherwise.
Error HoldNative(Journal& journal, const Context& ctx, const domain::ID& instance_id, const domain::ID& application_id);

}  // namespace qb::modmanager::journal
