// The rules that tie a command's checkpoints and terminal to its instance
// deletion intent, applied wherever a checkpoint or result is stored or read.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// No bytes without deletion progress; otherwise the progress's JSON, which
// must hash to the checkpoint's state digest (else ErrInvalidCommand).
Result<std::optional<std::string>> encodeDeletionProgress(const Checkpoint& checkpoint);

// A deletion result only on DELETE_INSTANCE, and there it must answer the
// command's intent; an unsuccessful delete without a deletion result passes.
Error validateDeletionTerminal(const Command& command, const CommandResult& result);

// A DELETE_INSTANCE result that succeeded or carries deletion evidence must
// agree with what the deletion journaled for its command: the recorded root
// of a direct deletion, the journaled absence or directory evidence, or
// the staged deletion record's intent. ErrJournalCorrupt on a mismatch,
// database errors (no row included) unchanged; other commands pass.
Error validateExecutedDeletion(RuntimeStatement& db, const Command& command, const CommandResult& result);

// A successful install whose creation was revoked meanwhile is
// ErrPermissionEpoch.
Error guardCreationCompletion(RuntimeStatement& db, const Command& command, const CommandResult& result);

}  // namespace qb::gamehost
