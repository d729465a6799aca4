#include "gamehost/execution/assembly.h"

namespace qb::gamehost::execution {

Result<CommandResult> Assembly::updateInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (payload->Component == "MODS") return updateMods(ctx, execution, command, *payload);
  if (!payload->GameReleaseID.empty()) {
    if (deployments_ == nullptr) {
      return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                                Errorf("%w: game release deployments", errUpdateComponentUnsupported));
    }
    Result<GameDeploymentTarget> target =
        updateDeploymentTarget(ctx, journal_, deployments_->loader.get(), command.TargetID, *payload);
    if (!target) return installDeniedResult(*clock_, target.error(), command);
    return deployments_->pipeline->startGameDeploymentCommand(ctx, execution, command, *target,
                                                              payload->RestartAfter);
  }
  if (adapters_ == nullptr || supervisor_ == nullptr || layout() == nullptr || backups_ == nullptr ||
      distribution_ == nullptr || artifactSources_ == nullptr) {
    return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED", ErrAdapterUnavailable);
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal_, ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  return runGameUpdate(ctx, &execution, nullptr, command);
}

}  // namespace qb::gamehost::execution
