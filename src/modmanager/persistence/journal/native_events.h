// The record of native application events: each checked against the stored
// state before it advances the application and the head.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Records the next event of its application at now, after every check of
// the stored state (sequence, status rule, file and permission steps,
// inventory coverage, package results), and advances the application and,
// when it is the current one, the head. The same event again returns the
// stored entry; another one at a used sequence is ErrConflict.
Result<NativeOutbox> RecordNativeEvent(Journal& journal, const Context& ctx,
                                       const hostcontrol::NativeApplicationEvent& event,
                                       const std::optional<NativeInventory>& inventory, Time now);

// Binds a signed native recovery command (revision and digest) to an
// application that waits in RECOVERY_REQUIRED; the same claim again
// succeeds unwritten.
Error ClaimNativeRecovery(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                          std::uint64_t revision, const domain::Digest& command_sha256,
                          const domain::Digest& snapshot_sha256, const domain::Digest& journal_sha256);

}  // namespace qb::modmanager::journal
