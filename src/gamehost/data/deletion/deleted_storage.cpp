// The journal side of custom instance storage after a deletion: which
// acknowledged deletions still owe the clean-up of their custom root, the
// record marked once the instance's directory is gone, and the record
// released (or kept for a retained dataset) once the removal is durable.
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/deletion_terminal.h"

namespace qb::gamehost::deletion {
namespace {

// Either kind of evidence is enough. A successful result with neither is unverified: marking then
// does nothing, and releasing removes only a binding in state BOUND.
bool verifiedDirectoryDeletion(const InstanceDeletionResult& result) {
  return result.DirectoryEvidence.has_value() || result.RootAbsenceEvidence.has_value();
}

}  // namespace

// Returns at most 128 command IDs in sequence order. A deletion drops out once its binding is
// marked or removed, which makes room for later ones in the next call.
Result<std::vector<std::string>> AcknowledgedLocalDeletions(Journal& journal, const Context& ctx,
                                                            std::string_view host_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<std::string>> {
    // Terminal state 1 qualifies by itself, state 3 only with a direct outcome in its result: a
    // deletion that ended in 3 without one is not listed. The join also leaves out instances that
    // have no storage binding.
    sqlite::Statement st = QB_TRY(db.Query(
        "SELECT c.command_id FROM command_journal c JOIN instance_storage_bindings b "
        "ON b.instance_id = c.target_id AND b.host_id = c.host_id "
        "WHERE c.host_id = ? AND c.command_type = 13 AND c.acknowledged_at IS NOT NULL "
        "AND (c.terminal_state = 1 OR (c.terminal_state = 3 AND "
        "json_extract(CAST(c.result_json AS TEXT), '$.instance_deletion_result.direct_outcome') IS NOT NULL)) "
        "AND b.directory_deleted = 0 AND b.instance_removed = 0 ORDER BY c.sequence LIMIT 128",
        host_id));
    std::vector<std::string> ids;
    while (QB_TRY(st.Step())) ids.push_back(QB_TRY(st.Column<std::string>(0)));
    return ids;
  });
}

Error MarkInstanceDirectoryDeleted(Journal& journal, const Context& ctx, std::string_view command_id) {
  JournalRecord record = QB_TRY(Record(journal, ctx, command_id));
  // Anything but a verified, successful deletion is passed over without an error, so a caller need
  // not sort the commands first.
  if (record.Command.Type != CommandType::DeleteInstance || !record.Result || record.Result->State != 1 ||
      !record.Result->InstanceDeletionResult || !verifiedDirectoryDeletion(*record.Result->InstanceDeletionResult)) {
    return {};
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // The validation shares the update's transaction, so the flag is set only if the deletion
    // still holds up at that moment. No matching row is fine too, and a repeat writes the same
    // value.
    QB_CHECK(validateExecutedDeletion(tx.Conn(), record.Command, *record.Result));
    return tx.Exec("UPDATE instance_storage_bindings SET directory_deleted=1 WHERE instance_id=? AND host_id=? "
                   "AND state='BOUND'",
                   record.Command.TargetID, record.Command.HostID);
  });
}

Error ReleaseVerifiedDeletedInstanceStorage(Journal& journal, const Context& ctx, std::string_view command_id) {
  JournalRecord record = QB_TRY(Record(journal, ctx, command_id));
  // Unlike the marking above, a command that is not a successful instance deletion is an error
  // here, because rows are about to be deleted on the strength of its result.
  if (record.Command.Type != CommandType::DeleteInstance || !record.Result || record.Result->State != 1 ||
      !record.Result->InstanceDeletionResult) {
    return Errorf("%w: not a finished instance deletion", ErrInvalidCommand);
  }
  const bool verified = verifiedDirectoryDeletion(*record.Result->InstanceDeletionResult);
  const Command& command = record.Command;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Read inside the transaction that acts on it, so a dataset cannot be bound between the check
    // and the delete.
    bool retained = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS(SELECT 1 FROM instance_storage_retained WHERE instance_id=?)", command.TargetID));
    if (verified && retained) {
      // The record stays for the retained dataset that refers to it.
      return tx.Exec("UPDATE instance_storage_bindings SET directory_deleted=1 WHERE instance_id=? AND host_id=?",
                     command.TargetID, command.HostID);
    }
    QB_CHECK(tx.Exec("DELETE FROM instance_storage_retained WHERE instance_id=?", command.TargetID));
    // The last parameter widens the delete: a verified deletion removes the binding in whatever
    // state it is, an unverified one only while it is BOUND.
    return tx.Exec("DELETE FROM instance_storage_bindings WHERE instance_id=? AND host_id=? AND (state='BOUND' OR ?)",
                   command.TargetID, command.HostID, verified);
  });
}

Error BindRetainedInstance(Journal& journal, const Context& ctx, std::string_view dataset_id,
                           std::string_view instance_id) {
  if (!deletionUUID(dataset_id) || !deletionUUID(instance_id)) {
    return Errorf("%w: retained dataset or instance identifier", ErrInvalidCommand);
  }
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // A dataset belongs to one instance for as long as its row exists. Binding it again to the
    // same instance changes nothing, and the WHERE clause keeps the update from moving it to
    // another.
    QB_CHECK(db.Exec("INSERT INTO instance_storage_retained(dataset_id,instance_id) VALUES(?,?) "
                     "ON CONFLICT(dataset_id) DO UPDATE SET instance_id=excluded.instance_id "
                     "WHERE instance_storage_retained.instance_id=excluded.instance_id",
                     dataset_id, instance_id));
    // A conflict with another instance raises no SQL error, so the row is read back. If the
    // dataset is bound to A and the call names B, the row still says A and the call fails with
    // ErrInvalidCommand.
    std::string stored = QB_TRY(
        db.QueryOne<std::string>("SELECT instance_id FROM instance_storage_retained WHERE dataset_id=?", dataset_id));
    if (stored != instance_id) {
      return Errorf("%w: the retained dataset belongs to another instance", ErrInvalidCommand);
    }
    return {};
  });
}

}  // namespace qb::gamehost::deletion
