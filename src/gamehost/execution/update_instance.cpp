#include "gamehost/execution/assembly.h"

namespace qb::gamehost::execution {

Result<CommandResult> Assembly::updateInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (payload->Component == "MODS") return mods_.updateMods(ctx, execution, command, *payload);
  if (!payload->GameReleaseID.empty()) {
    if (deployments_ == nullptr) {
      return updateDeniedResult(host_.clock(), command, "UPDATE_EXECUTION_FAILED",
                                Errorf("%w: game release deployments", errUpdateComponentUnsupported));
    }
    Result<GameDeploymentTarget> target =
        updateDeploymentTarget(ctx, host_.journalOrNull(), deployments_->loader.get(), command.TargetID, *payload);
    if (!target) return installDeniedResult(host_.clock(), target.error(), command);
    return deployments_->pipeline->startGameDeploymentCommand(ctx, execution, command, *target,
                                                              payload->RestartAfter);
  }
  if (host_.adapters() == nullptr || host_.supervisor() == nullptr || layout() == nullptr || backups_ == nullptr ||
      host_.distribution() == nullptr || artifactSources_ == nullptr) {
    return updateDeniedResult(host_.clock(), command, "UPDATE_EXECUTION_FAILED", ErrAdapterUnavailable);
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  return runGameUpdate(ctx, &execution, nullptr, command);
}

}  // namespace qb::gamehost::execution
