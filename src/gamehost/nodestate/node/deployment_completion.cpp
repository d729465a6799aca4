#include "gamehost/nodestate/node/deployment_completion.h"

#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/atomic_writes.h"

namespace qb::gamehost {

Result<std::vector<JournalRecord>> PendingDeploymentCommands(Journal& journal, const Context& ctx,
                                                             std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  return journal.With(ctx, [&](RuntimeStatement& db) {
    return readJournalRecords(db,
                              "WHERE host_id = ? AND acknowledged_at IS NULL AND EXISTS (SELECT 1 FROM "
                              "game_deployment_journal d WHERE d.operation_id = command_journal.command_id) "
                              "ORDER BY sequence LIMIT 64",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  });
}

namespace {

// The deployment row's success, in the completing transaction.
RuntimeMutation deploymentSucceeded(const std::string& operation, std::int64_t finished) {
  return [operation, finished](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec(
        "UPDATE game_deployment_journal SET phase = 'SUCCEEDED', terminal = 'SUCCEEDED', updated_at = ? "
        "WHERE operation_id = ? AND terminal IN ('', 'SUCCEEDED') AND receipt_recorded = 1 AND activated = 1 "
        "AND ((requires_start = 0 AND phase IN ('VERIFYING_INSTALL', 'SUCCEEDED')) OR "
        "(requires_start = 1 AND phase IN ('VERIFYING_HEALTH', 'SUCCEEDED'))) "
        "AND EXISTS (SELECT 1 FROM instance_game_installations i WHERE i.instance_id = "
        "game_deployment_journal.instance_id AND i.state = 'READY' AND i.last_operation_id = "
        "game_deployment_journal.operation_id AND i.installed_release_id = game_deployment_journal.release_id)",
        finished, operation));
    if (db.Changes() != 1) return Errorf("%w: deployment is not verified for completion", ErrInvalidCommand);
    return {};
  };
}

}  // namespace

Error CompleteGameDeployment(Journal& journal, const Context& ctx, std::string_view command_id,
                             const CommandResult& result, const ActualUpdate& next) {
  if (result.State != 1) return ErrInvalidCommand;
  JournalRecord record = QB_TRY(Record(journal, ctx, command_id));
  const RuntimeMutation mutation = deploymentSucceeded(std::string(command_id), UnixMilli(result.FinishedAt));
  const bool install = record.Command.Type == CommandType::Install;
  const std::uint64_t desired = record.Command.DesiredRevision;
  Result<CommandResult> stored =
      completeWithActualUpdate(journal, ctx, command_id, "", mutation, result, next,
                               [&](CommandResult& settled, const ActualSnapshot& actual) -> Error {
                                 settled.ActualRevision = install ? desired : actual.Revision;
                                 return {};
                               });
  return stored ? Error() : stored.error();
}

Error FailGameDeployment(Journal& journal, const Context& ctx, std::string_view command_id,
                         const ActualSnapshot* actual, const CommandResult& result) {
  if (result.State != 3 || !result.Failure) return ErrInvalidCommand;
  if (actual != nullptr) {
    QB_CHECK(actual->Validate());
    if (result.ActualRevision != actual->Revision) {
      return Errorf("%w: result and snapshot actual revisions differ", ErrInvalidCommand);
    }
  }
  const std::string operation(command_id);
  const std::string code = result.Failure->Code;
  const std::int64_t finished = UnixMilli(result.FinishedAt);
  RuntimeMutation mutation = [&](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec("UPDATE game_deployment_journal SET phase = 'FAILED', terminal = 'FAILED', error_code = ?, "
                     "updated_at = ? WHERE operation_id = ? AND ((phase <> 'SUCCEEDED' AND terminal = '') OR "
                     "(terminal = 'FAILED' AND error_code = ?))",
                     code, finished, operation, code));
    if (db.Changes() != 1) return Errorf("%w: deployment failure disagrees with its terminal", ErrInvalidCommand);
    return {};
  };
  return completeLinkedStateAndActual(journal, ctx, command_id, "", actual, mutation, result);
}

}  // namespace qb::gamehost
