// Helpers shared by the journal's areas; not for other packages.
#pragma once

#include "base/sqlite/sqlite.h"
#include "modmanager/persistence/journal/journal.h"

namespace qb::modmanager::journal {

// Nothing when the statement changed exactly one row; ErrConflict when a
// guard let it change none (or several); the statement's own error first.
Error requireOne(sqlite::Connection& conn, const Error& exec_err);

// Brings the schema to kSchemaVersion or refuses the file; runs inside the
// opening transaction.
Error migrate(sqlite::Tx& tx);

// The shared operation reader; sqlite::ErrNoRows when absent.
Result<Operation> getOperation(sqlite::Connection& conn, const domain::ID& operation_id);

// Inserts the binding's attempt row; ErrConflict when the attempt or its
// command is already stored.
Error insertAttempt(sqlite::Tx& tx, const wire::Binding& binding);

// Nothing when the binding is the current attempt of its operation and the
// operation is in state; ErrConflict otherwise (also when it is missing).
Error requireState(sqlite::Tx& tx, const char* state, const wire::Binding& binding);

// ErrCancelRequested when a cancel command later than the binding's command
// is stored for this first attempt.
Error checkCancellation(sqlite::Connection& conn, const wire::Binding& binding);

// The cancellation rule of a recorded state change from stored to next:
// CANCELED and a CANCELLATION rollback need a pending cancellation (else
// ErrConflict); entering COMMITTING, SUCCEEDED, FAILED_UNCHANGED or a
// rollback from COMMITTING for another cause is refused while one is pending.
Error checkCancelTransition(sqlite::Tx& tx, const Operation& stored, const domain::OperationStatus& next);

// Path checks of steps and recovery plans.
bool validPath(const domain::RelativePath& path);
Error validateStep(const StepSpec& step, const domain::ID& operation_id);

}  // namespace qb::modmanager::journal
