/*
 * Carries out an install command for one instance along one of two roads. Once the payload and the
 * mod guard have passed, a payload with an InstallationTarget is handed to the deployment
 * pipeline. One without it gets its key, paths and loader gathered here and runs through
 * executeInstall. A malformed command ends as an error, while a missing key or instance path
 * becomes a denied install result.
 */
#include "gamehost/execution/process/install_routines.h"

#include <charconv>
#include <filesystem>

#include "base/crypto/unique_secret.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/running/primitive/archive.h"

namespace qb::gamehost::execution::deploy {

Result<CommandResult> DeployRoad::InstallInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<ApplyConfigPayload>(&*command.Payload) : nullptr;
  // get_if gives null for a payload of another type, so an absent and a wrong payload end alike.
  if (payload == nullptr || payload->ConfigRevision.empty() || command.TargetID.empty()) {
    return Fail(ErrInvalidCommand);
  }
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  // Asked before the roads part, so the guard covers both.
  if (Error err = host_.modLifecycleGuards().checkModGameReplacement(ctx, command.TargetID)) {
    return modLifecycleDenied(host_.clock(), command, err);
  }
  if (payload->InstallationTarget) {
    // A signed release goes through the deployment pipeline; a node without
    // it refuses as the dispatcher refuses an unbound type, so nothing is
    // installed unchecked.
    if (deployments_ == nullptr) return stableResult(host_.clock(), command, 3, 5, "CAPABILITY_UNAVAILABLE", false);
    return deployments_->pipeline->startGameDeploymentCommand(ctx, execution, command, payload->InstallationTarget,
                                                              false);
  }
  // Fetched up front: without the key the install is refused even when its config holds no secret.
  Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx);
  if (!key) return installDeniedResult(host_.clock(), key.error(), command);
  Result<InstanceDirectories> dirs = managed->Instance(ctx, command.TargetID);
  // The layout's own error is dropped here; the denial is chosen from ErrInstancePathsInvalid
  // alone.
  if (!dirs) return installDeniedResult(host_.clock(), lifecycle::ErrInstancePathsInvalid, command);
  // Captures the key and command by reference, so it must not be called after this method returns.
  // The credential pair is read from the journal at each opening, and its HostID goes into the
  // opening with the instance.
  EnvelopeOpener open = [&](const ConfigSecretEnvelope& envelope) -> Result<crypto::SecretBytes> {
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
    return OpenConfigSecret(&*key, pair.HostID, command.TargetID, envelope);
  };
  AdapterSourceInstallLoader loader(host_.adapters());
  // Loader points at a local, so these inputs are good for this call only. OpenRoot instead holds
  // its own share of the layout and a copy of the instance ID.
  InstallInputs in{
      .Clock = &host_.clock(),
      .Journal = host_.journal(),
      .Loader = &loader,
      .Open = std::move(open),
      .Supervisor = host_.supervisor(),
      .Sources = artifactSources_.get(),
      .Paths = {.Root = dirs->Root,
                .Install = dirs->Install,
                .Config = dirs->Config,
                .Save = dirs->Save,
                .Log = dirs->Log,
                .Temporary = dirs->Temporary},
      .OpenRoot = [managed, id = command.TargetID](const Context& c) { return managed->OpenInstanceRoot(c, id); },
      .Client = host_.artifactClient()};
  return executeInstall(ctx, in, execution, command, *payload);
}

}  // namespace qb::gamehost::execution::deploy
