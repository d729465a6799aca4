// The two revisioned pictures of a host: the desired snapshot (what the
// control server wants, with its safety fences and kill switches, under the
// host's credential and permission epochs) and the actual snapshot (what the
// node achieved and which fences it applied), their journal JSON and the
// validation every stored or received snapshot passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"

namespace qb::gamehost {

using FenceKind = std::uint8_t;
inline constexpr FenceKind FenceHostAbandon = 1;
inline constexpr FenceKind FenceNetworkRevocation = 2;
inline constexpr FenceKind FenceInstanceDeletion = 3;
inline constexpr FenceKind FenceManagedDataDeletion = 4;

using DesiredProcessState = std::uint8_t;
inline constexpr DesiredProcessState DesiredStopped = 1;
inline constexpr DesiredProcessState DesiredRunning = 2;
inline constexpr DesiredProcessState DesiredDeleted = 3;

using ActualProcessState = std::uint8_t;
inline constexpr ActualProcessState ActualUnknown = 1;
inline constexpr ActualProcessState ActualProvisioning = 2;
inline constexpr ActualProcessState ActualStopped = 3;
inline constexpr ActualProcessState ActualStarting = 4;
inline constexpr ActualProcessState ActualRunning = 5;
inline constexpr ActualProcessState ActualStopping = 6;
inline constexpr ActualProcessState ActualFailed = 7;
inline constexpr ActualProcessState ActualDeleted = 8;

struct Fence {
  FenceKind Kind = 0;
  std::string ResourceKind;  // deletion fences only
  std::string TargetID;
  std::uint64_t Revision = 0;
  std::string Disposition;  // deletion fences only
  friend bool operator==(const Fence&, const Fence&) = default;
};

struct AppliedFence {
  FenceKind Kind = 0;
  std::string ResourceKind;
  std::string TargetID;
  std::uint64_t Revision = 0;
  friend bool operator==(const AppliedFence&, const AppliedFence&) = default;
};

struct DesiredKillSwitch {
  std::string Capability;
  std::string ReasonCode;
  std::uint64_t Revision = 0;
  friend bool operator==(const DesiredKillSwitch&, const DesiredKillSwitch&) = default;
};

struct DesiredControlPortLease {
  std::string PurposeKey;
  std::string Protocol;  // "TCP" or "UDP"
  std::uint16_t ListenPort = 0;
  std::uint16_t JoinPort = 0;
  friend bool operator==(const DesiredControlPortLease&, const DesiredControlPortLease&) = default;
};

struct InstanceResourcePolicy {
  std::uint64_t PolicyRevision = 0;
  std::uint64_t MemoryLimitBytes = 0;
  std::uint32_t CPUWeight = 0;
  std::uint32_t CPULimitMillicores = 0;
  std::uint64_t DiskReserveBytes = 0;
  std::uint32_t DiskReservePercent = 0;
  bool RestartOnHostBoot = false;
  std::uint64_t EstimateRevision = 0;
  std::uint64_t PendingDiskCommitmentBytes = 0;
  friend bool operator==(const InstanceResourcePolicy&, const InstanceResourcePolicy&) = default;
};

// The custom storage location bound to an instance.
using InstanceStorageBinding = instancestorage::Binding;

struct DesiredInstance {
  std::optional<InstanceStorageBinding> StorageBinding;
  std::string InstanceID;
  std::uint64_t Revision = 0;
  DesiredProcessState State = 0;
  std::string AdapterRevision;
  std::uint64_t ConfigRevision = 0;
  std::string AccessMode;
  std::vector<DesiredControlPortLease> PortLeases;
  InstanceResourcePolicy ResourcePolicy;
  std::optional<GameDeploymentTarget> InstallationTarget;
  friend bool operator==(const DesiredInstance&, const DesiredInstance&) = default;
};

struct DesiredSnapshot {
  std::string HostID;
  std::uint64_t Revision = 0;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::vector<Fence> Fences;
  std::vector<DesiredInstance> Instances;
  std::vector<DesiredKillSwitch> KillSwitches;
  friend bool operator==(const DesiredSnapshot&, const DesiredSnapshot&) = default;
  // Nothing, or an error wrapping ErrInvalidSnapshot.
  Error Validate() const;
};

struct ActualInstance {
  std::string InstanceID;
  std::uint64_t Revision = 0;
  ActualProcessState State = 0;
  std::string HealthState;  // empty, "HEALTHY" or "FILES_MISSING"
  friend bool operator==(const ActualInstance&, const ActualInstance&) = default;
};

struct ActualSnapshot {
  std::string HostID;
  std::uint64_t Revision = 0;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::vector<AppliedFence> AppliedFences;
  std::vector<ActualInstance> Instances;
  friend bool operator==(const ActualSnapshot&, const ActualSnapshot&) = default;
  Error Validate() const;
  // The largest applied fence revision, 0 without applied fences.
  std::uint64_t HighestAppliedFenceRevision() const;
};

// "<kind>:<resource kind>:<target>", the identity of a fence in a snapshot.
std::string fenceKey(FenceKind kind, std::string_view resource_kind, std::string_view target);

Error validateSnapshotHeader(std::string_view host_id, std::uint64_t revision, std::uint64_t credential_epoch,
                             std::uint64_t permission_epoch);
Error validateFence(const Fence& fence);
Error validateAppliedFence(const AppliedFence& fence);
// At most five switches, capabilities strictly ascending and known, revisions
// in range, reason codes stable keys; else ErrInvalidSnapshot.
Error validateDesiredKillSwitches(const std::vector<DesiredKillSwitch>& switches);

// The journal documents.
Result<std::string> MarshalDesiredSnapshot(const DesiredSnapshot& s);
Result<DesiredSnapshot> UnmarshalDesiredSnapshot(std::string_view document);
Result<std::string> MarshalActualSnapshot(const ActualSnapshot& s);
Result<ActualSnapshot> UnmarshalActualSnapshot(std::string_view document);
// One desired instance in its desired-snapshot form (records that keep the
// instance they act on, such as a game update's checkpoint).
Result<std::string> MarshalDesiredInstance(const DesiredInstance& instance);
Result<DesiredInstance> UnmarshalDesiredInstance(std::string_view document);

}  // namespace qb::gamehost
