// APPLY_CONFIG: checks a signed configuration against the instance's
// verified adapter and stores it, with its sealed secrets, as the
// instance's active configuration in one transaction. Sealed secrets are
// opened only in memory, for the check, and wiped before the handler
// returns.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/unique_secret.h"
#include "base/json/reader.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::execution::running {

// Two sources must agree before a configuration may change: the stored actual snapshot has to list
// the instance as STOPPED, and no recorded process may be alive. A failed read or an absent actual
// snapshot counts as not stopped, so each refusal is ErrConfigNotStopped.
Error RunningRoad::ConfirmConfigStopped(const Context& ctx, std::string_view host_id, std::string_view instance_id) {
  Result<CurrentSnapshotPair> snapshots = guardSnapshots(host_.journal(), ctx, host_id);
  if (!snapshots || !snapshots->second) return ErrConfigNotStopped;
  // Starts as false so that an instance the snapshot does not list is refused like a running one.
  bool stopped = false;
  for (const ActualInstance& in : snapshots->second->Instances) {
    if (in.InstanceID == instance_id) {
      stopped = in.State == ActualStopped;
      break;
    }
  }
  if (!stopped) return ErrConfigNotStopped;
  Result<std::optional<runtime::RunningProcess>> running = RecordedProcess(ctx, host_.journal(), instance_id);
  if (!running) return ErrConfigNotStopped;
  if (!*running) return {};
  // A recorded process may already have exited, so the record alone does not refuse the apply; a
  // failed liveness check does, just as a living process would.
  Result<bool> alive = host_.supervisor().CheckProcessAlive(ctx, instance_id, (*running)->Process);
  if (!alive || *alive) return ErrConfigNotStopped;
  return {};
}

// A malformed command returns an error, whereas a failed check from there on returns a denied
// CommandResult with a stable code. The stopped check comes first, then adapter and ports, and the
// host key is fetched only after these have passed.
Result<CommandResult> RunningRoad::ApplyConfig(const Context& ctx, Execution&, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<ApplyConfigPayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || payload->ConfigRevision.empty() || command.TargetID.empty()) {
    return Fail(ErrInvalidCommand);
  }
  // Declared outside the block below so that a guard lives until the function returns; inside it,
  // the ports would be released before ExecuteApplyConfig runs. It stays null when no probe is
  // needed.
  std::unique_ptr<runtime::PortGuard> probe;
  if (command.Type == CommandType::ApplyConfig) {
    if (Error err = ConfirmConfigStopped(ctx, command.HostID, command.TargetID); err) {
      return ConfigDeniedResult(host_.clock(), err, command);
    }
    Result<AdapterSource::Loaded> loaded =
        host_.adapters().loadForInstance(ctx, command.HostID, command.TargetID, adapter::LoadPurpose{});
    if (!loaded) return ConfigDeniedResult(host_.clock(), loaded.error(), command);
    Result<LoadedActiveConfig> active = LoadActiveConfig(host_.journal(), ctx, command.TargetID);
    if (!active) return ConfigDeniedResult(host_.clock(), active.error(), command);
    // Ports are probed only when a stored configuration belongs to another adapter revision than
    // the desired one. A first apply, or one under the same revision, skips the probe.
    if (active->Found && active->Config.AdapterRevision != loaded->second.AdapterRevision) {
      runtime::NativeAdapter* native = host_.environment().Native();
      if (native == nullptr) return ConfigDeniedResult(host_.clock(), ErrConfigStoreUnavailable, command);
      Result<PortPlan> plan = StartPortPlan(loaded->second.PortLeases, loaded->first);
      if (!plan) return ConfigDeniedResult(host_.clock(), plan.error(), command);
      Result<std::unique_ptr<runtime::PortGuard>> guard = native->ProbePortBundle(ctx, plan->Bundle);
      // Whatever stopped the ports from being bound, the command is refused with the one cause
      // ErrPortLeaseMismatch.
      if (!guard || *guard == nullptr) return ConfigDeniedResult(host_.clock(), ErrPortLeaseMismatch, command);
      probe = std::move(*guard);  // the probed ports stay bound until the apply returns
    }
  }
  Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx);
  if (!key) return ConfigDeniedResult(host_.clock(), key.error(), command);
  // The opener borrows the key and the command by reference, so it must not outlive this call.
  EnvelopeOpener open = [&](const ConfigSecretEnvelope& envelope) -> Result<crypto::SecretBytes> {
    // QB_TRY returns from the lambda, so a failed read reaches ExecuteApplyConfig as a failed
    // opening. The host ID comes from the installed credentials, not from the command.
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
    return OpenConfigSecret(&*key, pair.HostID, command.TargetID, envelope);
  };
  AdapterSourceLoader loader(host_.adapters());
  return ExecuteApplyConfig(ctx, host_.clock(), host_.journal(), loader, open, host_.configValidator(), command,
                            *payload);
}

}  // namespace qb::gamehost::execution::running
