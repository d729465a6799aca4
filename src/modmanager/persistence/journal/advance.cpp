#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

Error validateAdvance(const Operation& op, const modwire::Event& ev, bool claimed) {
  const modwire::Binding& was = op.Binding;
  const modwire::Binding& now = ev.Binding;
  const Error conflict = ErrConflict.AsError();
  if (op.Status.State == "RECOVERY_REQUIRED" && ev.Status.State == "ROLLING_BACK") {
    // A recovery starts a new attempt under a new command.
    if (now.HostID != was.HostID || now.InstanceID != was.InstanceID || now.Attempt <= was.Attempt ||
        (!claimed && now.Attempt != was.Attempt + 1) || now.CommandID == was.CommandID ||
        now.CommandSequence <= was.CommandSequence) {
      return conflict;
    }
  } else if (now != was) {
    return conflict;
  }
  if (ev.EventSeq <= op.EventSeq || domain::Terminal(op.Status.State)) return conflict;
  if (op.RecoveryRevision && ev.RecoveryRevision && *ev.RecoveryRevision < *op.RecoveryRevision) return conflict;
  const std::uint64_t want = op.Generation + (ev.Status.State == "SUCCEEDED" ? 1 : 0);
  if (ev.Generation != want) return conflict;
  if (ev.Status.State == op.Status.State) {
    return ev.Status == op.Status ? Error() : domain::ErrInvalidTransition;
  }
  return domain::Transition(op.Status, ev.Status);
}

Error checkSteps(sqlite::Tx& tx, const Operation& op, const modwire::Event& ev) {
  const std::string& state = ev.Status.State.String();
  const char* forbidden = nullptr;
  if (state == "COMMITTING") {
    // No room left for the generation a success would report.
    return ev.Generation == domain::kMaxDecimal ? ErrConflict.AsError() : Error();
  }
  if (state == "SUCCEEDED") forbidden = "state <> 'APPLIED'";
  if (state == "FAILED_ROLLED_BACK" || state == "CANCELED_ROLLED_BACK") forbidden = "state IN ('INTENT', 'APPLIED')";
  if (!forbidden) return {};
  bool found = QB_TRY(tx.QueryOne<bool>(
      std::string("SELECT EXISTS (SELECT 1 FROM steps WHERE operation_id = ? AND ") + forbidden + ")",
      op.Binding.OperationID.String()));
  return found ? ErrConflict.AsError() : Error();
}

}  // namespace

Result<Receipt> Record(Journal& journal, const Context& ctx, const ReceiptBody& body) {
  return recordReceipt(journal, ctx, body, std::nullopt);
}

Result<Receipt> RecordRecoveryAttempt(Journal& journal, const Context& ctx, const ReceiptBody& body,
                                      const RecoveryClaim& claim) {
  const modwire::Event& ev = body.Event;
  if (ev.Status.State != "ROLLING_BACK" || ev.Binding.Attempt < 2 || claim.PreviousRevision >= domain::kMaxDecimal ||
      !ev.RecoveryRevision || *ev.RecoveryRevision != claim.PreviousRevision + 1 || claim.CommandSHA256.Validate()) {
    return Fail(domain::ErrInvalidValue);
  }
  return recordReceipt(journal, ctx, body, claim);
}

Result<Receipt> recordReceipt(Journal& journal, const Context& ctx, const ReceiptBody& body,
                              const std::optional<RecoveryClaim>& claim,
                              const journal::NativePreparation* preparation) {
  EncodedReceipt enc = QB_TRY(encodeReceipt(body));
  const modwire::Event& ev = enc.Body.Event;
  const std::string& op_id = ev.Binding.OperationID.String();
  journal::Receipt out;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    sqlite::Connection& conn = tx.Conn();
    const Operation op = QB_TRY(getOperation(conn, ev.Binding.OperationID));
    auto stored = getReceipt(conn, ev.Binding.OperationID, ev.EventSeq);
    if (stored) {
      if (op.Binding != ev.Binding || stored->Digest.String() != enc.Digest) return ErrConflict.AsError();
      if (claim) QB_CHECK(checkRecoveryClaim(conn, ev.Binding, claim->CommandSHA256));
      if (preparation) {
        const journal::NativePreparation saved = QB_TRY(nativeRead<journal::NativePreparation>(
            conn, "SELECT body, digest FROM native_preparations WHERE operation_id = ?", op_id));
        if (saved != *preparation) return ErrConflict.AsError();
      }
      out = std::move(*stored);
      return {};
    }
    if (!Is(stored.error(), ErrNotFound)) return stored.error();

    QB_CHECK(validateAdvance(op, ev, claim.has_value()));
    QB_CHECK(checkCancelTransition(tx, op, ev.Status));
    if (ev.Binding.Attempt != op.Binding.Attempt) QB_CHECK(insertAttempt(tx, ev.Binding));
    if (claim) {
      if (op.Status.State != "RECOVERY_REQUIRED" || op.RecoveryRevision != claim->PreviousRevision) {
        return ErrConflict.AsError();
      }
      QB_CHECK(requireOne(conn, tx.Exec("INSERT INTO recovery_claims (operation_id, attempt, command_sha256)"
                                        " VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                                        op_id, ev.Binding.Attempt, claim->CommandSHA256.String())));
    }
    QB_CHECK(checkSteps(tx, op, ev));
    QB_CHECK(tx.Exec("INSERT INTO pending_receipts (operation_id, event_seq, attempt, digest, body)"
                     " VALUES (?, ?, ?, ?, ?)",
                     op_id, ev.EventSeq, ev.Binding.Attempt, enc.Digest, encoding::AsBytes(enc.Bytes)));
    QB_CHECK(saveActual(tx, op, enc.Body));
    if (preparation) QB_CHECK(saveNativePreparation(tx, enc.Body, *preparation));
    std::optional<std::string> cause;
    if (ev.Status.RollbackCause) cause = ev.Status.RollbackCause->String();
    QB_CHECK(requireOne(
        conn, tx.Exec("UPDATE operation SET attempt = ?, generation = ?, state = ?, rollback_cause = ?,"
                      " recovery_revision = ?, event_seq = ? WHERE operation_id = ? AND attempt = ? AND event_seq = ?",
                      ev.Binding.Attempt, ev.Generation, ev.Status.State.String(), cause, ev.RecoveryRevision,
                      ev.EventSeq, op_id, op.Binding.Attempt, op.EventSeq)));
    out = QB_TRY(getReceipt(conn, ev.Binding.OperationID, ev.EventSeq));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace qb::modmanager::journal
