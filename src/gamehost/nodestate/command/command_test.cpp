#include "gamehost/nodestate/command/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

const Time kIssued = FromUnixMilli(1714557600000);

Digest filled(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

InstanceDeletionIntent stagedIntent() {
  InstanceDeletionIntent i;
  i.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8057";
  i.HostID = "01890a5d-ac96-774b-bcce-b302099a8058";
  i.OwnerID = "01890a5d-ac96-774b-bcce-b302099a8059";
  i.DeletionRevision = 7;
  i.RetainedDatasetID = "01890a5d-ac96-774b-bcce-b302099a8060";
  i.BackupIDs = std::vector<std::string>{};
  i.RetainedDatasetIDs = std::vector<std::string>{};
  return i;
}

// A valid command of the given type with a fitting payload.
Command commandOf(CommandType t) {
  Command c;
  c.ID = "cmd-1";
  c.HostID = "host-1";
  c.JobID = "job-1";
  c.Sequence = 1;
  c.Type = t;
  c.TargetID = "inst-1";
  c.DesiredRevision = 3;
  c.ExpectedActualRevision = 2;
  c.CredentialEpoch = 1;
  c.PermissionEpoch = 1;
  c.IssuedAt = kIssued;
  if (IsSafetyCritical(t)) {
    c.Priority = Priority::Safety;
    c.FenceRevision = 9;
  } else {
    c.Priority = Priority::ManualAction;
    c.ExpiresAt = kIssued + 60s;
  }
  switch (t) {
    case CommandType::StartInstance:
    case CommandType::StopInstance:
    case CommandType::RestartInstance:
      c.Payload = LifecyclePayload{true, false, ""};
      break;
    case CommandType::ForceStopInstance:
      c.Payload = LifecyclePayload{true, false, "job-0"};
      break;
    case CommandType::ApplyConfig:
    case CommandType::Install:
      c.Payload = ApplyConfigPayload{.ConfigRevision = "cfg-1", .AdapterSchemaRevision = "schema-1"};
      break;
    case CommandType::UpdateInstance:
      c.Payload = UpdateInstancePayload{.Component = "GAME"};
      break;
    case CommandType::MutateMods:
      c.Payload = ModBatchPayload{"INSTALL", {"mod-a", "mod-b"}};
      break;
    case CommandType::PlayerAction:
      c.Payload = PlayerActionPayload{"KICK", "player-1", 0};
      break;
    case CommandType::CreateBackup:
    case CommandType::DeleteBackup:
    case CommandType::RestoreBackup:
      c.Payload = BackupPayload{"backup-1", "inst-1", false, false};
      break;
    case CommandType::DeleteInstance:
      c.Payload = DeleteResourcePayload{"INSTANCE", "DELETE", 9, std::nullopt};
      break;
    case CommandType::DeleteManagedData:
      c.Payload = DeleteResourcePayload{"BACKUP", "DELETE", 9, std::nullopt};
      break;
    case CommandType::RevokeNetworkAttachment:
      c.Payload = DeleteResourcePayload{"NETWORK_ATTACHMENT", "REVOKE", 9, std::nullopt};
      break;
    case CommandType::ChangeStorageRoot:
      c.Payload = StorageRootChangePayload{"local-default", 1};
      break;
    case CommandType::Confirm:
      c.Payload = ConfirmationPayload{4, "cmd-0", ""};
      break;
    case CommandType::ExportManagedData:
      c.Payload = ManagedDataExportPayload{"BACKUP", "backup-1", "export-1", 0};
      break;
    case CommandType::ApplyResourcePolicy:
    case CommandType::Rollback:
    case CommandType::CancelStorageRootMigration:
      c.Payload = NoPayload{};
      break;
    default:
      c.Payload = ModManagementPayload{Bytes{1, 2, 3}};
      break;
  }
  return c;
}

std::string messageOf(const Error& err) { return err ? err.Message() : "<ok>"; }

// A command of the type, edited, validates with want ("<ok>" for none), and
// every refusal is an invalid command.
void expectValidation(const std::string& name, CommandType type, const std::function<void(Command&)>& edit,
                      const std::string& want) {
  SCOPED_TRACE(name);
  Command c = commandOf(type);
  edit(c);
  Error err = c.Validate();
  EXPECT_EQ(messageOf(err), want);
  if (err) {
    EXPECT_TRUE(Is(err, ErrInvalidCommand));
  }
}

const std::string kInvalid = "game host command is invalid";
const std::string kMismatch = kInvalid + ": command type and payload do not match";

TEST(CommandTypeTest, NamesSafetyAndPayloadOfEveryType) {
  struct Row {
    int type;
    std::string_view name;
    bool safety;
    std::string_view kind;
  };
  const std::vector<Row> rows = {
      {1, "START_INSTANCE", false, "INSTANCE_LIFECYCLE"},
      {2, "STOP_INSTANCE", true, "INSTANCE_LIFECYCLE"},
      {3, "FORCE_STOP_INSTANCE", true, "INSTANCE_LIFECYCLE"},
      {4, "RESTART_INSTANCE", false, "INSTANCE_LIFECYCLE"},
      {5, "APPLY_CONFIG", false, "APPLY_CONFIG"},
      {6, "APPLY_RESOURCE_POLICY", false, "NONE"},
      {7, "UPDATE_INSTANCE", false, "UPDATE_INSTANCE"},
      {8, "MUTATE_MODS", false, "MOD_BATCH"},
      {9, "PLAYER_ACTION", false, "PLAYER_ACTION"},
      {10, "CREATE_BACKUP", false, "BACKUP"},
      {11, "DELETE_BACKUP", false, "BACKUP"},
      {12, "RESTORE_BACKUP", false, "BACKUP"},
      {13, "DELETE_INSTANCE", true, "DELETE_RESOURCE"},
      {14, "DELETE_MANAGED_DATA", true, "DELETE_RESOURCE"},
      {15, "REVOKE_NETWORK_ATTACHMENT", true, "DELETE_RESOURCE"},
      {16, "CHANGE_STORAGE_ROOT", false, "STORAGE_ROOT_CHANGE"},
      {17, "INSTALL", false, "APPLY_CONFIG"},
      {18, "CONFIRM", false, "CONFIRMATION"},
      {19, "ROLLBACK", false, "NONE"},
      {20, "EXPORT_MANAGED_DATA", false, "MANAGED_DATA_EXPORT"},
      {21, "CANCEL_STORAGE_ROOT_MIGRATION", false, "NONE"},
      {22, "APPLY_MOD_PLAN_V1", false, "MOD_MANAGEMENT_V1"},
      {23, "CANCEL_MOD_OPERATION_V1", false, "MOD_MANAGEMENT_V1"},
      {24, "RESUME_MOD_RECOVERY_V1", false, "MOD_MANAGEMENT_V1"},
      {25, "SYNC_MOD_STATE_V1", false, "MOD_MANAGEMENT_V1"},
      {26, "RECOVER_MOD_NATIVE_APPLICATION", false, "MOD_MANAGEMENT_V1"},
      {27, "ACQUIRE_WORKSHOP_CONTENT_V1", false, "MOD_MANAGEMENT_V1"},
  };
  for (const Row& r : rows) {
    auto t = static_cast<CommandType>(r.type);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(String(t), r.name);
    EXPECT_EQ(IsSafetyCritical(t), r.safety);
    EXPECT_EQ(IsModManagement(t), r.type >= 22);
    Command c = commandOf(t);
    EXPECT_EQ(payloadKind(*c.Payload), r.kind);
    EXPECT_EQ(messageOf(c.Validate()), "<ok>");
  }
  EXPECT_EQ(String(static_cast<CommandType>(0)), "COMMAND_TYPE_UNSPECIFIED");
  EXPECT_EQ(String(static_cast<CommandType>(28)), "COMMAND_TYPE_UNSPECIFIED");
  EXPECT_EQ(String(Priority::RoutineBackup), "ROUTINE_BACKUP");
  EXPECT_EQ(String(Priority::ConfirmedMaintenance), "CONFIRMED_MAINTENANCE");
  EXPECT_EQ(String(Priority::ManualAction), "MANUAL_ACTION");
  EXPECT_EQ(String(Priority::Compensation), "COMPENSATION");
  EXPECT_EQ(String(Priority::Safety), "SAFETY");
  EXPECT_EQ(String(static_cast<Priority>(6)), "PRIORITY_UNSPECIFIED");
}

TEST(CommandTest, HeaderRules) {
  struct Case {
    std::string name;
    CommandType type;
    void (*edit)(Command&) = nullptr;
    std::string want;
  };
  const std::string safety = kInvalid + ": safety command requires safety priority, fence revision, and no expiry";
  const std::string ordinary = kInvalid + ": ordinary command expiry or fence is invalid";
  const std::vector<Case> cases = {
      {"expiry exactly 300 s", CommandType::StartInstance, [](Command& c) { c.ExpiresAt = kIssued + 300s; }, "<ok>"},
      {"expiry 300 s and 1 ns", CommandType::StartInstance,
       [](Command& c) { c.ExpiresAt = kIssued + 300s + 1ns; }, ordinary},
      {"expiry equal to issue", CommandType::StartInstance, [](Command& c) { c.ExpiresAt = kIssued; }, ordinary},
      {"issued at the earliest instant", CommandType::StartInstance, [](Command& c) { c.IssuedAt = Time::min(); },
       ordinary},
      {"ordinary without expiry", CommandType::StartInstance, [](Command& c) { c.ExpiresAt.reset(); }, ordinary},
      {"start with fence", CommandType::StartInstance, [](Command& c) { c.FenceRevision = 1; }, ordinary},
      {"start with safety priority", CommandType::StartInstance, [](Command& c) { c.Priority = Priority::Safety; },
       ordinary},
      {"stop with priority 4", CommandType::StopInstance, [](Command& c) { c.Priority = Priority::Compensation; },
       safety},
      {"stop with expiry", CommandType::StopInstance, [](Command& c) { c.ExpiresAt = kIssued + 1s; }, safety},
      {"stop with fence 0", CommandType::StopInstance, [](Command& c) { c.FenceRevision = 0; }, safety},
      {"empty job", CommandType::StartInstance, [](Command& c) { c.JobID = ""; }, "<ok>"},
      {"job starts with hyphen", CommandType::StartInstance, [](Command& c) { c.JobID = "-job"; },
       kInvalid + ": job ID is not a stable opaque identifier"},
      {"id of 128", CommandType::StartInstance, [](Command& c) { c.ID = "a" + std::string(127, ':'); }, "<ok>"},
      {"id of 129", CommandType::StartInstance, [](Command& c) { c.ID = std::string(129, 'a'); },
       kInvalid + ": command ID is not a stable opaque identifier"},
      {"host id empty", CommandType::StartInstance, [](Command& c) { c.HostID = ""; },
       kInvalid + ": host ID is not a stable opaque identifier"},
      {"target with slash", CommandType::StartInstance, [](Command& c) { c.TargetID = "a/b"; },
       kInvalid + ": target ID is not a stable opaque identifier"},
      {"sequence 0", CommandType::StartInstance, [](Command& c) { c.Sequence = 0; },
       kInvalid + ": sequence is outside SQLite range"},
      {"sequence 2^63", CommandType::StartInstance, [](Command& c) { c.Sequence = 9223372036854775808ULL; },
       kInvalid + ": sequence is outside SQLite range"},
      {"sequence 2^63-1", CommandType::StartInstance, [](Command& c) { c.Sequence = 9223372036854775807ULL; },
       "<ok>"},
      {"type 0", CommandType::StartInstance, [](Command& c) { c.Type = CommandType::Unspecified; },
       kInvalid + ": command type is unspecified"},
      {"type 28", CommandType::StartInstance, [](Command& c) { c.Type = static_cast<CommandType>(28); },
       kInvalid + ": command type is unspecified"},
      {"expected actual 0", CommandType::StartInstance, [](Command& c) { c.ExpectedActualRevision = 0; }, "<ok>"},
      {"desired 0", CommandType::StartInstance, [](Command& c) { c.DesiredRevision = 0; },
       kInvalid + ": state revision is outside SQLite range"},
      {"credential epoch 0", CommandType::StartInstance, [](Command& c) { c.CredentialEpoch = 0; },
       kInvalid + ": security epoch is outside SQLite range"},
      {"fence 2^63", CommandType::StopInstance, [](Command& c) { c.FenceRevision = 1ULL << 63; },
       kInvalid + ": security epoch is outside SQLite range"},
      {"priority 0", CommandType::StartInstance, [](Command& c) { c.Priority = Priority::Unspecified; },
       kInvalid + ": priority is unspecified"},
      {"priority 6", CommandType::StartInstance, [](Command& c) { c.Priority = static_cast<Priority>(6); },
       kInvalid + ": priority is unspecified"},
      {"zero issue time", CommandType::StopInstance, [](Command& c) { c.IssuedAt = Time{}; },
       kInvalid + ": issued time is required"},
      {"no payload", CommandType::StartInstance, [](Command& c) { c.Payload.reset(); },
       kInvalid + ": typed payload is required"},
  };
  for (const Case& tc : cases) expectValidation(tc.name, tc.type, tc.edit, tc.want);
}

TEST(CommandTest, PayloadRules) {
  struct Case {
    std::string name;
    CommandType type;
    std::function<void(Command&)> edit;
    std::string want;
  };
  auto config = [](Command& c) -> ApplyConfigPayload& { return std::get<ApplyConfigPayload>(*c.Payload); };
  auto withValues = [config](Command& c) {
    config(c).CanonicalKnownValuesJSON = encoding::ToBytes("{}");
    config(c).CanonicalAdvancedValuesJSON = encoding::ToBytes("{\"a\":1}");
    config(c).ContentSHA256 = filled(1);
  };
  auto typed = [](std::string field) {
    return ConfigSecretEnvelope{field, 1, Bytes(32, 1), Bytes(17, 2), filled(3), 1};
  };
  auto items = [](int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("mod-" + std::to_string(i));
    return ids;
  };
  auto intent = [](Command& c) -> InstanceDeletionIntent& {
    auto& p = std::get<DeleteResourcePayload>(*c.Payload);
    if (!p.InstanceDeletionIntent) {
      InstanceDeletionIntent i = stagedIntent();
      i.DeletionRevision = 9;
      p.InstanceDeletionIntent = i;
      c.HostID = i.HostID;
      c.TargetID = i.InstanceID;
    }
    return *p.InstanceDeletionIntent;
  };
  const std::vector<Case> cases = {
      {"lifecycle on type 6", CommandType::ApplyResourcePolicy, [](Command& c) { c.Payload = LifecyclePayload{}; },
       kMismatch},
      {"force stop without prior job", CommandType::ForceStopInstance,
       [](Command& c) { c.Payload = LifecyclePayload{}; },
       kInvalid + ": prior stop job ID is not a stable opaque identifier"},
      {"start with prior job", CommandType::StartInstance,
       [](Command& c) { c.Payload = LifecyclePayload{false, false, "job-0"}; }, kMismatch},
      {"no payload on start", CommandType::StartInstance, [](Command& c) { c.Payload = NoPayload{}; }, kMismatch},
      {"config without values, zero digest", CommandType::ApplyConfig, [](Command&) {}, "<ok>"},
      {"config values {} and null", CommandType::ApplyConfig,
       [&](Command& c) {
         withValues(c);
         config(c).CanonicalAdvancedValuesJSON = encoding::ToBytes("null");
       },
       kInvalid + ": canonical configuration payload is invalid"},
      {"config values with zero digest", CommandType::Install,
       [&](Command& c) {
         withValues(c);
         config(c).ContentSHA256 = Digest{};
       },
       kInvalid + ": canonical configuration payload is invalid"},
      {"config values valid", CommandType::Install, withValues, "<ok>"},
      {"config revision bad", CommandType::ApplyConfig, [&](Command& c) { config(c).ConfigRevision = ""; },
       kInvalid + ": config revision is not a stable opaque identifier"},
      {"64 legacy envelopes of 3072", CommandType::ApplyConfig,
       [&](Command& c) { config(c).SecretEnvelopes.assign(64, Bytes(3072, 7)); }, "<ok>"},
      {"legacy budget plus one byte", CommandType::ApplyConfig,
       [&](Command& c) {
         config(c).SecretEnvelopes.assign(64, Bytes(3072, 7));
         config(c).SecretEnvelopes.back().push_back(1);
       },
       kInvalid + ": secret envelopes exceed command budget"},
      {"65 legacy envelopes", CommandType::ApplyConfig,
       [&](Command& c) { config(c).SecretEnvelopes.assign(65, Bytes(1, 7)); },
       kInvalid + ": too many secret envelopes"},
      {"empty legacy envelope", CommandType::ApplyConfig,
       [&](Command& c) { config(c).SecretEnvelopes = {Bytes{}}; }, kInvalid + ": secret envelope size is invalid"},
      {"typed envelope 16-byte ciphertext", CommandType::ApplyConfig,
       [&](Command& c) {
         withValues(c);
         auto e = typed("password");
         e.Ciphertext.resize(16);
         config(c).TypedSecretEnvelopes = {e};
       },
       kInvalid + ": typed secret envelope is invalid"},
      {"typed envelope bad field", CommandType::ApplyConfig,
       [&](Command& c) {
         withValues(c);
         config(c).TypedSecretEnvelopes = {typed(" password")};
       },
       kInvalid + ": typed secret envelope is invalid"},
      {"typed envelopes for one field", CommandType::ApplyConfig,
       [&](Command& c) {
         withValues(c);
         config(c).TypedSecretEnvelopes = {typed("mot.de_passe-é"), typed("mot.de_passe-é")};
       },
       kInvalid + ": typed secret envelope fields must be unique"},
      {"update bad component", CommandType::UpdateInstance,
       [](Command& c) { c.Payload = UpdateInstancePayload{.Component = "game"}; }, kMismatch},
      {"update long version", CommandType::UpdateInstance,
       [](Command& c) { c.Payload = UpdateInstancePayload{.Component = "MODS", .TargetVersion = std::string(129, 'v')}; },
       kMismatch},
      {"update bad safety backup", CommandType::UpdateInstance,
       [](Command& c) { c.Payload = UpdateInstancePayload{.Component = "SERVER", .SafetyBackupID = "-x"}; },
       kMismatch},
      {"256 mod items", CommandType::MutateMods, [&](Command& c) { c.Payload = ModBatchPayload{"INSTALL", items(256)}; },
       "<ok>"},
      {"257 mod items", CommandType::MutateMods, [&](Command& c) { c.Payload = ModBatchPayload{"INSTALL", items(257)}; },
       kMismatch},
      {"repeated mod item", CommandType::MutateMods,
       [](Command& c) { c.Payload = ModBatchPayload{"INSTALL", {"a", "b", "a"}}; },
       kInvalid + ": mod item IDs must be unique"},
      {"lower-case mod operation", CommandType::MutateMods,
       [](Command& c) { c.Payload = ModBatchPayload{"install", {"a"}}; }, kMismatch},
      {"kick with revision 1", CommandType::PlayerAction,
       [](Command& c) { c.Payload = PlayerActionPayload{"KICK", "p", 1}; }, kMismatch},
      {"ban with revision 0", CommandType::PlayerAction,
       [](Command& c) { c.Payload = PlayerActionPayload{"BAN", "p", 0}; }, kMismatch},
      {"whitelist add with revision", CommandType::PlayerAction,
       [](Command& c) { c.Payload = PlayerActionPayload{"WHITELIST_ADD", "p", 2}; }, "<ok>"},
      {"kick bad player", CommandType::PlayerAction,
       [](Command& c) { c.Payload = PlayerActionPayload{"KICK", "", 0}; }, kMismatch},
      {"backup of another instance", CommandType::CreateBackup,
       [](Command& c) { c.Payload = BackupPayload{"backup-1", "inst-2", false, false}; },
       kInvalid + ": backup source must match command target"},
      {"delete revision differs from fence", CommandType::DeleteManagedData,
       [](Command& c) { c.Payload = DeleteResourcePayload{"BACKUP", "DELETE", 8, std::nullopt}; },
       kInvalid + ": delete payload does not match its fence"},
      {"delete instance of kind BACKUP", CommandType::DeleteInstance,
       [](Command& c) { c.Payload = DeleteResourcePayload{"BACKUP", "DELETE", 9, std::nullopt}; },
       kInvalid + ": instance deletion requires INSTANCE resource kind"},
      {"delete managed data of kind MANAGED_DATA", CommandType::DeleteManagedData,
       [](Command& c) { c.Payload = DeleteResourcePayload{"MANAGED_DATA", "DELETE", 9, std::nullopt}; }, "<ok>"},
      {"delete managed data of kind INSTANCE", CommandType::DeleteManagedData,
       [](Command& c) { c.Payload = DeleteResourcePayload{"INSTANCE", "DELETE", 9, std::nullopt}; },
       kInvalid + ": managed data resource kind is unsupported"},
      {"revoke with DELETE", CommandType::RevokeNetworkAttachment,
       [](Command& c) { c.Payload = DeleteResourcePayload{"NETWORK_ATTACHMENT", "DELETE", 9, std::nullopt}; },
       kInvalid + ": network revocation payload is invalid"},
      {"delete instance with intent", CommandType::DeleteInstance, [&](Command& c) { intent(c); }, "<ok>"},
      {"delete instance intent of another host", CommandType::DeleteInstance,
       [&](Command& c) { intent(c).HostID = "01890a5d-ac96-774b-bcce-b302099a8099"; }, kInvalid},
      {"delete instance invalid intent", CommandType::DeleteInstance,
       [&](Command& c) { intent(c).BackupIDs.reset(); }, kInvalid},
      {"storage root revision 0", CommandType::ChangeStorageRoot,
       [](Command& c) { c.Payload = StorageRootChangePayload{"local-default", 0}; },
       kInvalid + ": storage root candidate revision is required"},
      {"confirmation with both", CommandType::Confirm,
       [](Command& c) { c.Payload = ConfirmationPayload{1, "cmd-0", "occ-1"}; }, kMismatch},
      {"confirmation with neither", CommandType::Confirm,
       [](Command& c) { c.Payload = ConfirmationPayload{1, "", ""}; }, kMismatch},
      {"confirmation occurrence bad", CommandType::Confirm,
       [](Command& c) { c.Payload = ConfirmationPayload{1, "", ".occ"}; },
       kInvalid + ": occurrence ID is not a stable opaque identifier"},
      {"export of MANAGED_DATA", CommandType::ExportManagedData,
       [](Command& c) { c.Payload = ManagedDataExportPayload{"MANAGED_DATA", "s", "e", 0}; },
       kInvalid + ": managed data export kind is unsupported"},
      {"export item revision 2^63 on another type", CommandType::StartInstance,
       [](Command& c) { c.Payload = ManagedDataExportPayload{"BACKUP", "s", "e", 1ULL << 63}; },
       kInvalid + ": managed data item revision exceeds authority range"},
      {"empty mod command", CommandType::SyncModStateV1, [](Command& c) { c.Payload = ModManagementPayload{}; },
       kMismatch},
      {"mod command of 1 MiB", CommandType::SyncModStateV1,
       [](Command& c) { c.Payload = ModManagementPayload{Bytes(1048576, 1)}; }, "<ok>"},
      {"mod command over 1 MiB", CommandType::SyncModStateV1,
       [](Command& c) { c.Payload = ModManagementPayload{Bytes(1048577, 1)}; }, kMismatch},
      {"mod payload on type 8", CommandType::MutateMods,
       [](Command& c) { c.Payload = ModManagementPayload{Bytes{1}}; }, kMismatch},
  };
  for (const Case& tc : cases) expectValidation(tc.name, tc.type, tc.edit, tc.want);
}

TEST(IdentifierTest, Patterns) {
  EXPECT_TRUE(StableIdentifier("A"));
  EXPECT_TRUE(StableIdentifier("0a.b_c:d-e"));
  EXPECT_FALSE(StableIdentifier("_a"));
  EXPECT_FALSE(StableIdentifier("a b"));
  EXPECT_FALSE(StableIdentifier(""));
  EXPECT_TRUE(StableKey("A_1"));
  EXPECT_TRUE(StableKey(std::string(64, 'A')));
  EXPECT_FALSE(StableKey(std::string(65, 'A')));
  EXPECT_FALSE(StableKey("1A"));
  EXPECT_FALSE(StableKey("Ab"));
  EXPECT_TRUE(validConfigField("名前.ﾃｽﾄ_1-٣"));
  EXPECT_FALSE(validConfigField("a b"));
  EXPECT_FALSE(validConfigField("a\n"));
  EXPECT_FALSE(validConfigField(""));
  EXPECT_FALSE(validConfigField("\xff"));
  EXPECT_TRUE(validConfigField(std::string(128, 'x')));
  EXPECT_FALSE(validConfigField(std::string(129, 'x')));
  EXPECT_TRUE(jsonObject("{}"));
  EXPECT_FALSE(jsonObject("null"));
  EXPECT_FALSE(jsonObject("[]"));
  EXPECT_FALSE(jsonObject("{"));
  EXPECT_FALSE(jsonObject(""));
}

}  // namespace
}  // namespace qb::gamehost
