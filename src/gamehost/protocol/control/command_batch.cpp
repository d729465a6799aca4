#include "gamehost/protocol/control/command_batch.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/encoding/bytes.h"
#include "base/uuid/uuid.h"
#include "gamehost/nodestate/command/deletion_wire.h"
#include "gamehost/nodestate/config/payload.h"
#include "gamehost/nodestate/config/secrets.h"

namespace qb::gamehost {

namespace {

using controlfields::digest32;
using controlfields::text;
using controlfields::walk;

constexpr std::uint64_t kBelow2To63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kBelow2To32 = std::uint64_t{1} << 32;


Result<LifecyclePayload> decodeLifecyclePayload(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Varint}, {3, WireType::Bytes}});
  LifecyclePayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.AllowStop = v != 0;
    if (n == 2) p.RestartAfter = v != 0;
    if (n == 3) p.PriorStopJobID = text(b);
    return {};
  }));
  return p;
}

Result<ConfigSecretEnvelope> decodeConfigSecretEnvelope(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Varint},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Bytes},
                             {6, WireType::Varint}});
  ConfigSecretEnvelope e;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: e.FieldID = text(b); break;
      case 2: e.HostKeyVersion = v; break;
      case 3: e.Enc.assign(b.begin(), b.end()); break;
      case 4: e.Ciphertext.assign(b.begin(), b.end()); break;
      case 5: e.AADSHA256 = QB_TRY(digest32(b)); break;
      case 6: e.SourceConfigRevision = v; break;
    }
    return {};
  }));
  return e;
}

Result<ApplyConfigPayload> decodeApplyConfigPayload(ByteView bytes, std::uint32_t minor) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Bytes},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Bytes},
                             {6, WireType::Bytes},
                             {7, WireType::Bytes},
                             {8, WireType::Bytes},
                             {9, WireType::Bytes}},
                            {3, 6, 8});
  ApplyConfigPayload p;
  Error err = walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t) -> Error {
    switch (n) {
      case 1: p.ConfigRevision = text(b); break;
      case 2: p.AdapterSchemaRevision = text(b); break;
      case 3: p.SecretEnvelopes.emplace_back(b.begin(), b.end()); break;
      case 4: p.CanonicalKnownValuesJSON.assign(b.begin(), b.end()); break;
      case 5: p.CanonicalAdvancedValuesJSON.assign(b.begin(), b.end()); break;
      case 6: p.TypedSecretEnvelopes.push_back(QB_TRY(decodeConfigSecretEnvelope(b))); break;
      case 7: p.ContentSHA256 = QB_TRY(digest32(b)); break;
      case 8: p.SecretMarkers.push_back(QB_TRY(decodeConfigSecretMarker(b))); break;
      case 9:
        if (minor < 18) return ErrInvalidControlFrame;
        p.InstallationTarget = QB_TRY(UnmarshalGameDeploymentTarget(b));
        break;
    }
    return {};
  });
  if (err) return Fail(err);
  return p;
}

Result<UpdateInstancePayload> decodeUpdatePayload(ByteView bytes, std::uint32_t minor) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Bytes},
                             {3, WireType::Varint},
                             {4, WireType::Varint},
                             {5, WireType::Bytes},
                             {6, WireType::Bytes},
                             {7, WireType::Varint},
                             {8, WireType::Bytes},
                             {9, WireType::Bytes}});
  UpdateInstancePayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n >= 6 && minor < 18) return ErrInvalidControlFrame;
    switch (n) {
      case 1: p.Component = text(b); break;
      case 2: p.TargetVersion = text(b); break;
      case 3: p.AllowStop = v != 0; break;
      case 4: p.RestartAfter = v != 0; break;
      case 5: p.SafetyBackupID = text(b); break;
      case 6:
        p.GameReleaseID = text(b);
        if (!validCanonicalUUIDv7(p.GameReleaseID)) return ErrInvalidControlFrame;
        break;
      case 7: p.SourceRevision = v; break;
      case 8:
        p.UpdatePolicy = text(b);
        if (p.UpdatePolicy != "MANUAL_FORWARD_ONLY") return ErrInvalidControlFrame;
        break;
      case 9: p.LicenseReceiptSHA256 = QB_TRY(digest32(b)); break;
    }
    return {};
  }));
  return p;
}

Result<ModBatchPayload> decodeModPayload(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes}, {2, WireType::Bytes}}, {2});
  ModBatchPayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t) -> Error {
    if (n == 1) p.Operation = text(b);
    if (n == 2) p.ItemIDs.push_back(text(b));
    return {};
  }));
  return p;
}

Result<PlayerActionPayload> decodePlayerPayload(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Bytes}, {3, WireType::Varint}});
  PlayerActionPayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    static constexpr std::string_view kActions[] = {"", "KICK", "BAN", "UNBAN", "WHITELIST_ADD", "WHITELIST_REMOVE"};
    if (n == 1) p.Action = v < std::size(kActions) ? std::string(kActions[v]) : std::string();
    if (n == 2) p.PlatformPlayerID = text(b);
    if (n == 3) p.PolicyRevision = v;
    return {};
  }));
  return p;
}

Result<BackupPayload> decodeBackupPayload(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Varint}, {4, WireType::Varint}});
  BackupPayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.BackupID = text(b);
    if (n == 2) p.SourceInstanceID = text(b);
    if (n == 3) p.AllowStop = v != 0;
    if (n == 4) p.RestartAfter = v != 0;
    return {};
  }));
  return p;
}

Result<DeleteResourcePayload> decodeDeletePayload(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Varint}, {4, WireType::Bytes}});
  DeleteResourcePayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.ResourceKind = text(b);
    if (n == 2) p.Disposition = text(b);
    if (n == 3) p.DeletionRevision = v;
    if (n == 4) p.InstanceDeletionIntent = QB_TRY(UnmarshalInstanceDeletionIntent(b));
    return {};
  }));
  return p;
}

Result<StorageRootChangePayload> decodeStorageRootPayload(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes}, {2, WireType::Varint}});
  StorageRootChangePayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.CandidateID = text(b);
    if (n == 2) p.CandidateRevision = v;
    return {};
  }));
  return p;
}

Result<ConfirmationPayload> decodeConfirmationPayload(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Bytes}, {3, WireType::Bytes}});
  ConfirmationPayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.JobRevision = v;
    if (n == 2) p.PriorCommandID = text(b);
    if (n == 3) p.OccurrenceID = text(b);
    return {};
  }));
  return p;
}

Result<ManagedDataExportPayload> decodeManagedDataExportPayload(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Bytes}, {4, WireType::Varint}});
  ManagedDataExportPayload p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) p.SourceKind = text(b);
    if (n == 2) p.SourceID = text(b);
    if (n == 3) p.ExportID = text(b);
    if (n == 4) {
      if (v >= kBelow2To63) return ErrInvalidControlFrame;
      p.ItemRevision = v;
    }
    return {};
  }));
  if (p.SourceKind.empty() || p.SourceID.empty() || p.ExportID.empty()) return Fail(ErrInvalidControlFrame);
  return p;
}

// The payload field of each type (0: no payload allowed).
std::uint32_t payloadFieldOf(CommandType t) {
  switch (t) {
    case CommandType::StartInstance:
    case CommandType::StopInstance:
    case CommandType::ForceStopInstance:
    case CommandType::RestartInstance: return 20;
    case CommandType::ApplyConfig:
    case CommandType::Install: return 21;
    case CommandType::CreateBackup:
    case CommandType::DeleteBackup:
    case CommandType::RestoreBackup: return 22;
    case CommandType::MutateMods: return 23;
    case CommandType::DeleteInstance:
    case CommandType::DeleteManagedData:
    case CommandType::RevokeNetworkAttachment: return 24;
    case CommandType::ChangeStorageRoot: return 25;
    case CommandType::UpdateInstance: return 26;
    case CommandType::PlayerAction: return 27;
    case CommandType::Confirm: return 28;
    case CommandType::ExportManagedData: return 29;
    case CommandType::ApplyModPlanV1: return 30;
    case CommandType::CancelModOperationV1: return 31;
    case CommandType::ResumeModRecoveryV1: return 32;
    case CommandType::SyncModStateV1: return 33;
    case CommandType::RecoverModNativeApplication: return 34;
    case CommandType::AcquireWorkshopContentV1: return 35;
    default: return 0;
  }
}

template <typename T>
Result<std::pair<CommandPayload, std::uint64_t>> boxed(Result<T> r) {
  if (!r) return Fail(r.error());
  return std::pair<CommandPayload, std::uint64_t>{CommandPayload(std::move(*r)), 0};
}

std::optional<Priority> priorityOf(std::uint64_t wire) {
  switch (wire) {
    case 20: return Priority::RoutineBackup;
    case 40: return Priority::ConfirmedMaintenance;
    case 60: return Priority::ManualAction;
    case 80: return Priority::Compensation;
    case 100: return Priority::Safety;
    default: return std::nullopt;
  }
}

bool requiresDistributionMinor(const CommandPayload& payload) {
  if (const auto* u = std::get_if<UpdateInstancePayload>(&payload)) {
    return !u->GameReleaseID.empty() || u->SourceRevision != 0 || !u->UpdatePolicy.empty() ||
           !encoding::AllZero(u->LicenseReceiptSHA256);
  }
  if (const auto* a = std::get_if<ApplyConfigPayload>(&payload)) return a->InstallationTarget.has_value();
  return false;
}

const InstanceDeletionIntent* deletionIntentOf(const Command& c) {
  if (!c.Payload) return nullptr;
  const auto* d = std::get_if<DeleteResourcePayload>(&*c.Payload);
  if (!d || !d->InstanceDeletionIntent) return nullptr;
  return &*d->InstanceDeletionIntent;
}

}  // namespace

bool validCanonicalUUIDv7(std::string_view s) { return uuid::ValidCanonicalV7(s); }

bool validGameDeploymentTarget(const GameDeploymentTarget& t) {
  if (!validCanonicalUUIDv7(t.GameReleaseID) || t.SourceRevision == 0 || t.UpdatePolicy != "MANUAL_FORWARD_ONLY" ||
      encoding::AllZero(t.LicenseReceiptSHA256)) {
    return false;
  }
  const std::string& p = t.ProfileID;
  if (p.empty() || p.size() > 128) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    bool punct = c == '-' || c == '.' || c == ':' || c == '_';
    if (!alnum && !(i > 0 && punct)) return false;
  }
  return true;
}

Result<GameDeploymentTarget> UnmarshalGameDeploymentTarget(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Varint},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Bytes}});
  GameDeploymentTarget t;
  Error err = walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: t.GameReleaseID = text(b); break;
      case 2: t.SourceRevision = v; break;
      case 3: t.ProfileID = text(b); break;
      case 4: t.UpdatePolicy = text(b); break;
      case 5: t.LicenseReceiptSHA256 = QB_TRY(digest32(b)); break;
    }
    return {};
  });
  if (err || !validGameDeploymentTarget(t)) return Fail(ErrInvalidControlFrame);
  return t;
}

bool creationStopIntent(const Command& c) {
  const InstanceDeletionIntent* intent = deletionIntentOf(c);
  return c.Type == CommandType::DeleteInstance && intent && !intent->StopCreationJobID.empty();
}

Result<std::pair<CommandPayload, std::uint64_t>> unmarshalControlCommandPayload(CommandType type,
                                                                                std::uint32_t field,
                                                                                ByteView payload,
                                                                                std::uint32_t minor) {
  if (field != payloadFieldOf(type)) return Fail(ErrInvalidControlFrame);
  switch (type) {
    case CommandType::StartInstance:
    case CommandType::StopInstance:
    case CommandType::ForceStopInstance:
    case CommandType::RestartInstance: return boxed(decodeLifecyclePayload(payload));
    case CommandType::ApplyConfig:
    case CommandType::Install: return boxed(decodeApplyConfigPayload(payload, minor));
    case CommandType::ApplyResourcePolicy:
    case CommandType::Rollback:
    case CommandType::CancelStorageRootMigration:
      return std::pair<CommandPayload, std::uint64_t>{CommandPayload(NoPayload{}), 0};
    case CommandType::UpdateInstance: return boxed(decodeUpdatePayload(payload, minor));
    case CommandType::MutateMods: return boxed(decodeModPayload(payload));
    case CommandType::PlayerAction: return boxed(decodePlayerPayload(payload));
    case CommandType::CreateBackup:
    case CommandType::DeleteBackup:
    case CommandType::RestoreBackup: return boxed(decodeBackupPayload(payload));
    case CommandType::DeleteInstance:
    case CommandType::DeleteManagedData:
    case CommandType::RevokeNetworkAttachment: {
      auto p = decodeDeletePayload(payload);
      if (!p) return Fail(p.error());
      std::uint64_t fence = p->DeletionRevision;
      return std::pair<CommandPayload, std::uint64_t>{CommandPayload(std::move(*p)), fence};
    }
    case CommandType::ChangeStorageRoot: return boxed(decodeStorageRootPayload(payload));
    case CommandType::Confirm: return boxed(decodeConfirmationPayload(payload));
    case CommandType::ExportManagedData: return boxed(decodeManagedDataExportPayload(payload));
    case CommandType::ApplyModPlanV1:
    case CommandType::CancelModOperationV1:
    case CommandType::ResumeModRecoveryV1:
    case CommandType::SyncModStateV1:
    case CommandType::RecoverModNativeApplication:
    case CommandType::AcquireWorkshopContentV1: {
      std::uint32_t need = type == CommandType::AcquireWorkshopContentV1 ? 33 : 32;
      if (minor < need) return Fail(ErrInvalidControlFrame);
      ModManagementPayload p;
      p.Encoded.assign(payload.begin(), payload.end());
      return std::pair<CommandPayload, std::uint64_t>{CommandPayload(std::move(p)), 0};
    }
    default: return Fail(ErrInvalidControlFrame);
  }
}

Result<std::pair<Command, std::uint32_t>> unmarshalControlCommand(ByteView message, std::string_view hostID,
                                                                  std::uint64_t credentialEpoch,
                                                                  std::uint64_t sequence, std::uint32_t minor) {
  Command c;
  c.HostID = std::string(hostID);
  c.CredentialEpoch = credentialEpoch;
  c.Sequence = sequence;
  std::set<std::uint32_t> seen;
  std::uint64_t type = 0, wirePriority = 0, issued = 0, expires = 0;
  bool issuedSeen = false, expiresSeen = false;
  std::uint32_t declared = 0;
  std::uint32_t payloadField = 0;
  ControlBytes payload;

  Error err = consumeControlMessage(message, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
    if (!seen.insert(n).second) return ErrInvalidControlFrame;
    switch (n) {
      case 1:
      case 3:
      case 11:
        if (t != WireType::Bytes) return ErrInvalidControlFrame;
        (n == 1 ? c.ID : n == 3 ? c.TargetID : c.JobID) = text(b);
        return {};
      case 2:
        if (t != WireType::Varint || v >= 256) return ErrInvalidControlFrame;
        type = v;
        return {};
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        if (t != WireType::Varint) return ErrInvalidControlFrame;
        if ((n == 6 || n == 10) && v >= kBelow2To32) return ErrInvalidControlFrame;
        if (n == 4) c.DesiredRevision = v;
        if (n == 5) c.ExpectedActualRevision = v;
        if (n == 6) wirePriority = v;
        if (n == 7) issued = v, issuedSeen = true;
        if (n == 8) expires = v, expiresSeen = true;
        if (n == 9) c.PermissionEpoch = v;
        if (n == 10) declared = static_cast<std::uint32_t>(v);
        return {};
      default:
        break;
    }
    if (n >= 20 && n <= 35) {
      if (t != WireType::Bytes || payloadField != 0) return ErrInvalidControlFrame;
      payloadField = n;
      payload.assign(b.begin(), b.end());
    }
    return {};
  });
  if (err) return Fail(ErrInvalidControlFrame);
  if (!issuedSeen || issued >= kBelow2To63 || expires >= kBelow2To63) return Fail(ErrInvalidControlFrame);
  if (type < 1 || type > 27) return Fail(ErrInvalidControlFrame);
  c.Type = static_cast<CommandType>(type);
  auto priority = priorityOf(wirePriority);
  if (!priority) return Fail(ErrInvalidControlFrame);
  c.Priority = *priority;
  c.IssuedAt = controlTime(issued);
  if (expiresSeen) c.ExpiresAt = controlTime(expires);

  auto decoded = unmarshalControlCommandPayload(c.Type, payloadField, ByteView(payload), minor);
  if (!decoded) return Fail(decoded.error());
  c.Payload = std::move(decoded->first);
  std::uint64_t fence = decoded->second;

  if (IsModManagement(c.Type) && declared < 32) return Fail(ErrInvalidControlFrame);
  if (requiresDistributionMinor(*c.Payload) && (minor < 18 || declared < 18)) return Fail(ErrInvalidControlFrame);
  if (const auto* e = std::get_if<ManagedDataExportPayload>(&*c.Payload); e && e->ItemRevision != 0 && declared < 17) {
    return Fail(ErrInvalidControlFrame);
  }
  if (const auto* a = std::get_if<ApplyConfigPayload>(&*c.Payload);
      a && ValidateControlSnapshot(hostID, c.TargetID, *a)) {
    return Fail(ErrInvalidControlFrame);
  }
  if (IsSafetyCritical(c.Type)) c.FenceRevision = fence != 0 ? fence : c.DesiredRevision;
  if ((c.Type == CommandType::ForceStopInstance || c.Type == CommandType::Confirm) &&
      (declared < 5 || c.JobID.empty())) {
    return Fail(ErrInvalidControlFrame);
  }
  if (!c.JobID.empty() && declared < 5) return Fail(ErrInvalidControlFrame);
  if (c.Validate()) return Fail(ErrInvalidControlFrame);
  return std::pair{std::move(c), declared};
}

Result<DecodedCommandBatch> UnmarshalCommandBatch(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameCommandBatch || envelope.Payload.empty()) return Fail(ErrInvalidControlFrame);
  DecodedCommandBatch batch;
  std::set<std::uint32_t> seen;
  std::vector<ControlBytes> messages;
  Error err = consumeControlMessage(
      ByteView(envelope.Payload), [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
        if (n != 3 && !seen.insert(n).second) return ErrInvalidControlFrame;
        if (n == 1 || n == 2) {
          if (t != WireType::Varint) return ErrInvalidControlFrame;
          (n == 1 ? batch.FirstSequence : batch.LastSequence) = v;
        } else if (n == 3) {
          if (t != WireType::Bytes || b.empty() || messages.size() >= MaximumCommandBatchSize) {
            return ErrInvalidControlFrame;
          }
          messages.emplace_back(b.begin(), b.end());
        }
        return {};
      });
  if (err || batch.FirstSequence == 0 || batch.LastSequence < batch.FirstSequence || messages.empty() ||
      batch.LastSequence - batch.FirstSequence != messages.size() - 1) {
    return Fail(ErrInvalidControlFrame);
  }
  const std::uint32_t E = envelope.ProtocolMinor;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto decoded = unmarshalControlCommand(ByteView(messages[i]), envelope.HostID, envelope.CredentialEpoch,
                                           batch.FirstSequence + i, E);
    if (!decoded) return Fail(ErrInvalidControlFrame);
    auto& [command, R] = *decoded;
    if (E < R) return Fail(ErrInvalidControlFrame);
    if (!IsSafetyCritical(command.Type) && E < 3) return Fail(ErrInvalidControlFrame);
    if ((command.Type == CommandType::DeleteInstance && E < 4) ||
        (command.Type == CommandType::ExportManagedData && E < 14) ||
        (command.Type == CommandType::CancelStorageRootMigration && E < 15)) {
      return Fail(ErrInvalidControlFrame);
    }
    if (creationStopIntent(command) && (E < 28 || R < 28)) return Fail(ErrInvalidControlFrame);
    if (const InstanceDeletionIntent* intent = deletionIntentOf(command)) {
      if ((intent->DeletionScope == 2 && (E < 26 || R < 26)) || (intent->DeletionScope == 1 && (E < 20 || R < 20)) ||
          (!intent->CreationJobID.empty() && (E < 23 || R < 23))) {
        return Fail(ErrInvalidControlFrame);
      }
    }
    batch.Commands.push_back(std::move(command));
  }
  return batch;
}

}  // namespace qb::gamehost
