// The game host's command: the record every control-server command becomes,
// its 27 types and five priorities, the closed family of twelve typed
// payloads, and the validation each command passes wherever it enters or
// leaves the journal. Validation is pure: it reads only the record.
//
//   Command c = ...;                       // decoded from a control frame
//   if (Error err = c.Validate(); err) ... // wraps ErrInvalidCommand
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

// The largest value a 64-bit field may hold: it must fit a signed SQLite INTEGER.
inline constexpr std::uint64_t kMaxSQLiteInteger = 9223372036854775807ULL;

enum class CommandType : std::uint8_t {
  Unspecified = 0,
  StartInstance = 1,
  StopInstance = 2,
  ForceStopInstance = 3,
  RestartInstance = 4,
  ApplyConfig = 5,
  ApplyResourcePolicy = 6,
  UpdateInstance = 7,
  MutateMods = 8,
  PlayerAction = 9,
  CreateBackup = 10,
  DeleteBackup = 11,
  RestoreBackup = 12,
  DeleteInstance = 13,
  DeleteManagedData = 14,
  RevokeNetworkAttachment = 15,
  ChangeStorageRoot = 16,
  Install = 17,
  Confirm = 18,
  Rollback = 19,
  ExportManagedData = 20,
  CancelStorageRootMigration = 21,
  ApplyModPlanV1 = 22,
  CancelModOperationV1 = 23,
  ResumeModRecoveryV1 = 24,
  SyncModStateV1 = 25,
  RecoverModNativeApplication = 26,
  AcquireWorkshopContentV1 = 27,
};

// "START_INSTANCE" ... "ACQUIRE_WORKSHOP_CONTENT_V1"; "COMMAND_TYPE_UNSPECIFIED"
// for any other value.
std::string_view String(CommandType t);
// True exactly for stop, force stop and the three deleting types.
bool IsSafetyCritical(CommandType t);
// Types 22 to 27, which alone take the larger journal budget.
bool IsModManagement(CommandType t);

enum class Priority : std::uint8_t {
  Unspecified = 0,
  RoutineBackup = 1,
  ConfirmedMaintenance = 2,
  ManualAction = 3,
  Compensation = 4,
  Safety = 5,
};

// "ROUTINE_BACKUP" ... "SAFETY"; "PRIORITY_UNSPECIFIED" for any other value.
std::string_view String(Priority p);

using Bytes = json::Bytes;

// A configuration secret sealed to the host's agreement key, as commands
// carry it.
struct ConfigSecretEnvelope {
  std::string FieldID;
  std::uint64_t HostKeyVersion = 0;
  Bytes Enc;         // the HPKE encapsulated key, 32 bytes
  Bytes Ciphertext;  // 17 to 16,384 bytes, tag included
  Digest AADSHA256{};
  std::uint64_t SourceConfigRevision = 0;
  friend bool operator==(const ConfigSecretEnvelope&, const ConfigSecretEnvelope&) = default;
};

// Whether the configuration gives a secret field a value.
struct ConfigSecretMarker {
  std::string FieldID;
  bool IsSet = false;
  friend bool operator==(const ConfigSecretMarker&, const ConfigSecretMarker&) = default;
};

// The game release an install deploys.
struct GameDeploymentTarget {
  std::string GameReleaseID;
  std::uint64_t SourceRevision = 0;
  std::string ProfileID;
  std::string UpdatePolicy;
  Digest LicenseReceiptSHA256{};
  friend bool operator==(const GameDeploymentTarget&, const GameDeploymentTarget&) = default;
};

// Written under its field names wherever it appears (the command document,
// the journal's snapshot): one binding, so both write the same keys.
QB_JSON_FIELDS(GameDeploymentTarget, field("GameReleaseID", &GameDeploymentTarget::GameReleaseID),
               field("SourceRevision", &GameDeploymentTarget::SourceRevision),
               field("ProfileID", &GameDeploymentTarget::ProfileID),
               field("UpdatePolicy", &GameDeploymentTarget::UpdatePolicy),
               field("LicenseReceiptSHA256", &GameDeploymentTarget::LicenseReceiptSHA256));

struct NoPayload {
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};

struct LifecyclePayload {
  bool AllowStop = false;
  bool RestartAfter = false;
  std::string PriorStopJobID;
  friend bool operator==(const LifecyclePayload&, const LifecyclePayload&) = default;
};

struct ApplyConfigPayload {
  std::string ConfigRevision;
  std::string AdapterSchemaRevision;
  std::vector<Bytes> SecretEnvelopes;
  Bytes CanonicalKnownValuesJSON;
  Bytes CanonicalAdvancedValuesJSON;
  std::vector<ConfigSecretEnvelope> TypedSecretEnvelopes;
  Digest ContentSHA256{};
  std::vector<ConfigSecretMarker> SecretMarkers;
  std::optional<GameDeploymentTarget> InstallationTarget;
  friend bool operator==(const ApplyConfigPayload&, const ApplyConfigPayload&) = default;
};

struct BackupPayload {
  std::string BackupID;
  std::string SourceInstanceID;
  bool AllowStop = false;
  bool RestartAfter = false;
  friend bool operator==(const BackupPayload&, const BackupPayload&) = default;
};

struct ModBatchPayload {
  std::string Operation;
  std::vector<std::string> ItemIDs;
  friend bool operator==(const ModBatchPayload&, const ModBatchPayload&) = default;
};

// One mod manager command in its binary wire form, carried unopened.
struct ModManagementPayload {
  Bytes Encoded;
  friend bool operator==(const ModManagementPayload&, const ModManagementPayload&) = default;
};

struct DeleteResourcePayload {
  std::string ResourceKind;
  std::string Disposition;
  std::uint64_t DeletionRevision = 0;
  std::optional<::qb::gamehost::InstanceDeletionIntent> InstanceDeletionIntent;
  friend bool operator==(const DeleteResourcePayload&, const DeleteResourcePayload&) = default;
};

struct StorageRootChangePayload {
  std::string CandidateID;
  std::uint64_t CandidateRevision = 0;
  friend bool operator==(const StorageRootChangePayload&, const StorageRootChangePayload&) = default;
};

struct ManagedDataExportPayload {
  std::string SourceKind;
  std::string SourceID;
  std::string ExportID;
  std::uint64_t ItemRevision = 0;
  friend bool operator==(const ManagedDataExportPayload&, const ManagedDataExportPayload&) = default;
};

struct UpdateInstancePayload {
  std::string Component;
  std::string TargetVersion;
  bool AllowStop = false;
  bool RestartAfter = false;
  std::string SafetyBackupID;
  std::string GameReleaseID;
  std::uint64_t SourceRevision = 0;
  std::string UpdatePolicy;
  Digest LicenseReceiptSHA256{};
  friend bool operator==(const UpdateInstancePayload&, const UpdateInstancePayload&) = default;
};

struct PlayerActionPayload {
  std::string Action;
  std::string PlatformPlayerID;
  std::uint64_t PolicyRevision = 0;
  friend bool operator==(const PlayerActionPayload&, const PlayerActionPayload&) = default;
};

struct ConfirmationPayload {
  std::uint64_t JobRevision = 0;
  std::string PriorCommandID;
  std::string OccurrenceID;
  friend bool operator==(const ConfirmationPayload&, const ConfirmationPayload&) = default;
};

// The closed family of payload records.
using CommandPayload =
    std::variant<NoPayload, LifecyclePayload, ApplyConfigPayload, BackupPayload, ModBatchPayload,
                 ModManagementPayload, DeleteResourcePayload, StorageRootChangePayload, ManagedDataExportPayload,
                 UpdateInstancePayload, PlayerActionPayload, ConfirmationPayload>;

// The kind text the journal document names the payload by: "NONE",
// "INSTANCE_LIFECYCLE", "APPLY_CONFIG", ...
std::string_view payloadKind(const CommandPayload& p);

struct Command {
  std::string ID;
  std::string HostID;
  std::string JobID;  // may be empty
  std::uint64_t Sequence = 0;
  CommandType Type = CommandType::Unspecified;
  std::string TargetID;
  std::uint64_t DesiredRevision = 0;
  std::uint64_t ExpectedActualRevision = 0;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::uint64_t FenceRevision = 0;
  ::qb::gamehost::Priority Priority = Priority::Unspecified;
  Time IssuedAt{};
  std::optional<Time> ExpiresAt;
  std::optional<CommandPayload> Payload;  // required

  friend bool operator==(const Command&, const Command&) = default;

  // Nothing, or the first failure, wrapping ErrInvalidCommand.
  Error Validate() const;
};

// True when the bytes are 1 to 131,072 long and decode as a JSON object.
bool jsonObject(std::string_view bytes);

// The payload rules of a command; called by Command::Validate.
Error validatePayload(const Command& c);

}  // namespace qb::gamehost
