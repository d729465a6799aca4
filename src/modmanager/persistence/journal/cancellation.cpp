/*
 * Stores a cancel command for an operation and uses it to decide which later state changes may go
 * through. A request becomes one row in cancellation_requests, looked up by operation;
 * checkCancelTransition asks checkCancellation whether such a request is pending and turns the
 * answer into a permit or a refusal. The request may come before its operation is known, so a
 * missing operation is no obstacle to storing it.
 */
#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

Result<bool> RequestCancellation(Journal& journal, const Context& ctx, const modwire::Binding& cancel,
                                 const domain::Digest& command_sha256) {
  if (cancel.Validate() || cancel.Attempt != 1 || command_sha256.Validate()) return Fail(domain::ErrInvalidValue);
  bool accepted = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const std::string& op = cancel.OperationID.String();
    // Looked up by operation alone, so a second cancel for the same operation meets the first one
    // here and is compared with it.
    auto stored = tx.QueryOne<std::string, std::string, std::int64_t, std::string, std::int64_t, std::string>(
        "SELECT instance_id, host_id, attempt, command_id, command_sequence, command_sha256"
        " FROM cancellation_requests WHERE operation_id = ?",
        op);
    if (stored) {
      auto [inst, host, attempt, cmd, seq, sha] = *stored;
      const modwire::Binding was{.HostID = host,
                              .InstanceID = inst,
                              .CommandID = cmd,
                              .OperationID = cancel.OperationID,
                              .Attempt = static_cast<std::uint64_t>(attempt),
                              .CommandSequence = static_cast<std::uint64_t>(seq)};
      if (was != cancel || sha != command_sha256.String()) return ErrConflict.AsError();
      accepted = true;
      return {};
    }
    // Only a missing row leads on to a new request; a failed read must not pass for "no earlier
    // cancel".
    if (!Is(stored.error(), ErrNotFound)) return stored.error();

    auto operation = getOperation(tx.Conn(), cancel.OperationID);
    if (!operation && !Is(operation.error(), ErrNotFound)) return operation.error();
    if (operation) {
      const modwire::Binding& current = operation->Binding;
      // Tested before the state, so a cancel naming another instance or host gets ErrConflict even
      // when the operation has finished.
      if (current.InstanceID != cancel.InstanceID || current.HostID != cancel.HostID) return ErrConflict.AsError();
      const auto& state = operation->Status.State;
      // Ends without an error and without a row: accepted is still false, which tells the caller
      // the cancel came too late.
      if (state != "QUEUED" && state != "PREPARING" && state != "VALIDATING" && state != "COMMITTING") return {};
      // The cancel must be a separate command with a strictly higher sequence: against an
      // operation whose command has sequence 10, 11 passes while 10 and 5 conflict.
      if (current.Attempt != 1 || current.CommandID == cancel.CommandID ||
          current.CommandSequence >= cancel.CommandSequence) {
        return ErrConflict.AsError();
      }
    }
    // A request for an operation not yet known is kept: it takes effect if
    // an earlier command starts that operation later.
    QB_CHECK(requireOne(tx.Conn(),
                        tx.Exec("INSERT INTO cancellation_requests (operation_id, instance_id, host_id, attempt,"
                                " command_id, command_sequence, command_sha256) VALUES (?, ?, ?, ?, ?, ?, ?)"
                                " ON CONFLICT DO NOTHING",
                                op, cancel.InstanceID.String(), cancel.HostID.String(), cancel.Attempt,
                                cancel.CommandID.String(), cancel.CommandSequence, command_sha256.String())));
    // Reached only when one row went in. A clash with a stored row, such as a command ID already
    // used to cancel another operation, inserts nothing, and requireOne turns that into
    // ErrConflict.
    accepted = true;
    return {};
  });
  if (err) return Fail(err);
  return accepted;
}

Error CheckCancellation(Journal& journal, const Context& ctx, const modwire::Binding& binding) {
  if (binding.Validate()) return domain::ErrInvalidValue;
  return journal.With(ctx, [&](sqlite::Connection& conn) { return checkCancellation(conn, binding); });
}

Error checkCancelTransition(sqlite::Tx& tx, const Operation& stored, const domain::OperationStatus& next) {
  const auto& to = next.State;
  // A rollback is guarded only when it leaves COMMITTING, so the stored state matters here as well
  // as the next one.
  const bool applies = to == "COMMITTING" || to == "SUCCEEDED" || to == "FAILED_UNCHANGED" || to == "CANCELED" ||
                       (to == "ROLLING_BACK" && stored.Status.State == "COMMITTING");
  if (!applies) return {};
  Error pending = checkCancellation(tx.Conn(), stored.Binding);
  const bool cancelling = to == "CANCELED" || (to == "ROLLING_BACK" && next.RollbackCause &&
                                               *next.RollbackCause == "CANCELLATION");
  if (!cancelling) return pending;
  // For a cancelling change the meaning flips: ErrCancelRequested is the permission it needs, any
  // other error is passed on, and no pending cancel is the conflict.
  if (Is(pending, ErrCancelRequested)) return {};
  if (pending) return pending;
  return ErrConflict.AsError();
}

}  // namespace qb::modmanager::journal
