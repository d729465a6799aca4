// What a state synchronisation reads of an operation, and the trust
// watermarks: the highest revision of signed material accepted per scope.
#pragma once

#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/operation.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/events.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Where an operation stands for a state synchronisation: the operation and
// the event of its last persisted receipt, none before its first receipt.
struct OperationSnapshot {
  journal::Operation Operation;
  std::optional<modwire::Event> Event;
};

// The operation named by a SyncState command's binding, a later command of
// its current attempt, read in one transaction with its last receipt.
Result<OperationSnapshot> Snapshot(Journal& journal, const Context& ctx, const modwire::Binding& binding);

// The highest trust revision accepted in scope (TEST or PRODUCTION); 0
// before any.
Result<domain::Decimal> TrustFloor(Journal& journal, const Context& ctx, const std::string& scope);

// Raises the scope's floor to the evidence's revision; a lower revision is
// ErrConflict and the floor stays.
Error RememberTrust(Journal& journal, const Context& ctx, const std::string& scope, const signing::Evidence& evidence);

}  // namespace qb::modmanager::journal
