/*
 * Pins the stored form of a command to the byte and checks both ways back from it. One start
 * command, with times just short of the next millisecond, is the base; the cases change its fields
 * or replace text in its document. They cover the exact text and hash, keys left out, rich
 * payloads decoded and restored, the size limits at their last accepted byte, and altered
 * documents with the error expected for them.
 */
#include "gamehost/nodestate/command/journal_encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T10:00:00.999999Z
const Time kIssued = FromUnixMilli(1714557600999) + 999us;

// A valid command that the tests copy and alter. Its expiry is derived from the issue time and so
// carries the same 999 microseconds, which makes both times show how they are rounded.
Command startCommand() {
  Command c;
  c.ID = "cmd-1";
  c.HostID = "host-1";
  c.JobID = "job-1";
  c.Sequence = 5;
  c.Type = CommandType::StartInstance;
  c.TargetID = "inst-1";
  c.DesiredRevision = 3;
  c.ExpectedActualRevision = 2;
  c.CredentialEpoch = 1;
  c.PermissionEpoch = 4;
  c.Priority = Priority::ManualAction;
  c.IssuedAt = kIssued;
  c.ExpiresAt = kIssued + 60s;
  c.Payload = LifecyclePayload{true, false, ""};
  return c;
}

// The same command with its times on whole milliseconds, as a decoded one has.
Command wholeMillis(Command c) {
  c.IssuedAt = FromUnixMilli(UnixMilli(c.IssuedAt));
  if (c.ExpiresAt) c.ExpiresAt = FromUnixMilli(UnixMilli(*c.ExpiresAt));
  return c;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern, such as
// "0" by "0,", does not loop. A pattern that does not occur leaves the text unchanged, so it must
// match the document's spelling exactly; an empty one must not be passed.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(CommandEncodingTest, GoldenDocumentWithMillisecondTruncation) {
  EncodedCommand e = *marshalCommand(startCommand());
  // Written out in full so that a changed key, order or number form shows up as a difference. Both
  // times end in 999: rounding to the nearest millisecond would have given 1714557601000 for the
  // issue time.
  const std::string want =
      R"({"command":{"command_id":"cmd-1","host_id":"host-1","job_id":"job-1","sequence":5,"type":1,)"
      R"("target_id":"inst-1","desired_revision":3,"expected_actual_revision":2,"credential_epoch":1,)"
      R"("permission_epoch":4,"fence_revision":0,"priority":3,"issued_at_unix_ms":1714557600999,)"
      R"("expires_at_unix_ms":1714557660999},"payload_kind":"INSTANCE_LIFECYCLE",)"
      R"("payload":{"allow_stop":true,"restart_after":false}})";
  EXPECT_EQ(e.Document, want);
  EXPECT_EQ(e.SHA256, crypto::Sha256Sum(want));

  Command back = *unmarshalCommand(e.Document);
  EXPECT_EQ(back.IssuedAt, FromUnixMilli(1714557600999));
  EXPECT_EQ(*back.ExpiresAt, FromUnixMilli(1714557660999));
  // Decoding has lost the microseconds, yet encoding again must give the same bytes and hash,
  // because a whole millisecond is not changed by rounding down.
  EncodedCommand again = *marshalCommand(back);
  EXPECT_EQ(again.Document, e.Document);
  EXPECT_EQ(again.SHA256, e.SHA256);
}

TEST(CommandEncodingTest, OptionalKeysLeftOut) {
  Command stop = startCommand();
  stop.Type = CommandType::StopInstance;
  stop.Priority = Priority::Safety;
  stop.FenceRevision = 2;
  stop.ExpiresAt.reset();
  stop.JobID.clear();
  std::string doc = marshalCommand(stop)->Document;
  // The text is also part of "prior_stop_job_id", so its absence shows that the empty payload
  // field was left out too.
  EXPECT_EQ(doc.find("job_id"), std::string::npos);
  EXPECT_EQ(doc.find("expires_at_unix_ms"), std::string::npos);

  // Whole milliseconds from the start, because the decoded command is compared with this one for
  // equality below.
  Command config = wholeMillis(startCommand());
  config.Type = CommandType::ApplyConfig;
  config.Payload = ApplyConfigPayload{.ConfigRevision = "cfg-1", .AdapterSchemaRevision = "s-1"};
  doc = marshalCommand(config)->Document;
  // Builds the digest's 32 numbers: 31 zeros each followed by a comma, then the last zero with the
  // bracket. The search text below also shows that the unset optional keys leave no trace, as
  // content_sha256 directly follows the schema revision and the object closes after it.
  std::string zeros = "[" + replaceAll(std::string(31, '0'), "0", "0,") + "0]";
  EXPECT_NE(doc.find(R"("payload":{"config_revision":"cfg-1","adapter_schema_revision":"s-1","content_sha256":)" +
                     zeros + "}"),
            std::string::npos)
      << doc;
  EXPECT_EQ(*unmarshalCommand(doc), config);
}

// Every payload record survives the trip, nested records included.
TEST(CommandEncodingTest, RoundTripsRichPayloads) {
  std::vector<Command> commands;

  Command config = startCommand();
  config.Type = CommandType::Install;
  Digest d;
  d.fill(0xab);
  // Fills the optional fields as well, with nested envelopes, markers and a deployment target, so
  // that a field lost in either direction breaks the comparison.
  config.Payload = ApplyConfigPayload{
      "cfg-1",
      "s-1",
      {Bytes{1, 2, 3}},
      encoding::ToBytes(R"({"k":"<v>"})"),
      encoding::ToBytes("{}"),
      {ConfigSecretEnvelope{"password", 2, Bytes(32, 5), Bytes(20, 6), d, 7}},
      d,
      {ConfigSecretMarker{"password", true}},
      GameDeploymentTarget{"01890a5d-ac96-774b-bcce-b302099a8057", 3, "default", "MANUAL_FORWARD_ONLY", d}};
  commands.push_back(config);

  Command del = startCommand();
  del.Type = CommandType::DeleteInstance;
  del.Priority = Priority::Safety;
  del.ExpiresAt.reset();
  del.FenceRevision = 7;
  InstanceDeletionIntent intent;
  intent.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8057";
  intent.HostID = "01890a5d-ac96-774b-bcce-b302099a8058";
  intent.OwnerID = "01890a5d-ac96-774b-bcce-b302099a8059";
  intent.DeletionRevision = 7;
  intent.RetainedDatasetID = "01890a5d-ac96-774b-bcce-b302099a8060";
  intent.DeleteBackups = true;
  intent.BackupIDs = std::vector<std::string>{"01890a5d-ac96-774b-bcce-b302099a8061"};
  // Set but empty, which differs from not set: it must be written as [] and come back as an empty
  // list. The check on retained_dataset_ids at the end looks for that text.
  intent.RetainedDatasetIDs = std::vector<std::string>{};
  // Host and target are taken from the intent, and 7 stands as fence, payload and intent revision,
  // so the command agrees with the record nested in it.
  del.HostID = intent.HostID;
  del.TargetID = intent.InstanceID;
  del.Payload = DeleteResourcePayload{"INSTANCE", "DELETE", 7, intent};
  commands.push_back(del);

  Command update = startCommand();
  update.Type = CommandType::UpdateInstance;
  update.Payload = UpdateInstancePayload{"GAME", "1.2", true, true, "backup-1", "rel-1", 4, "MANUAL_FORWARD_ONLY", d};
  commands.push_back(update);

  Command mods = startCommand();
  mods.Type = CommandType::MutateMods;
  mods.Payload = ModBatchPayload{"REMOVE", {"a", "b"}};
  commands.push_back(mods);

  Command workshop = startCommand();
  workshop.Type = CommandType::AcquireWorkshopContentV1;
  // Bytes that are not readable text, including a zero, must survive being carried inside JSON.
  workshop.Payload = ModManagementPayload{Bytes{0, 255, 10}};
  commands.push_back(workshop);

  Command confirm = startCommand();
  confirm.Type = CommandType::Confirm;
  // The prior command is left empty on purpose of the trip: its key is omitted and must read back
  // as an empty string beside the occurrence that is set.
  confirm.Payload = ConfirmationPayload{3, "", "occ-1"};
  commands.push_back(confirm);

  Command exportCmd = startCommand();
  exportCmd.Type = CommandType::ExportManagedData;
  exportCmd.Payload = ManagedDataExportPayload{"LIVE_SAVE", "src-1", "exp-1", 12};
  commands.push_back(exportCmd);

  Command rollback = startCommand();
  rollback.Type = CommandType::Rollback;
  rollback.Payload = NoPayload{};
  commands.push_back(rollback);

  // Restoring what was just encoded gives what decoding it gives, sub-
  // millisecond times included.
  commands.push_back(startCommand());
  // The restored command is compared with the decoded one and not with c, whose times still hold
  // microseconds that neither way back returns.
  for (const Command& c : commands) {
    SCOPED_TRACE(String(c.Type));
    qb::Result<EncodedCommand> e = marshalCommand(c);
    ASSERT_TRUE(e) << e.error().Message();
    qb::Result<Command> decoded = unmarshalCommand(e->Document);
    qb::Result<Command> restored = restoreEncodedCommand(c, *e);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(*restored, *decoded);
  }
  // Removes the plain start command, which was added for the comparison above; the payload
  // commands remain.
  commands.pop_back();

  // From here on decoded commands are compared with their originals, so the originals first lose
  // what the document cannot hold.
  for (Command& c : commands) c = wholeMillis(c);
  for (const Command& c : commands) {
    SCOPED_TRACE(String(c.Type));
    qb::Result<EncodedCommand> e = marshalCommand(c);
    ASSERT_TRUE(e) << e.error().Message();
    qb::Result<Command> back = unmarshalCommand(e->Document);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(marshalCommand(*back)->Document, e->Document);
  }
  // The indexes follow the order of insertion: 0 is the config command, whose known values contain
  // "<v>", and 1 is the deletion. A command inserted before them would shift these checks.
  EXPECT_EQ(marshalCommand(commands[0])->Document.find('<'), std::string::npos)
      << "byte strings are base64 text";
  EXPECT_NE(marshalCommand(commands[1])->Document.find(R"("retained_dataset_ids":[])"), std::string::npos);
  EXPECT_NE(marshalCommand(rollback)->Document.find(R"("payload_kind":"NONE","payload":{}})"), std::string::npos);
}

TEST(CommandEncodingTest, Budgets) {
  // Padding in an unknown key reaches sizes no valid command reaches alone.
  auto padded = [](Command c, std::size_t size) {
    std::string doc = marshalCommand(c)->Document;
    std::string head = R"({"note":")";
    std::string tail = R"(",)" + doc.substr(1);
    std::size_t fill = size - head.size() - tail.size();
    return head + std::string(fill, 'x') + tail;
  };
  Command mod = startCommand();
  mod.Type = CommandType::ApplyModPlanV1;
  mod.Payload = ModManagementPayload{Bytes{1}};
  EXPECT_TRUE(unmarshalCommand(padded(mod, 1402200)));
  // One byte over the larger limit is refused before any parsing.
  qb::Result<Command> over = unmarshalCommand(padded(mod, 1402201));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "game host command is invalid: encoded command exceeds journal budget");

  EXPECT_TRUE(unmarshalCommand(padded(startCommand(), 393216)));
  // This size is still under the larger limit, so the refusal comes after parsing, when the type
  // is known. The message is the same as for the early refusal.
  over = unmarshalCommand(padded(startCommand(), 393217));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrInvalidCommand));
  EXPECT_EQ(over.error().Message(), "game host command is invalid: encoded command exceeds journal budget");

  // A valid config payload whose document alone is over the ordinary budget.
  Command config = startCommand();
  config.Type = CommandType::ApplyConfig;
  ApplyConfigPayload p{.ConfigRevision = "cfg-1", .AdapterSchemaRevision = "s-1"};
  p.CanonicalKnownValuesJSON = encoding::ToBytes("{}");
  p.CanonicalAdvancedValuesJSON = encoding::ToBytes("{}");
  p.ContentSHA256.fill(1);
  Digest aad;
  aad.fill(2);
  // 64 envelopes of 16384 ciphertext bytes make 1048576 bytes before base64, well above the
  // ordinary limit of 393216.
  for (int i = 0; i < 64; ++i) {
    p.TypedSecretEnvelopes.push_back(
        ConfigSecretEnvelope{"field" + std::to_string(i), 1, Bytes(32, 1), Bytes(16384, 3), aad, 1});
  }
  config.Payload = p;
  // Validate returns an error, so false means that the command is valid. That leaves the size
  // check in marshalCommand as the reason for the refusal below.
  ASSERT_FALSE(config.Validate());
  qb::Result<EncodedCommand> big = marshalCommand(config);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "game host command is invalid: encoded command exceeds journal budget");
}

TEST(CommandEncodingTest, DecodingFailures) {
  std::string doc = marshalCommand(startCommand())->Document;
  // An empty want marks a document that must still decode; invalid is not looked at in that case.
  struct Case {
    std::string name;
    std::string document;
    std::string want;  // message prefix
    bool invalid;      // recognisable as ErrInvalidCommand
  };
  // Most cases change one spot of a good document. Errors of the JSON decoder, such as type 256 or
  // sequence -5, do not carry ErrInvalidCommand, while an unknown kind, a failed validation and a
  // time out of range do. A null payload under BACKUP decodes without error and is refused later,
  // for not matching the start type.
  const std::vector<Case> cases = {
      {"extra header key", replaceAll(doc, R"({"command_id")", R"({"note":"x","command_id")"), "", false},
      {"second object after", doc + "{}", "unmarshal game host command: ", false},
      {"trailing white space", doc + " \n", "", false},
      {"type above 255", replaceAll(doc, R"("type":1,)", R"("type":256,)"), "unmarshal game host command: ", false},
      {"negative sequence", replaceAll(doc, R"("sequence":5)", R"("sequence":-5)"), "unmarshal game host command: ",
       false},
      {"fractional priority", replaceAll(doc, R"("priority":3)", R"("priority":3.5)"),
       "unmarshal game host command: ", false},
      {"lower-case kind", replaceAll(doc, "INSTANCE_LIFECYCLE", "backup"),
       "game host command is invalid: persisted payload kind is unknown", true},
      {"missing kind", replaceAll(doc, R"("payload_kind":"INSTANCE_LIFECYCLE",)", ""),
       "game host command is invalid: persisted payload kind is unknown", true},
      {"BACKUP with null payload",
       replaceAll(replaceAll(doc, "INSTANCE_LIFECYCLE", "BACKUP"), R"({"allow_stop":true,"restart_after":false})",
                  "null"),
       "validate persisted game host command: game host command is invalid: command type and payload do not match",
       true},
      {"start with BACKUP kind", replaceAll(doc, "INSTANCE_LIFECYCLE", "BACKUP"),
       "validate persisted game host command: game host command is invalid: command type and payload do not match",
       true},
      {"lifecycle payload not an object", replaceAll(doc, R"({"allow_stop":true,"restart_after":false})", "[1]"),
       "unmarshal lifecycle payload: ", false},
      {"missing payload", replaceAll(doc, R"(,"payload":{"allow_stop":true,"restart_after":false})", ""),
       "unmarshal lifecycle payload: ", false},
      {"missing issue time", replaceAll(doc, R"("issued_at_unix_ms":1714557600999,)", ""),
       "validate persisted game host command: ", true},
      // An altered row can hold any integer; a time Time cannot hold must be
      // refused, not converted with an overflow.
      {"issue time beyond year 2262",
       replaceAll(doc, R"("issued_at_unix_ms":1714557600999,)", R"("issued_at_unix_ms":9223372036854775807,)"),
       "unmarshal game host command: game host command is invalid: time out of range", true},
      {"issue time before year 1678",
       replaceAll(doc, R"("issued_at_unix_ms":1714557600999,)", R"("issued_at_unix_ms":-9223372036854776,)"),
       "unmarshal game host command: game host command is invalid: time out of range", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    qb::Result<Command> got = unmarshalCommand(tc.document);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Compares only the beginning, so the decoder's own detail after the prefix may be worded
    // freely.
    EXPECT_EQ(got.error().Message().substr(0, tc.want.size()), tc.want) << got.error().Message();
    EXPECT_EQ(Is(got.error(), ErrInvalidCommand), tc.invalid);
  }
}

}  // namespace
}  // namespace qb::gamehost
