/*
 * Checks command records against each other: deletion progress against its checkpoint's hash, a
 * deletion result against the command's intent, and a finished install against the table of
 * revoked creations.
 */
#include "gamehost/journal/deletion_terminal.h"

#include <variant>

#include "base/crypto/sha256.h"
#include "gamehost/deletionwire/deletionwire.h"

namespace qb::gamehost {

Result<std::optional<std::string>> encodeDeletionProgress(const Checkpoint& checkpoint) {
  // An empty optional is success with nothing to encode, not a failure.
  if (!checkpoint.DeletionProgress) return std::optional<std::string>();
  auto json = deletionwire::MarshalJSON(*checkpoint.DeletionProgress);
  if (!json) return Fail(ErrInvalidCommand);
  // The hash covers the exact bytes marshalled here, so a change in the JSON form makes
  // checkpoints hashed over the old form fail.
  if (crypto::Sha256Sum(*json) != checkpoint.StateSHA256) return Fail(ErrInvalidCommand);
  return std::optional<std::string>(std::move(*json));
}

Error validateDeletionTerminal(const Command& command, const CommandResult& result) {
  if (command.Type != CommandType::DeleteInstance) {
    if (result.InstanceDeletionResult) return ErrInvalidCommand;
    return {};
  }
  // Outside state 1 the deletion result may be missing, but one that is present is still checked
  // in full below.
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
  // EXISTS yields a row either way, so an error here means a failed query, not a missing
  // revocation.
  auto revoked = db.QueryOne<bool>(
      "SELECT EXISTS(SELECT 1 FROM instance_creation_revocations WHERE command_id=?)", command.ID);
  if (!revoked) return revoked.error();
  if (*revoked) return ErrPermissionEpoch;
  return {};
}

}  // namespace qb::gamehost
