// STOP_INSTANCE and FORCE_STOP_INSTANCE, the stop of whatever process the
// journal records for an instance, and the end of a command whose instance
// files are gone.
#include <chrono>
#include <string>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution::running {

using namespace std::chrono_literals;

Error RunningRoad::stopRunningProcess(const Context& ctx, std::string_view instance_id, bool force) {
  // The native mods of the run are settled once the game is down, still
  // under the stop's lease.
  return WithMutation(host_.journal(), ctx, instance_id, "STOP", [&](const JournalLease& lease) -> Error {
    QB_CHECK(StopRunningInstance(lease, host_.journal(), host_.supervisor(), instance_id, force));
    return host_.afterNativeStop(lease.Ctx(), instance_id);
  });
}

Error RunningRoad::StopInstanceProcess(const Context& ctx, std::string_view instance_id, bool force) {
  return stopRunningProcess(ctx, instance_id, force);
}

namespace {

StopAdapterLoader stopAdapterLoader(AdapterSource& source, std::string_view host_id) {
  return [adapters = &source, host = std::string(host_id)](const Context& ctx,
                                                          std::string_view instance_id) -> Result<StopAdapterFacts> {
    // The stop purpose: an adapter whose revision was revoked still stops
    // the game it started.
    AdapterSource::Loaded loaded = QB_TRY(adapters->loadForInstance(ctx, host, instance_id, adapter::PurposeStop));
    StopAdapterFacts facts;
    facts.Profile = loaded.first.verifiedManifest().StopProfile;
    facts.PlatformID = loaded.first.SelectedPlatform.PlatformID;
    Result<PortPlan> plan = StartPortPlan(loaded.second.PortLeases, loaded.first);
    if (plan) {
      facts.ListenPorts = plan->Assignments;
    } else {
      facts.PortsError = plan.error();
    }
    return facts;
  };
}

}  // namespace

RunningRoad::RunningRoad(Host& host) : host_(host), rconStopDispatches_(std::make_unique<RCONStopDispatchTracker>()) {}

RunningRoad::~RunningRoad() = default;

GracefulStopInputs RunningRoad::GracefulStopInputsFor(std::string_view host_id, std::string_view instance_id) {
  GracefulStopInputs in{.journal = host_.journal(), .supervisor = host_.supervisor()};
  in.loader = stopAdapterLoader(host_.adapters(), host_id);
  in.opener = SecretOpener(instance_id);
  in.rconDispatches = rconStopDispatches_.get();
  runtime::ProcessSupervisor* supervisor = &host_.supervisor();
  in.dialer = ProvenRCONDialer(
      [supervisor, instance = std::string(instance_id)](const Context& c) {
        return supervisor->GameListenerOwner(c, instance);
      },
      host_.logger());
  in.clock = &host_.clock();
  return in;
}

Error RunningRoad::GracefulStop(const Context& ctx, std::string_view host_id, std::string_view instance_id) {
  const GracefulStopInputs in = GracefulStopInputsFor(host_id, instance_id);
  return WithMutation(host_.journal(), ctx, instance_id, "STOP", [&](const JournalLease& lease) -> Error {
    QB_CHECK(StopInstanceWithProfile(lease, in, instance_id));
    return host_.afterNativeStop(lease.Ctx(), instance_id);
  });
}

namespace {

Checkpoint stoppingCheckpoint(const Clock& clock, const Command& command) {
  Checkpoint c;
  c.StageKey = "STOPPING";
  c.Progress = 1;
  c.Irreversible = false;
  c.StateSHA256 = crypto::Sha256Sum(command.ID + ":STOPPING");
  const Time now = clock.Now();
  c.ReachedAt = now < command.IssuedAt ? command.IssuedAt : now;
  return c;
}

}  // namespace

Result<CommandResult> RunningRoad::StopInstance(const Context& ctx, Execution& execution, const Command& command) {
  std::optional<Checkpoint> prior = execution.PriorCheckpoint();
  if (prior && prior->StageKey == "AWAITING_CONFIRMATION") {
    return stableResult(host_.clock(), command, 3, 5, "STOP_NOT_COMPLETED", false);
  }
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, ActualStopped));
  if (!prior) QB_CHECK(execution.SaveCheckpoint(ctx, stoppingCheckpoint(host_.clock(), command)));
  const Time started = host_.clock().Now();
  Error err = GracefulStop(ctx, command.HostID, command.TargetID);
  LogStopOutcome(ctx, host_.logger(), started, host_.clock(), err, command);
  if (!err) return completeActual(ctx, host_.clock(), execution, command, next);
  if (!ctx.Err() && StopNeedsExplicitForce(err)) {
    return stableResult(host_.clock(), command, 3, 5, "STOP_NOT_COMPLETED", false);
  }
  return Fail(err);
}

Result<CommandResult> RunningRoad::ForceStopInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<LifecyclePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr) return Fail(ErrInvalidCommand);
  Result<JournalRecord> prior = StopRecordForJob(host_.journal(), ctx, command.HostID, payload->PriorStopJobID);
  bool valid = prior.has_value();
  if (valid) {
    const JournalRecord& r = *prior;
    valid = r.Command.TargetID == command.TargetID && r.Command.JobID == payload->PriorStopJobID && r.Result &&
            r.Result->State == 3 && r.Result->Failure && r.Result->Failure->Code == "STOP_NOT_COMPLETED" &&
            r.Checkpoint &&
            (r.Checkpoint->StageKey == "STOPPING" || r.Checkpoint->StageKey == "AWAITING_CONFIRMATION") &&
            !r.Checkpoint->Irreversible;
  }
  if (!valid) return Fail(Join(ErrInvalidCommand, prior ? Error() : prior.error()));
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, ActualStopped));
  QB_CHECK(stopRunningProcess(ctx, command.TargetID, true));
  return completeActual(ctx, host_.clock(), execution, command, next);
}

Result<CommandResult> RunningRoad::CompleteMissingInstance(const Context& ctx, Execution& execution,
                                                        const Command& command) {
  QB_CHECK(StopInstanceProcess(ctx, command.TargetID, true));
  ActualChange next = QB_TRY(nextActualChange(
      ctx, host_.journal(), command.HostID, [command](const CurrentSnapshotPair& snapshots) -> Result<ActualSnapshot> {
        ActualSnapshot n = actualSnapshotBase(snapshots.first, snapshots.second);
        ActualInstance* target = nullptr;
        for (ActualInstance& in : n.Instances) {
          if (in.InstanceID == command.TargetID) target = &in;
        }
        if (target != nullptr && target->State == ActualFailed && target->HealthState == "FILES_MISSING") return n;
        const std::uint64_t revision =
            QB_TRY(advanceActualRevision(n.Revision, command.DesiredRevision, snapshots.first.Revision));
        if (target == nullptr) {
          n.Instances.push_back(ActualInstance{.InstanceID = command.TargetID});
          target = &n.Instances.back();
        }
        target->State = ActualFailed;
        target->HealthState = "FILES_MISSING";
        target->Revision = revision;
        n.Revision = revision;
        return n;
      }));
  CommandResult r = stableResult(host_.clock(), command, 3, 5, "INSTANCE_FILES_MISSING", false);
  r.ActualRevision = next.Expected.Revision;
  QB_CHECK(execution.CompleteWithActualState(ctx, r, next.Update, nullptr));
  return r;
}

ActiveSecretOpener RunningRoad::SecretOpener(std::string_view instance_id) {
  return [this, instance = std::string(instance_id)](const ActiveSecret& secret) -> Result<crypto::SecretBytes> {
    crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(Background()));
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), Background()));
    ConfigSecretEnvelope envelope = QB_TRY(ActiveSecretEnvelope(instance, secret));
    return OpenConfigSecret(&key, pair.HostID, instance, envelope);
  };
}

ActiveSecretOpener RunningRoad::SecretOpenerWithKey(const crypto::X25519PrivateKey& key, std::string_view instance_id) {
  return [this, key = std::make_shared<crypto::X25519PrivateKey>(key),
          instance = std::string(instance_id)](const ActiveSecret& secret) -> Result<crypto::SecretBytes> {
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), Background()));
    ConfigSecretEnvelope envelope = QB_TRY(ActiveSecretEnvelope(instance, secret));
    return OpenConfigSecret(key.get(), pair.HostID, instance, envelope);
  };
}

}  // namespace qb::gamehost::execution::running
