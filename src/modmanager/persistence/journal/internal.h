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

}  // namespace qb::modmanager::journal
