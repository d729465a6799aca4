#include "gamehost/execution/deletion_controller.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/command/errors.h"
#include "gamehost/config/active_config.h"
#include "gamehost/control/envelope.h"
#include "gamehost/deployment/deployment_journal.h"
#include "gamehost/deployment/installed_state.h"
#include "gamehost/execution/results.h"
#include "gamehost/execution/stop_internal.h"
#include "gamehost/node/node_identity.h"

namespace qb::gamehost::execution {

Error DeletionController::PrepareDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal_, ctx));
  if (pair.HostID != intent.HostID || pair.OwnerAccountID != intent.OwnerID) {
    return Errorf("%w: the deletion names another host or owner", ErrControlFenced);
  }
  std::optional<runtime::RunningProcess> running = QB_TRY(recordedProcess(ctx, journal_, intent.InstanceID));
  if (running) return deletion::ErrInstanceMustBeStopped;
  return {};
}

Error DeletionController::FinishDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  if (supervisor_ == nullptr) return Error::New("instance deletion needs the process supervisor");
  const std::string& id = intent.InstanceID;
  QB_CHECK(supervisor_->ReleaseDeletedPortBundle(ctx, id, static_cast<std::uint64_t>(intent.DeletionRevision)));
  QB_CHECK(supervisor_->ReleaseDeletedResourceGroup(ctx, id));
  QB_CHECK(DeleteInstanceActiveConfig(journal_, ctx, id));
  QB_CHECK(deployment::DeleteInstanceState(journal_, ctx, id));
  if (auto failed = deployment::FailActiveGameDeploymentsForInstance(journal_, ctx, id, "INSTANCE_DELETED"); !failed) {
    return failed.error();
  }
  return {};
}

Result<CommandResult> deleteInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor* supervisor,
                                     std::shared_ptr<const DirectoryLayout> managed, const Clock& clock,
                                     Execution& execution, const Command& command) {
  if (managed == nullptr) return Fail(Errorf("%w: no managed layout", ErrInvalidCommand));
  std::shared_ptr<const DirectoryLayout> layout = QB_TRY(managed->ForInstance(ctx, command.TargetID));
  if (layout == nullptr) layout = managed;
  auto controller = std::make_shared<DeletionController>(journal, supervisor, layout);
  auto executor = QB_TRY(deletion::DeletionExecutor::New(&journal, layout, controller));
  Result<CommandResult> result = executor->Execute(ctx, &execution, command);
  if (!result && Is(result.error(), deletion::ErrDeletionScopeUnavailable)) {
    // The staged and directory paths are not carried by this node: the
    // command ends refused, nothing touched.
    return stableResult(clock, command, 3, 5, "CAPABILITY_UNAVAILABLE", false);
  }
  return result;
}

}  // namespace qb::gamehost::execution
