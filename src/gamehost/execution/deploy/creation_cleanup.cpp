// The creation clean-up: every DELETE_INSTANCE of the directory scope runs
// here, the clean-up of a failed creation and the deletion of an existing
// instance's folder alike. A deployment still writing into the instance is
// stopped first; the layout names what may be emptied (the whole custom
// root or staging folder of a failed creation, only the "instance" folder
// of a published custom root otherwise); the directory path then runs over
// it. When the clean-up cannot finish, the command's checkpoint says why,
// so the server sees what the deletion waits for.
#include <chrono>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/datasafety/deletion_controller.h"
#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/deploy/deployment_pipeline.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"

namespace qb::gamehost::execution::deploy {
namespace {

using namespace std::chrono_literals;

constexpr Duration kBlockedSaveBudget = 2s;

std::string blockedReasonOf(const Error& cause) {
  if (Is(cause, ErrUnsafeStorageRoot) || !instancestorage::CodeOf(cause).empty()) return "UNSAFE_PATH";
  if (Is(cause, ErrJournalCorrupt)) return "JOURNAL_FAILED";
  if (Is(cause, ErrControlFenced)) return "AUTHORITY_CHANGED";
  return "FILE_IN_USE";
}

// Saves the blocked checkpoint of a clean-up: the earlier checkpoint's
// stage and progress kept, the phase "RECOVERING" and the reason the cause
// selects. Nothing without an execution.
Error saveCreationCleanupBlocked(const Context& ctx, Execution* execution, const Command& command, const Error& cause,
                                 const Clock& clock) {
  if (execution == nullptr) return {};
  const std::optional<Checkpoint> prior = execution->PriorCheckpoint();
  const std::optional<deletionwire::Progress> earlier =
      prior ? prior->DeletionProgress : std::optional<deletionwire::Progress>();
  using std::chrono::milliseconds;
  Time t = std::chrono::floor<milliseconds>(clock.Now());
  if (t < command.IssuedAt) t = std::chrono::ceil<milliseconds>(command.IssuedAt);
  if (earlier && earlier->ObservedAt > t) t = earlier->ObservedAt;

  deletionwire::Progress progress;
  if (earlier) progress = *earlier;
  progress.Version = earlier ? earlier->Version : 2;
  progress.Attempt = earlier ? earlier->Attempt : 1;
  progress.Phase = "RECOVERING";
  progress.PhaseStartedAt = t;
  progress.ObservedAt = t;
  progress.BlockedReason = blockedReasonOf(cause);
  const std::string document = QB_TRY(deletionwire::MarshalJSON(progress));

  Checkpoint c = prior.value_or(Checkpoint{.StageKey = "DELETING"});
  if (!prior) c.Progress = 1;
  c.DeletionProgress = progress;
  c.ReachedAt = t;
  c.StateSHA256 = crypto::Sha256Sum(document);
  return execution->SaveCheckpoint(ctx, c);
}

}  // namespace

Error DeployRoad::StopCreationDeployment(const Context& ctx, std::string_view instance_id) {
  if (deployments_ == nullptr || deployments_->pipeline == nullptr) return {};
  return deployments_->pipeline->StopInstanceDeployments(ctx, instance_id);
}

Result<CommandResult> DeployRoad::ExecuteCreationCleanup(const Context& ctx, Execution* execution,
                                                         const Command& command) {
  auto cleanup = [&]() -> Result<CommandResult> {
    QB_CHECK(StopCreationDeployment(ctx, command.TargetID));
    const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
    if (payload == nullptr || !payload->InstanceDeletionIntent) {
      return Fail(Errorf("%w: instance deletion carries no intent", ErrInvalidCommand));
    }
    std::shared_ptr<const DirectoryLayout> managed = host_.layout();
    // A failed creation's clean-up may empty its whole root; the deletion of
    // a published instance only its "instance" folder.
    Result<std::shared_ptr<const DirectoryLayout>> selected =
        payload->InstanceDeletionIntent->CreationJobID.empty()
            ? managed->ForInstanceDirectoryCleanup(ctx, command.TargetID)
            : managed->ForInstanceCleanup(ctx, command.TargetID);
    if (!selected) return Fail(selected.error());
    std::shared_ptr<const DirectoryLayout> chosen = std::move(*selected);
    auto controller = std::make_shared<DeletionController>(
        host_.journal(), host_.supervisor(), chosen,
        DeletionConfigSources{&host_.adapters(), [this](std::string_view id) { return instances_.SecretOpener(id); }},
        host_.modLifecycleGuards());
    auto executor = QB_TRY(deletion::DeletionExecutor::New(&host_.journal(), chosen, controller));
    return executor->Execute(ctx, execution, command);
  };
  Result<CommandResult> result = cleanup();
  if (result) return result;
  // Saved even when the dispatch was cancelled: the server must see why
  // the deletion waits.
  auto [save_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kBlockedSaveBudget, host_.clock());
  Error saved = saveCreationCleanupBlocked(save_ctx, execution, command, result.error(), host_.clock());
  cancel();
  return Fail(Errorf("%w: %w", ErrCreationCleanupBlocked, Join(result.error(), saved)));
}

}  // namespace qb::gamehost::execution::deploy
