// The local protection of an instance's mod roots, the host-wide questions
// the lifecycle asks before it starts or moves anything, and the purge of a
// deleted instance.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Whether exactly this protection (host, ownership revision above 0,
// roots digest) is complete: false when there is none or it is pending;
// a legacy protection without a roots digest answers accept_legacy;
// CodePlanStale when the stored one differs.
Result<bool> LocalProtectionComplete(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                                     const domain::ID& host_id, const domain::Decimal& ownership_revision,
                                     const domain::Digest& roots_sha256, bool accept_legacy);

// Records the protection as pending before anything on disk changes. A
// repeat while pending, or the upgrade of a legacy row of the same host
// and revision, succeeds; anything else is ErrConflict.
Error BeginLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                           const domain::ID& host_id, const domain::Decimal& ownership_revision,
                           const domain::Digest& roots_sha256);

// Marks that pending protection complete; ErrConflict otherwise.
Error CompleteLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                              const domain::ID& host_id, const domain::Decimal& ownership_revision,
                              const domain::Digest& roots_sha256);

// Whether the instance is under local protection. A pending (interrupted)
// protection is the error CodeRecoveryRequired, so that nothing runs on
// the instance until it is completed. A malformed ID is false.
Result<bool> LocalProtectionRequired(Journal& journal, const Context& ctx, const domain::ID& instance_id);

// The roots digest of the instance's complete, non-legacy protection;
// ErrNotFound without one.
Result<domain::Digest> LocalProtectionRoots(Journal& journal, const Context& ctx, const domain::ID& instance_id);

// Replaces the roots digest of a complete protection; a repeat succeeds.
Error RebindLocalProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                            const domain::Digest& old_roots, const domain::Digest& new_roots);

// Whether any instance has a recovery gate, a pending local protection or
// a blocked native head: the whole host then waits for mod recovery.
Result<bool> HasLifecycleRecovery(Journal& journal, const Context& ctx);

// Whether the instance has owned files, a local protection or a native
// head, any of which a move of its storage root would break.
Result<bool> HasRelocationProtection(Journal& journal, const Context& ctx, const domain::ID& instance_id);

// Deletes every row of a deleted instance (its Workshop records and the
// trust watermarks stay), in one transaction.
Error PurgeDeletedInstance(Journal& journal, const Context& ctx, const domain::ID& instance_id);

}  // namespace qb::modmanager::journal
