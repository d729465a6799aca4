// The node's part in the control protocol: the roles the processor calls
// back (the core's signing keys and desired-state guard and observer, the
// control part's heartbeat), the start guard the process supervisor was
// made with and the capability list the control part offers.
#include <algorithm>
#include <limits>

#include "base/crypto/random.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/network/network_actor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/adapter/capabilities.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/resources.h"

namespace qb::desktop::service {

// Asks the trust verifier for the key filed under "control-signing" as of the given time. With no
// verifier the answer is ErrUntrusted, and a failed lookup is handed back unchanged. The key is
// returned as the caller's own byte vector.
Result<gamehost::ControlBytes> LocalGameHostControl::ResolveControlSigningKey(const Context& ctx,
                                                                              std::string_view key_id, Time at) {
  // The verifier is set once at opening, so it is read without the mutex.
  if (!core_->TrustVerifier()) return Fail(gamehost::trust::ErrUntrusted);
  auto key = QB_TRY(core_->TrustVerifier()->LookupKey(ctx, "control-signing", key_id, at));
  return gamehost::ControlBytes(key.begin(), key.end());
}

// Accepts a snapshot without looking into it. Host, instance and network are compared later, in
// checkStart, when an instance is about to start.
Error LocalGameHostControl::ValidateDesiredControlSnapshot(const Context&, const gamehost::DesiredControlSnapshot&) {
  return {};
}

// Replaces the whole kept snapshot, so the last one observed decides later starts. It holds the
// same mutex under which checkStart copies it.
void LocalGameHostControl::ObserveDesiredControlSnapshot(const gamehost::DesiredControlSnapshot& snapshot) {
  sync::MutexLock lock(face_.Mutex());
  desiredControl_ = snapshot;
}

// A runtime with no check installed refuses the start instead of letting it through, so an
// instance cannot start before the guard is in place.
Error LocalGameHostRuntime::ValidateInstanceStart(const Context& ctx, std::string_view instance_id) {
  const LocalGameHostRunState::StartCheck check = state_.Check.Read().second;
  if (!check) return ErrGameHostAttachmentMismatch;
  return check(ctx, instance_id);
}

// Runs the start tests from local to remote: mod management, host, instance, access mode, then the
// overlay network. The first refusal ends it, so the network actor is asked only for an instance
// that needs the room and passed all the rest.
Error LocalGameHostControl::checkStart(const Context& ctx, std::string_view instance_id) {
  std::optional<gamehost::DesiredControlSnapshot> desired;
  gamehost::NodeIdentity identity;
  {
    // Snapshot and identity are copied under one lock so that they belong to the same moment. The
    // lock ends with this block, which keeps the mod, journal and network calls below from running
    // while the mutex is held.
    sync::MutexLock lock(face_.Mutex());
    desired = desiredControl_;
    identity = face_.Identity();
  }
  if (mods_ != nullptr) QB_CHECK(mods_->checkStart(ctx, instance_id));
  // Without a snapshot, or with one made for another host, there is nothing to allow the start by,
  // so it is refused.
  if (!desired || desired->Snapshot.HostID != identity.HostID) return ErrGameHostAttachmentMismatch;
  auto instance = std::find_if(desired->Instances.begin(), desired->Instances.end(),
                               [&](const auto& i) { return i.InstanceID == instance_id; });
  if (instance == desired->Instances.end()) return ErrGameHostAttachmentMismatch;
  // A directly public instance does not depend on the overlay room, so it passes without an active
  // network or a credential pair.
  if (instance->AccessMode == "PUBLIC_DIRECT") return {};
  if (!desired->Network || desired->Network->State != "ACTIVE") return ErrGameHostAttachmentMismatch;
  // The pair is read for its owner profile. A journal failure is returned as it is, not turned
  // into an attachment mismatch.
  auto pair = gamehost::LoadInstalledCredentialPair(core_->Journal(), ctx);
  if (!pair) return pair.error();
  return network_.ValidateGameHostAttachment(ctx, pair->OwnerProfileID, *desired->Network);
}

// Builds the list afresh on each call: fixed names first, then those that depend on what this node
// was composed with. Without a trust verifier nothing is offered. The order is that of the
// sources; controlHello sorts its copy.
std::vector<std::string> LocalGameHostControl::Capabilities() const {
  if (!core_->TrustVerifier()) return {};
  std::vector<std::string> names = {
      "INSTANCE_DIRECTORY_DELETE_V2",  "INSTANCE_DIRECTORY_DELETE_DIRECT_V1",
      "INSTANCE_CREATION_STOP_DELETE_V1", "INSTANCE_CREATION_ROLLBACK_V1",
      "COMMAND_JOB_LINK_V1",           "MOD_BATCH_PREFLIGHT_V2",
      "PUBLIC_REACHABILITY",           "adapter-content-address-v1",
      "gamehost-control-minor-2",      "gamehost-control-minor-5",
      "gamehost-control-minor-6",      "gamehost-control-minor-7",
      "gamehost-credential-pair-v2",   "instance-resource-policy-v1",
      "LOCAL_INSTANCE_STORAGE_V1",     "LOCAL_MANAGED_MOD_FILES_V1",
      "local-network-attachment-reuse-v1", "gamehost-local-unbind-v1",
      "DEPLOYMENT_DOWNLOAD_PROGRESS_V1", "gamehost-foreign-unbind-v1",
      "HOST_SYSTEM_METRICS_V1",        "RUNTIME_MEMORY_BUDGET_V1",
  };
  // Read once, so that the distribution names and the adapter's primitive names follow the same
  // answer even if readiness changes during the call.
  const bool distribution = deploy_.GameDistributionReady();
  if (distribution) {
    for (const char* name : {"GAME_DISTRIBUTION_V2", "GAME_RELEASE_ACTUAL_V1", "STEAMCMD_MANAGED_BOOTSTRAP_V1"}) {
      names.emplace_back(name);
    }
  }
  for (auto& name : gamehost::adapter::PrimitiveCapabilityNamesForDistribution(distribution)) {
    names.push_back(std::move(name));
  }
  // These names depend on the same functions that fillObservations puts into the session, so a
  // query is announced only when there is something to answer it.
  if (observe_.PlayerQuery) names.emplace_back("PLAYER_LIST_QUERY_V1");
  if (observe_.EnvironmentQuery) {
    names.emplace_back("GAME_ENVIRONMENT_QUERY_V1");
    names.emplace_back("GAME_ENVIRONMENT_STORAGE_V1");
  }
  if (observe_.RuntimeTelemetry) names.emplace_back("RUNTIME_TELEMETRY_V1");
  if (mods_ != nullptr) {
    for (const std::string& name : mods_->capabilities()) names.push_back(name);
  }
  return names;
}

namespace {

// The journal's memory budget snapshot in the heartbeat's embedding role.
class heartbeatMemoryBudget final : public gamehost::HeartbeatMemoryBudget {
 public:
  explicit heartbeatMemoryBudget(gamehost::memorybudget::Snapshot snapshot) : snapshot_(std::move(snapshot)) {}
  Time ObservedAt() const override { return snapshot_.ObservedAt; }
  Result<gamehost::ControlBytes> Marshal() const override { return gamehost::memorybudget::Marshal(snapshot_); }

 private:
  gamehost::memorybudget::Snapshot snapshot_;
};

// A volume of the heartbeat's list in its embedding role.
class heartbeatStorageVolume final : public gamehost::HeartbeatStorageVolume {
 public:
  explicit heartbeatStorageVolume(gamehost::instancestorage::Volume volume) : volume_(std::move(volume)) {}
  std::string_view Digest() const override { return volume_.Digest; }
  Result<gamehost::ControlBytes> MarshalVolume() const override {
    return gamehost::instancestorage::MarshalVolume(volume_);
  }

 private:
  gamehost::instancestorage::Volume volume_;
};

}  // namespace

// Gathers the node's load, storage and running jobs into an unsigned heartbeat; the signature
// comes from the session's SignHeartbeat. Nearly every failed read fails the whole heartbeat, so
// that no half-measured figures are reported.
Result<gamehost::ControlBytes> LocalGameHostControl::ControlHeartbeat(const Context& ctx) {
  LocalGameHostRuntime& core = *core_;
  const gamehost::DirectoryLayout layout = core.ManagedLayout();
  const std::string hostID = core.Identity().HostID;
  if (layout.RootIdentity().first.empty() || hostID.empty()) {
    return Fail(Error::New("local game host heartbeat is unavailable"));
  }
  {
    // The save set measurement gets at most ten seconds and its result is dropped, so a slow or
    // failed one does not cost the heartbeat.
    auto [measureCtx, cancel] = WithTimeout(ctx, std::chrono::seconds(10), core.clock());
    (void)data_.MeasureInstanceSaveSets(measureCtx, hostID, core.clock().Now());
    cancel();
  }
  // The name takes the place of an instance ID only to obtain directories for the capacity
  // measurement.
  auto dirs = QB_TRY(layout.Instance(ctx, "host-capacity-probe"));
  auto capacity = core.Native().MeasureCapacity(ctx, dirs);
  // An incomplete answer or a zero total counts as a failed measurement too. The underlying error
  // is joined only when the call itself failed, as otherwise there is none.
  if (!capacity || !capacity->Complete || capacity->MemoryTotalBytes == 0 || capacity->DiskTotalBytes == 0) {
    Error measured = Error::New("measure local game host heartbeat capacity");
    return Fail(capacity ? measured : Join(measured, capacity.error()));
  }
  auto states = QB_TRY(core.StateStore().RuntimeStates(ctx));
  std::uint64_t committed = 0;
  for (const auto& state : states) {
    // Tested before adding, because unsigned addition would wrap. With 5 bytes left below the
    // maximum, a commitment of 5 still fits and one of 6 fails.
    if (committed > std::numeric_limits<std::uint64_t>::max() - state.CommittedMemoryBytes) {
      return Fail(Error::New("local game host memory commitment overflow"));
    }
    committed += state.CommittedMemoryBytes;
  }
  gamehost::HostWatermarks watermarks;
  // A host without a watermark record is normal and keeps the default values; any other read error
  // fails the heartbeat.
  if (auto read = gamehost::Watermarks(core.Journal(), ctx, hostID); read) {
    watermarks = *read;
  } else if (!Is(read.error(), gamehost::ErrRecordNotFound)) {
    return Fail(read.error());
  }
  const std::uint64_t total = capacity->MemoryTotalBytes;

  gamehost::NodeHeartbeat heartbeat;
  auto records = QB_TRY(gamehost::ActiveCommandRecords(core.Journal(), ctx, hostID));
  for (const auto& record : records) {
    if (record.Command.JobID.empty() || !record.Checkpoint) continue;
    gamehost::ActiveJobSummary job;
    job.JobID = record.Command.JobID;
    job.CommandID = record.Command.ID;
    // Only waiting for confirmation has a state of its own; all other stages are reported as
    // running, with the exact stage in CheckpointKey.
    job.State = record.Checkpoint->StageKey == "AWAITING_CONFIRMATION" ? "AWAITING_CONFIRMATION" : "RUNNING";
    job.Progress = record.Checkpoint->Progress;
    job.CheckpointKey = record.Checkpoint->StageKey;
    heartbeat.ActiveJobs.push_back(std::move(job));
  }
  auto volumes = QB_TRY(instanceStorageVolumes(ctx, core.Journal(), core.Native(), hostID, core.clock().Now()));
  for (auto& volume : volumes) heartbeat.StorageVolumes.push_back(std::make_shared<heartbeatStorageVolume>(std::move(volume)));
  auto memory = QB_TRY(core.StateStore().RuntimeMemorySnapshot(ctx, core.Native(), core.clock().Now()));
  // An invalid budget fails the heartbeat, while a missing one merely leaves the field unset.
  if (memory.Invalid) return Fail(memory.Invalid);
  if (memory.Snapshot) heartbeat.RuntimeMemoryBudget = std::make_shared<heartbeatMemoryBudget>(*memory.Snapshot);

  heartbeat.HostRevision = watermarks.ActualRevision;
  heartbeat.PhysicalMemoryBytes = total;
  heartbeat.AllocatableMemoryBytes = gamehost::runtime::HostAllocatableMemoryBytes(total);
  // This is the sum of what the runtime states have committed, not memory measured in use.
  heartbeat.AllocatedMemoryLimitBytes = committed;
  heartbeat.LogicalCPUCount = gamehost::hostplatform::ProcessorsAtStart();
  heartbeat.StorageTotalBytes = capacity->DiskTotalBytes;
  heartbeat.StorageAvailableBytes = capacity->DiskFreeBytes;
  heartbeat.StorageReserveBytes = gamehost::runtime::HostObservedStorageReserveBytes(capacity->DiskTotalBytes);
  heartbeat.ObservedAt = core.clock().Now();
  return gamehost::MarshalNodeHeartbeatUnsigned(heartbeat);
}

}  // namespace qb::desktop::service
