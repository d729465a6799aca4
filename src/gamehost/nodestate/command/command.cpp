/*
 * Checks a command before it is acted on: Command::Validate tests the fields common to all
 * commands, then validatePayload picks the checker for the payload's variant alternative. Each
 * checker ties its payload to the command types that may carry it and, where needed, to the
 * command's target, host or fence. The numbers in the type lists are the underlying values of
 * CommandType, which also index kTypeNames, so the enum, the table and the lists have to change
 * together. Nothing is kept between calls, and the first rule broken decides the error.
 */
#include "gamehost/nodestate/command/command.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/encoding/bytes.h"
#include "base/json/reader.h"

namespace qb::gamehost {
namespace {

// The position is the numeric value of the type: DELETE_INSTANCE stands at 13, the number the
// delete checker lists. A name too many does not compile, but one too few leaves an empty name at
// the end, and a swap goes unnoticed.
constexpr std::array<std::string_view, 28> kTypeNames = {
    "COMMAND_TYPE_UNSPECIFIED",
    "START_INSTANCE",
    "STOP_INSTANCE",
    "FORCE_STOP_INSTANCE",
    "RESTART_INSTANCE",
    "APPLY_CONFIG",
    "APPLY_RESOURCE_POLICY",
    "UPDATE_INSTANCE",
    "MUTATE_MODS",
    "PLAYER_ACTION",
    "CREATE_BACKUP",
    "DELETE_BACKUP",
    "RESTORE_BACKUP",
    "DELETE_INSTANCE",
    "DELETE_MANAGED_DATA",
    "REVOKE_NETWORK_ATTACHMENT",
    "CHANGE_STORAGE_ROOT",
    "INSTALL",
    "CONFIRM",
    "ROLLBACK",
    "EXPORT_MANAGED_DATA",
    "CANCEL_STORAGE_ROOT_MIGRATION",
    "APPLY_MOD_PLAN_V1",
    "CANCEL_MOD_OPERATION_V1",
    "RESUME_MOD_RECOVERY_V1",
    "SYNC_MOD_STATE_V1",
    "RECOVER_MOD_NATIVE_APPLICATION",
    "ACQUIRE_WORKSHOP_CONTENT_V1",
};

// The longest span from issue to expiry of an ordinary command; exactly 300 seconds still passes.
constexpr std::chrono::seconds kMaxOrdinaryLifetime{300};
constexpr std::size_t kMaxSecretEnvelopes = 64;
constexpr std::size_t kMaxSecretEnvelopeBytes = 16384;
// Summed over SecretEnvelopes. Twelve envelopes of the largest size use it up (12 x 16384 =
// 196608), so a full list of 64 passes only at an average of 3072 bytes or less.
constexpr std::size_t kSecretEnvelopeBudget = 196608;
constexpr std::size_t kMaxModItems = 256;
constexpr std::size_t kMaxModCommandBytes = 1048576;
constexpr std::size_t kMaxJSONObjectBytes = 131072;


std::uint8_t raw(CommandType t) { return static_cast<std::uint8_t>(t); }

bool typeIn(CommandType t, std::initializer_list<std::uint8_t> values) {
  return std::find(values.begin(), values.end(), raw(t)) != values.end();
}

// Wraps ErrInvalidCommand, so callers can test for that error. It is also returned for bad field
// values, such as an unknown player action, so its text does not prove that the type was wrong.
Error mismatch() { return Errorf("%w: command type and payload do not match", ErrInvalidCommand); }

Error validateLifecycle(const Command& c, const LifecyclePayload& p) {
  if (!typeIn(c.Type, {1, 2, 3, 4})) return mismatch();
  // Only a forced stop names the stop job that came before it, and it must; the other three types
  // have to leave that field empty.
  if (c.Type == CommandType::ForceStopInstance) return validateIdentifier("prior stop job ID", p.PriorStopJobID);
  if (!p.PriorStopJobID.empty()) return mismatch();
  return {};
}

Error validateApplyConfig(const Command& c, const ApplyConfigPayload& p) {
  // APPLY_CONFIG and INSTALL carry the same payload.
  if (!typeIn(c.Type, {5, 17})) return mismatch();
  QB_CHECK(validateIdentifier("config revision", p.ConfigRevision));
  QB_CHECK(validateIdentifier("adapter schema revision", p.AdapterSchemaRevision));
  if (p.SecretEnvelopes.size() > kMaxSecretEnvelopes || p.TypedSecretEnvelopes.size() > kMaxSecretEnvelopes) {
    return Errorf("%w: too many secret envelopes", ErrInvalidCommand);
  }
  // Each size is bounded before it is added and the loop ends once the budget is passed, so the
  // sum cannot overflow.
  std::size_t total = 0;
  for (const Bytes& envelope : p.SecretEnvelopes) {
    if (envelope.empty() || envelope.size() > kMaxSecretEnvelopeBytes) {
      return Errorf("%w: secret envelope size is invalid", ErrInvalidCommand);
    }
    total += envelope.size();
    if (total > kSecretEnvelopeBudget) return Errorf("%w: secret envelopes exceed command budget", ErrInvalidCommand);
  }
  // The canonical part is optional as a whole. Once one of the three is present, both JSON texts
  // must be objects and the digest must be set; a side without values is sent as {}, since empty
  // bytes are refused.
  if (p.CanonicalKnownValuesJSON.empty() && p.CanonicalAdvancedValuesJSON.empty() && p.TypedSecretEnvelopes.empty()) {
    return {};
  }
  if (!jsonObject(encoding::AsText(p.CanonicalKnownValuesJSON)) ||
      !jsonObject(encoding::AsText(p.CanonicalAdvancedValuesJSON)) || encoding::AllZero(p.ContentSHA256)) {
    return Errorf("%w: canonical configuration payload is invalid", ErrInvalidCommand);
  }
  // The views point into the payload's own field IDs, which outlive the set.
  std::set<std::string_view> seen;
  for (const ConfigSecretEnvelope& e : p.TypedSecretEnvelopes) {
    if (!validConfigField(e.FieldID) || e.HostKeyVersion == 0 || e.Enc.size() != 32 || e.Ciphertext.size() < 17 ||
        e.Ciphertext.size() > kMaxSecretEnvelopeBytes || encoding::AllZero(e.AADSHA256)) {
      return Errorf("%w: typed secret envelope is invalid", ErrInvalidCommand);
    }
    if (!seen.insert(e.FieldID).second) {
      return Errorf("%w: typed secret envelope fields must be unique", ErrInvalidCommand);
    }
  }
  return {};
}

Error validateUpdate(const Command& c, const UpdateInstancePayload& p) {
  if (c.Type != CommandType::UpdateInstance) return mismatch();
  if (p.Component != "GAME" && p.Component != "MODS" && p.Component != "SERVER") return mismatch();
  // An empty target version and an empty safety backup ID both pass; only a backup ID that is
  // given has to be well formed.
  if (p.TargetVersion.size() > 128) return mismatch();
  if (!p.SafetyBackupID.empty() && !StableIdentifier(p.SafetyBackupID)) return mismatch();
  return {};
}

Error validateModBatch(const Command& c, const ModBatchPayload& p) {
  if (c.Type != CommandType::MutateMods) return mismatch();
  if (!StableKey(p.Operation) || p.ItemIDs.empty() || p.ItemIDs.size() > kMaxModItems) return mismatch();
  std::set<std::string_view> seen;
  // Each ID is checked for form before it is compared, so a malformed repeat is reported as
  // malformed.
  for (const std::string& id : p.ItemIDs) {
    QB_CHECK(validateIdentifier("mod item ID", id));
    if (!seen.insert(id).second) return Errorf("%w: mod item IDs must be unique", ErrInvalidCommand);
  }
  return {};
}

Error validatePlayerAction(const Command& c, const PlayerActionPayload& p) {
  if (c.Type != CommandType::PlayerAction || !StableIdentifier(p.PlatformPlayerID)) return mismatch();
  // These four actions need a policy revision, while KICK must carry zero. A KICK with revision 3
  // is refused just like a BAN with revision 0.
  if (p.Action == "BAN" || p.Action == "UNBAN" || p.Action == "WHITELIST_ADD" || p.Action == "WHITELIST_REMOVE") {
    return p.PolicyRevision > 0 ? Error() : mismatch();
  }
  if (p.Action == "KICK") return p.PolicyRevision == 0 ? Error() : mismatch();
  return mismatch();
}

Error validateBackup(const Command& c, const BackupPayload& p) {
  if (!typeIn(c.Type, {10, 11, 12})) return mismatch();
  QB_CHECK(validateIdentifier("backup ID", p.BackupID));
  QB_CHECK(validateIdentifier("source instance ID", p.SourceInstanceID));
  // The target of a backup command is the instance the backup belongs to, not the backup itself.
  if (p.SourceInstanceID != c.TargetID) return Errorf("%w: backup source must match command target", ErrInvalidCommand);
  return {};
}

Error validateDelete(const Command& c, const DeleteResourcePayload& p) {
  if (!typeIn(c.Type, {13, 14, 15})) return mismatch();
  // The payload repeats the command's fence: revision 7 passes only with FenceRevision 7. Zero is
  // refused by itself, so that two unset values do not count as a match.
  if (!StableKey(p.ResourceKind) || !StableKey(p.Disposition) || p.DeletionRevision == 0 ||
      p.DeletionRevision != c.FenceRevision) {
    return Errorf("%w: delete payload does not match its fence", ErrInvalidCommand);
  }
  if (c.Type == CommandType::DeleteInstance && p.ResourceKind != "INSTANCE") {
    return Errorf("%w: instance deletion requires INSTANCE resource kind", ErrInvalidCommand);
  }
  if (p.InstanceDeletionIntent) {
    const InstanceDeletionIntent& intent = *p.InstanceDeletionIntent;
    // Validate returns an Error, so true means the intent was refused; its detail is dropped for
    // the plain ErrInvalidCommand. This runs only for DELETE_INSTANCE, but the comparison with the
    // command below applies to all three delete types.
    if (c.Type == CommandType::DeleteInstance && intent.Validate()) return ErrInvalidCommand;
    // The sign is tested before the cast, because a negative revision would turn into a huge
    // unsigned number.
    if (intent.InstanceID != c.TargetID || intent.HostID != c.HostID || intent.DeletionRevision < 0 ||
        static_cast<std::uint64_t>(intent.DeletionRevision) != c.FenceRevision) {
      return ErrInvalidCommand;
    }
  }
  // MANAGED_DATA is accepted as a kind for deletion but not by validateExport, so the two lists
  // are not interchangeable.
  if (c.Type == CommandType::DeleteManagedData) {
    const std::string& k = p.ResourceKind;
    if (k != "BACKUP" && k != "CONFIG" && k != "RETAINED" && k != "LIVE_SAVE" && k != "MANAGED_DATA") {
      return Errorf("%w: managed data resource kind is unsupported", ErrInvalidCommand);
    }
  }
  if (c.Type == CommandType::RevokeNetworkAttachment &&
      (p.ResourceKind != "NETWORK_ATTACHMENT" || p.Disposition != "REVOKE")) {
    return Errorf("%w: network revocation payload is invalid", ErrInvalidCommand);
  }
  return {};
}

Error validateStorageRoot(const Command& c, const StorageRootChangePayload& p) {
  if (c.Type != CommandType::ChangeStorageRoot) return mismatch();
  QB_CHECK(validateIdentifier("storage root candidate ID", p.CandidateID));
  if (p.CandidateRevision == 0) return Errorf("%w: storage root candidate revision is required", ErrInvalidCommand);
  return {};
}

Error validateConfirmation(const Command& c, const ConfirmationPayload& p) {
  if (c.Type != CommandType::Confirm) return mismatch();
  if (p.JobRevision == 0 || p.JobRevision > kMaxSQLiteInteger) return mismatch();
  // Exactly one of the two IDs must be set. Both empty or both filled makes the two sides equal
  // and is refused; after this line the one that is not empty is the one to check.
  if (p.PriorCommandID.empty() == p.OccurrenceID.empty()) return mismatch();
  if (!p.PriorCommandID.empty()) return validateIdentifier("prior command ID", p.PriorCommandID);
  return validateIdentifier("occurrence ID", p.OccurrenceID);
}

Error validateExport(const Command& c, const ManagedDataExportPayload& p) {
  // Comes before the type check, so a revision out of range is reported even under a wrong type.
  // Zero is accepted.
  if (p.ItemRevision > kMaxSQLiteInteger) {
    return Errorf("%w: managed data item revision exceeds authority range", ErrInvalidCommand);
  }
  if (c.Type != CommandType::ExportManagedData) return mismatch();
  const std::string& k = p.SourceKind;
  if (k != "BACKUP" && k != "CONFIG" && k != "RETAINED" && k != "LIVE_SAVE") {
    return Errorf("%w: managed data export kind is unsupported", ErrInvalidCommand);
  }
  QB_CHECK(validateIdentifier("managed data source ID", p.SourceID));
  return validateIdentifier("managed data export ID", p.ExportID);
}

Error validateModManagement(const Command& c, const ModManagementPayload& p) {
  // The encoded bytes are checked for presence and size only; their content is not parsed here.
  if (!IsModManagement(c.Type) || p.Encoded.empty() || p.Encoded.size() > kMaxModCommandBytes) return mismatch();
  return {};
}

}  // namespace

std::string_view String(CommandType t) {
  std::uint8_t v = raw(t);
  // A number beyond the table, say 40, gets the unspecified name instead of reading past the end.
  return v < kTypeNames.size() ? kTypeNames[v] : kTypeNames[0];
}

// Stops, deletions and the network revocation. The answer selects which expiry, fence and priority
// rules Validate applies.
bool IsSafetyCritical(CommandType t) { return typeIn(t, {2, 3, 13, 14, 15}); }

// The mod types form one unbroken block at the end of the table; a type added after 27 is not
// covered until this range and the one in Validate are widened.
bool IsModManagement(CommandType t) { return raw(t) >= 22 && raw(t) <= 27; }

std::string_view String(Priority p) {
  switch (p) {
    case Priority::RoutineBackup:
      return "ROUTINE_BACKUP";
    case Priority::ConfirmedMaintenance:
      return "CONFIRMED_MAINTENANCE";
    case Priority::ManualAction:
      return "MANUAL_ACTION";
    case Priority::Compensation:
      return "COMPENSATION";
    case Priority::Safety:
      return "SAFETY";
    default:
      return "PRIORITY_UNSPECIFIED";
  }
}

// The names follow the order of the alternatives in CommandPayload. The assertion compares only
// the counts, so reordering the variant without this table compiles and gives wrong names.
std::string_view payloadKind(const CommandPayload& p) {
  static constexpr std::array<std::string_view, 12> kKinds = {
      "NONE",   "INSTANCE_LIFECYCLE",  "APPLY_CONFIG",        "BACKUP",          "MOD_BATCH",     "MOD_MANAGEMENT_V1",
      "DELETE_RESOURCE", "STORAGE_ROOT_CHANGE", "MANAGED_DATA_EXPORT", "UPDATE_INSTANCE", "PLAYER_ACTION",
      "CONFIRMATION"};
  static_assert(std::variant_size_v<CommandPayload> == kKinds.size());
  return kKinds[p.index()];
}

bool jsonObject(std::string_view bytes) {
  // The size is tested before parsing, so oversized text costs no parse. The limit holds for each
  // text by itself.
  if (bytes.empty() || bytes.size() > kMaxJSONObjectBytes) return false;
  Result<json::Value> v = json::Parse(bytes);
  return v && v->is_object();
}

// The job ID may be empty, while the other identifiers are required. The payload comes last, so
// its checkers can rely on a target, type and fence that have already passed.
Error Command::Validate() const {
  QB_CHECK(validateIdentifier("command ID", ID));
  QB_CHECK(validateIdentifier("host ID", HostID));
  if (!JobID.empty()) QB_CHECK(validateIdentifier("job ID", JobID));
  QB_CHECK(validateIdentifier("target ID", TargetID));
  // SQLite integers are signed 64-bit, so an unsigned value has to be bounded before it can be
  // stored as one.
  if (Sequence == 0 || Sequence > kMaxSQLiteInteger) {
    return Errorf("%w: sequence is outside SQLite range", ErrInvalidCommand);
  }
  if (raw(Type) < 1 || raw(Type) > 27) return Errorf("%w: command type is unspecified", ErrInvalidCommand);
  if (DesiredRevision == 0 || DesiredRevision > kMaxSQLiteInteger || ExpectedActualRevision > kMaxSQLiteInteger) {
    return Errorf("%w: state revision is outside SQLite range", ErrInvalidCommand);
  }
  // A fence of zero passes here because ordinary commands must carry zero; the branch on the
  // safety types below settles it.
  if (CredentialEpoch == 0 || CredentialEpoch > kMaxSQLiteInteger || PermissionEpoch == 0 ||
      PermissionEpoch > kMaxSQLiteInteger || FenceRevision > kMaxSQLiteInteger) {
    return Errorf("%w: security epoch is outside SQLite range", ErrInvalidCommand);
  }
  auto priority = static_cast<std::uint8_t>(Priority);
  if (priority < 1 || priority > 5) return Errorf("%w: priority is unspecified", ErrInvalidCommand);
  if (IssuedAt == Time{}) return Errorf("%w: issued time is required", ErrInvalidCommand);
  // Safety commands never expire and must carry a fence. Ordinary ones are the reverse: issued at
  // second 100, an expiry at 101 to 400 passes, while 100 or 401 is refused.
  if (IsSafetyCritical(Type)) {
    // Before :: only types and namespaces are looked up, so Priority::Safety is the enumerator
    // although Priority alone is this command's field.
    if (Priority != Priority::Safety || ExpiresAt || FenceRevision == 0) {
      return Errorf("%w: safety command requires safety priority, fence revision, and no expiry", ErrInvalidCommand);
    }
  } else if (!ExpiresAt || *ExpiresAt <= IssuedAt || SaturatingSub(*ExpiresAt, IssuedAt) > kMaxOrdinaryLifetime ||
             FenceRevision != 0 || Priority == Priority::Safety) {
    return Errorf("%w: ordinary command expiry or fence is invalid", ErrInvalidCommand);
  }
  if (!Payload) return Errorf("%w: typed payload is required", ErrInvalidCommand);
  return validatePayload(*this);
}

// Payload must be set, since it is dereferenced without a test; Validate makes sure of that before
// calling. Each type from 1 to 27 is accepted by exactly one payload shape, so a new type has to
// be added to one of the checkers or it fails with every payload.
Error validatePayload(const Command& c) {
  return std::visit(
      [&](const auto& p) -> Error {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NoPayload>) {
          // The resource policy, rollback and migration cancel commands carry nothing beyond the
          // common fields, but still need an explicit NoPayload.
          return typeIn(c.Type, {6, 19, 21}) ? Error() : mismatch();
        } else if constexpr (std::is_same_v<P, LifecyclePayload>) {
          return validateLifecycle(c, p);
        } else if constexpr (std::is_same_v<P, ApplyConfigPayload>) {
          return validateApplyConfig(c, p);
        } else if constexpr (std::is_same_v<P, UpdateInstancePayload>) {
          return validateUpdate(c, p);
        } else if constexpr (std::is_same_v<P, ModBatchPayload>) {
          return validateModBatch(c, p);
        } else if constexpr (std::is_same_v<P, PlayerActionPayload>) {
          return validatePlayerAction(c, p);
        } else if constexpr (std::is_same_v<P, BackupPayload>) {
          return validateBackup(c, p);
        } else if constexpr (std::is_same_v<P, DeleteResourcePayload>) {
          return validateDelete(c, p);
        } else if constexpr (std::is_same_v<P, StorageRootChangePayload>) {
          return validateStorageRoot(c, p);
        } else if constexpr (std::is_same_v<P, ConfirmationPayload>) {
          return validateConfirmation(c, p);
        } else if constexpr (std::is_same_v<P, ManagedDataExportPayload>) {
          return validateExport(c, p);
        } else {
          // An alternative added to the variant without a branch above ends up here and stops the
          // build.
          static_assert(std::is_same_v<P, ModManagementPayload>);
          return validateModManagement(c, p);
        }
      },
      *c.Payload);
}

}  // namespace qb::gamehost
