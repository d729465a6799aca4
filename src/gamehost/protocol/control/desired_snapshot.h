// Decoding of the signed desired-state snapshot (kind 4): the instances
// with their port leases, resource policy, storage binding and installation
// target, the network attachment, delete fences and kill switches, checked
// field by field, then the SHA-256 of the signed body and its Ed25519
// signature, and finally the host's DesiredSnapshot and its rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost {

struct DesiredControlInstance {
  std::optional<InstanceStorageBinding> StorageBinding;
  std::optional<GameDeploymentTarget> InstallationTarget;
  std::string InstanceID;
  std::uint64_t InstanceRevision = 0;
  std::string DesiredState;   // STOPPED, RUNNING or DELETED
  std::string DeletionState;  // ACTIVE, DELETE_PENDING or DELETED_UNVERIFIED
  std::string AdapterRevision;
  std::uint64_t ConfigRevision = 0;
  std::string AccessMode;
  std::vector<DesiredControlPortLease> PortLeases;
  InstanceResourcePolicy ResourcePolicy;
  friend bool operator==(const DesiredControlInstance&, const DesiredControlInstance&) = default;
};

struct DesiredNetworkAttachment {
  std::string RoomID;
  std::string State;  // PENDING, ACTIVE, REVOKING or REVOKED
  std::array<std::uint8_t, 4> VirtualIPv4{};
  std::uint64_t AuthorizationRevision = 0;
  friend bool operator==(const DesiredNetworkAttachment&, const DesiredNetworkAttachment&) = default;
};

struct DesiredControlSnapshot {
  DesiredSnapshot Snapshot;
  std::vector<DesiredControlInstance> Instances;
  std::optional<DesiredNetworkAttachment> Network;
  std::vector<DesiredKillSwitch> KillSwitches;
  std::string SigningKeyID;
  std::array<std::uint8_t, 32> CanonicalSHA256{};
};

// The caller passes the permission epoch it holds for the host and the
// 32-byte public key it resolved from the snapshot's signing key identifier
// (payload field 7, readable beforehand with desiredSnapshotSigningKeyID).
Result<DesiredControlSnapshot> UnmarshalDesiredStateSnapshot(std::uint64_t permissionEpoch, ByteView publicKey,
                                                             const ControlEnvelope& envelope);

// The signing key identifier of a kind-4 payload, so the caller can resolve
// its key before decoding; ErrInvalidControlFrame when there is none.
Result<std::string> desiredSnapshotSigningKeyID(const ControlEnvelope& envelope);

// Dotted-decimal IPv4 text only: four decimal octets, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);

}  // namespace qb::gamehost
