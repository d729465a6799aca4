/*
 * Checks command results and checkpoints for consistency with the command and with the journal's
 * rows. validateDeletionTerminal compares only the command with its result, while
 * validateExecutedDeletion reads the rows of the kind of deletion the evidence names.
 * guardCreationCompletion stops an install from completing once its creation is revoked, and
 * encodeDeletionProgress ties a progress document to the checkpoint's state hash. A result in
 * state 1 must carry evidence if it is a deletion.
 */
#include "gamehost/nodestate/journal/deletion_terminal.h"

#include <variant>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"
#include "gamehost/nodestate/journal/deletion_record.h"
#include "gamehost/nodestate/journal/directory_deletion.h"

namespace qb::gamehost {

Result<std::optional<std::string>> encodeDeletionProgress(const Checkpoint& checkpoint) {
  if (!checkpoint.DeletionProgress) return std::optional<std::string>();
  auto json = deletionwire::MarshalJSON(*checkpoint.DeletionProgress);
  if (!json) return Fail(ErrInvalidCommand);
  if (crypto::Sha256Sum(*json) != checkpoint.StateSHA256) return Fail(ErrInvalidCommand);
  // Hands back the very text that was hashed, so the caller gets bytes that match StateSHA256.
  return std::optional<std::string>(std::move(*json));
}

Error validateDeletionTerminal(const Command& command, const CommandResult& result) {
  if (command.Type != CommandType::DeleteInstance) {
    if (result.InstanceDeletionResult) return ErrInvalidCommand;
    return {};
  }
  // Without evidence, only state 1 is held to the rules below; evidence in any other state is
  // still checked against the intent.
  if (result.State != 1 && !result.InstanceDeletionResult) return {};
  const auto* payload =
      command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || !payload->InstanceDeletionIntent || !result.InstanceDeletionResult) {
    return ErrInvalidCommand;
  }
  return result.InstanceDeletionResult->ValidateIntent(*payload->InstanceDeletionIntent);
}

Error guardCreationCompletion(RuntimeStatement& db, const Command& command, const CommandResult& result) {
  if (command.Type != CommandType::Install || result.State != 1) return {};
  // EXISTS yields a row either way, so an error here is a failed query and not a missing
  // revocation.
  auto revoked = db.QueryOne<bool>(
      "SELECT EXISTS(SELECT 1 FROM instance_creation_revocations WHERE command_id=?)", command.ID);
  if (!revoked) return revoked.error();
  if (*revoked) return ErrPermissionEpoch;
  return {};
}

Error validateExecutedDeletion(RuntimeStatement& db, const Command& command, const CommandResult& result) {
  if (command.Type != CommandType::DeleteInstance) return {};
  const auto& evidence = result.InstanceDeletionResult;
  if (result.State != 1 && !evidence) return {};
  if (!evidence) return Errorf("%w: a completed deletion carries no evidence", ErrInvalidCommand);
  // The first kind of evidence present picks the check, in the order direct, root absence,
  // directory; with none of them the deletion is treated as staged.
  if (evidence->DirectOutcome) {
    auto root = db.QueryOne<std::string>("SELECT root FROM instance_direct_deletions WHERE command_id = ?",
                                         command.ID);
    if (!root) return root.error();
    if (root->empty()) return Errorf("%w: direct deletion root is empty", ErrJournalCorrupt);
    const auto& outcome = *evidence->DirectOutcome;
    // Only an INCOMPLETE cleanup has its path compared: if the row's root is /data/a, the outcome
    // must name exactly /data/a.
    if (outcome.CleanupState == "INCOMPLETE" && outcome.ManualCleanupPath != *root) {
      return Errorf("%w: manual cleanup path is not the deleted root", ErrJournalCorrupt);
    }
    return {};
  }
  if (evidence->RootAbsenceEvidence) return validateExecutedCreationAbsence(db, command, result);
  if (evidence->DirectoryEvidence) return validateExecutedDirectoryDeletion(db, command, result);
  // A staged deletion: its frozen record must exist for this command, hold
  // together, be carried out to its last action, answer the same intent,
  // and have planned exactly the retained manifest the result reports.
  DeletionRecord record = QB_TRY(loadDeletionRecord(db, command.ID));
  // A plan of three actions passes only at Next 3; a plan with a manifest but no actions passes at
  // 0.
  if (!record.Manifest || static_cast<std::uint64_t>(record.Next) != record.Actions.size()) {
    return Errorf("%w: staged deletion is not finished", ErrJournalCorrupt);
  }
  const Digest intent_sha = QB_TRY(record.Intent.SHA256());
  if (intent_sha != evidence->IntentSHA256) {
    return Errorf("%w: deletion record answers another intent", ErrJournalCorrupt);
  }
  const std::string planned = QB_TRY(json::Marshal(*record.Manifest));
  // A result without a manifest is compared as a default one, so it passes only when the planned
  // manifest encodes to the same JSON.
  const std::string reported = QB_TRY(json::Marshal(evidence->RetainedManifest.value_or(RetainedManifest{})));
  if (planned != reported) return Errorf("%w: retained manifest differs from the plan", ErrInvalidCommand);
  return {};
}

}  // namespace qb::gamehost
