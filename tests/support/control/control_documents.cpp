/*
 * Encodes the control side's documents into wire fields by hand and decodes or verifies what a
 * node answers, so tests can play the control side. The command builders fill a CommandDocument
 * with a type, a payload and the field number that payload goes under; CommandBatchPayload then
 * wraps them in an envelope each. Signed payloads are built in two stages, because digest and
 * signature cover the bytes written before them. On the way back, receipts and results share one
 * field reader, and signed frames are split, rebuilt as signing input and checked.
 */
#include "support/control/control_documents.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"

namespace qb::test {

using gamehost::ControlBytes;
using gamehost::ControlEnvelope;

namespace {

std::uint64_t millis(Time t) { return static_cast<std::uint64_t>(UnixMilli(t)); }

// A nested message has the same wire form as a bytes field, so it must be complete before it is
// appended: its length goes in front of it.
void message(ControlBytes& out, std::uint32_t number, const ControlBytes& inner) {
  wire::AppendBytesField(out, number, encoding::ByteView(inner));
}

// Shared by the desired state (field 11 of an instance) and the install commands (field 9 of the
// payload), so both describe a target with the same bytes.
ControlBytes installationTarget(const InstallationTargetDocument& t) {
  ControlBytes m;
  wire::AppendStringField(m, 1, t.GameReleaseID);
  wire::AppendVarintField(m, 2, t.SourceRevision);
  wire::AppendStringField(m, 3, t.ProfileID);
  wire::AppendStringField(m, 4, t.UpdatePolicy);
  wire::AppendBytesField(m, 5, encoding::ByteView(t.LicenseReceiptSHA256));
  return m;
}

ControlBytes desiredInstance(const DesiredInstanceDocument& d) {
  ControlBytes m;
  wire::AppendStringField(m, 1, d.InstanceID);
  wire::AppendVarintField(m, 2, d.Revision);
  wire::AppendStringField(m, 3, d.DesiredState);
  wire::AppendStringField(m, 4, d.DeletionState);
  wire::AppendStringField(m, 5, d.AdapterRevision);
  // This revision travels as decimal text, unlike the varint revisions around it: 12 is sent as
  // the string "12". ApplyConfigCommand writes its config revision the same way.
  wire::AppendStringField(m, 6, std::to_string(d.ConfigRevision));
  wire::AppendStringField(m, 7, d.AccessMode);
  // Field 8 is repeated, one nested message per lease in the order given; without leases it is
  // absent.
  for (const auto& lease : d.PortLeases) {
    ControlBytes l;
    wire::AppendStringField(l, 1, lease.PurposeKey);
    wire::AppendStringField(l, 2, lease.Protocol);
    wire::AppendVarintField(l, 3, lease.ListenPort);
    wire::AppendVarintField(l, 4, lease.JoinPort);
    message(m, 8, l);
  }
  ControlBytes policy;
  wire::AppendVarintField(policy, 1, d.PolicyRevision);
  wire::AppendVarintField(policy, 2, d.MemoryLimitBytes);
  wire::AppendVarintField(policy, 3, d.CPUWeight);
  // A reserve of 0 bytes counts as unset and leaves field 5 out, while the percentage in field 6
  // is appended whatever its value.
  if (d.DiskReserveBytes != 0) wire::AppendVarintField(policy, 5, d.DiskReserveBytes);
  wire::AppendVarintField(policy, 6, d.DiskReservePercent);
  wire::AppendVarintField(policy, 8, 1);  // the estimate revision
  message(m, 9, policy);
  // The binding is appended as it stands, so the caller hands it over already encoded.
  if (d.StorageBinding) message(m, 10, *d.StorageBinding);
  if (d.InstallationTarget) message(m, 11, installationTarget(*d.InstallationTarget));
  return m;
}

// Tells which command types CommandBatchPayload sends without an expiry and with the higher value
// in field 6. Type 2 is what StopInstanceCommand builds and type 13 what DeleteInstanceCommand
// builds.
bool safetyType(std::uint32_t type) { return type == 2 || type == 3 || type == 13 || type == 14 || type == 15; }

// The config-apply digest of a payload without secrets: the tag and a zero
// byte, each of schema revision, known and advanced values with a 4-byte
// big-endian length, and a zero marker count.
std::vector<std::uint8_t> configApplyDigest(std::string_view schema, std::string_view known,
                                            std::string_view advanced, const std::vector<std::string>& set_secrets = {}) {
  std::vector<std::uint8_t> input;
  auto raw = [&](std::string_view s) { input.insert(input.end(), s.begin(), s.end()); };
  auto be32 = [&](std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first: a length of 300 becomes 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // The length in front keeps neighbouring values apart: "ab" with "c" and "a" with "bc" would
  // otherwise give the same input. The value "{}" becomes 0, 0, 0, 2 and its two characters.
  auto lp = [&](std::string_view s) {
    be32(static_cast<std::uint32_t>(s.size()));
    raw(s);
  };
  raw("quillbrook/gamehost/config-apply/v1");
  input.push_back(0);
  lp(schema);
  lp(known);
  lp(advanced);
  // With secrets set, the count is followed by each field name and a byte of 1. The names are
  // hashed in the order received, so the caller sorts them first.
  be32(static_cast<std::uint32_t>(set_secrets.size()));
  for (const std::string& field : set_secrets) {
    lp(field);
    input.push_back(1);
  }
  auto sum = crypto::Sha256Sum(encoding::ByteView(input));
  return {sum.begin(), sum.end()};
}

// Reads a failure whose code is sent twice, in fields 2 and 3, and accepts it when both agree and
// are not empty. Other unknown fields are skipped, and a field that comes twice keeps its last
// value.
Result<FailureDocument> decodeFailure(encoding::ByteView bytes) {
  FailureDocument f;
  std::string repeated;
  wire::FieldIterator it(bytes);
  for (;;) {
    auto field = QB_TRY(it.Next());
    if (!field) break;
    switch (field->number) {
      case 1: f.Category = QB_TRY(field->Uint64()); break;
      case 2: f.Code = std::string(QB_TRY(field->Text())); break;
      case 3: repeated = std::string(QB_TRY(field->Text())); break;
      case 4: f.Retryable = QB_TRY(field->Bool()); break;
      default: break;
    }
  }
  if (f.Code.empty() || repeated != f.Code) return Fail(Error::New("failure message: code fields 2 and 3 differ"));
  return f;
}

// The payload split at its last field, which must be the 64-byte signature
// of the given number: the bytes before it and the signature.
Result<std::pair<ControlBytes, ControlBytes>> splitSignature(const ControlBytes& payload, std::uint32_t number) {
  wire::FieldIterator it{encoding::ByteView(payload)};
  std::size_t start = 0;
  std::optional<wire::Field> last;
  for (;;) {
    // The offset is taken before Next moves on, so start ends up at the tag of the last field, not
    // at its content. With 100 bytes before field 8, the signature field adds a tag byte, a length
    // byte and 64 bytes; start is 100 and the payload 166 bytes long.
    const std::size_t offset = it.Offset();
    auto field = QB_TRY(it.Next());
    if (!field) break;
    start = offset;
    last = *field;
  }
  if (!last || last->number != number || last->type != wire::WireType::Bytes || last->bytes.size() != 64) {
    return Fail(Errorf("signed node frame: the last field is not a 64-byte signature field %d", number));
  }
  // Both halves are copied out, so the result does not depend on the payload staying alive.
  return std::pair{ControlBytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(start)),
                   ControlBytes(last->bytes.begin(), last->bytes.end())};
}

// The node-frame signing input: the context, the envelope header as sent
// and the unsigned payload, every field written.
ControlBytes signingInput(const ControlEnvelope& e, const ControlBytes& unsigned_payload) {
  // Fields must be appended in this order with these numbers, since the signature is over the
  // exact bytes. The header values come from the received envelope, so a frame whose sequence or
  // host differs from what was signed does not verify. Field 10 repeats for each gap and is absent
  // when there are none.
  ControlBytes in;
  wire::AppendStringField(in, 1, "quillbrook.gamehost.control.node-frame.v1");
  wire::AppendVarintField(in, 2, e.ProtocolMajor);
  wire::AppendVarintField(in, 3, e.ProtocolMinor);
  wire::AppendVarintField(in, 4, e.Kind);
  wire::AppendStringField(in, 5, e.HostID);
  wire::AppendStringField(in, 6, e.NodeID);
  wire::AppendStringField(in, 7, e.ConnectionID);
  wire::AppendVarintField(in, 8, e.Sequence);
  wire::AppendVarintField(in, 9, e.CumulativeACK);
  for (std::uint64_t nack : e.GapNACKs) wire::AppendVarintField(in, 10, nack);
  wire::AppendVarintField(in, 11, e.CredentialEpoch);
  wire::AppendVarintField(in, 12, millis(e.SentAt));
  wire::AppendBytesField(in, 13, encoding::ByteView(unsigned_payload));
  return in;
}

}  // namespace

// Builds the body without fields 8 and 9, computes digest and signature over it, then appends
// both. That is why field 10 comes before 8 and 9 on the wire: anything added after the digest is
// taken would be covered by neither.
ControlBytes SignedDesiredStatePayload(const DesiredStateDocument& d, const CliEd25519Key& key) {
  ControlBytes body;
  wire::AppendVarintField(body, 1, d.Revision);
  for (const auto& instance : d.Instances) message(body, 2, desiredInstance(instance));
  for (const auto& fence : d.Fences) {
    ControlBytes f;
    wire::AppendStringField(f, 1, fence.ResourceKind);
    wire::AppendStringField(f, 2, fence.TargetID);
    wire::AppendVarintField(f, 3, fence.Revision);
    wire::AppendStringField(f, 4, fence.Disposition);
    message(body, 4, f);
  }
  wire::AppendVarintField(body, 5, d.CredentialEpoch);
  wire::AppendStringField(body, 7, d.SigningKeyID);
  wire::AppendVarintField(body, 10, d.PermissionEpoch);
  const auto digest = crypto::Sha256Sum(encoding::ByteView(body));
  // The signature is over the body itself, not over its digest, and is taken before the digest
  // field is appended.
  const auto signature = key.Sign(body);
  wire::AppendBytesField(body, 8, encoding::ByteView(digest));
  wire::AppendBytesField(body, 9, encoding::ByteView(signature));
  return body;
}

// The payload stays empty, but with PayloadField at 20 the batch still appends that field, which
// tells the receiver which kind of payload is meant.
CommandDocument StopInstanceCommand(std::string id, std::string instance, Time issued) {
  return CommandDocument{.ID = std::move(id),
                         .Type = 2,
                         .TargetID = std::move(instance),
                         .IssuedAt = issued,
                         .PayloadField = 20};
}

CommandDocument StorageRootChangeCommand(std::string id, std::string host, std::string candidate,
                                         std::uint64_t revision, Time issued) {
  // The target here is the host, not an instance as in the other builders.
  CommandDocument c{.ID = std::move(id), .Type = 16, .TargetID = std::move(host), .IssuedAt = issued,
                    .PayloadField = 25};
  wire::AppendStringField(c.Payload, 1, candidate);
  wire::AppendVarintField(c.Payload, 2, revision);
  return c;
}

// Passes "{}" as the known values and goes through the next overload, which adds an empty list of
// secrets; the encoding itself is in the last one.
CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, Time issued) {
  return ApplyConfigCommand(std::move(id), std::move(instance), config_revision, std::move(schema_revision), "{}",
                            issued);
}

CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, std::string_view known_values, Time issued) {
  return ApplyConfigCommand(std::move(id), std::move(instance), config_revision, std::move(schema_revision),
                            known_values, {}, issued);
}

// Writes the configuration, one envelope per secret, a digest over the values and the names of the
// secrets, and a marker per secret. The digest must be taken from the same strings that go into
// fields 2, 4 and 5, or a receiver that recomputes it gets another value.
CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, std::string_view known_values,
                                   const std::vector<SealedSecretDocument>& secrets, Time issued) {
  CommandDocument c{.ID = std::move(id), .Type = 5, .TargetID = std::move(instance), .IssuedAt = issued,
                    .PayloadField = 21};
  constexpr std::string_view kEmpty = "{}";
  wire::AppendStringField(c.Payload, 1, std::to_string(config_revision));
  wire::AppendStringField(c.Payload, 2, schema_revision);
  wire::AppendStringField(c.Payload, 4, known_values);
  wire::AppendStringField(c.Payload, 5, kEmpty);
  std::vector<std::string> fields;
  // Envelopes keep the caller's order, while the names gathered here are sorted afterwards.
  for (const SealedSecretDocument& secret : secrets) {
    ControlBytes envelope;
    wire::AppendStringField(envelope, 1, secret.FieldID);
    wire::AppendVarintField(envelope, 2, secret.HostKeyVersion);
    wire::AppendBytesField(envelope, 3, encoding::ByteView(secret.Enc));
    wire::AppendBytesField(envelope, 4, encoding::ByteView(secret.Ciphertext));
    wire::AppendBytesField(envelope, 5, encoding::ByteView(secret.AADSHA256));
    wire::AppendVarintField(envelope, 6, secret.SourceConfigRevision);
    wire::AppendBytesField(c.Payload, 6, encoding::ByteView(envelope));
    fields.push_back(secret.FieldID);
  }
  // Sorting makes digest and markers independent of the order of the secrets: for "b" then "a" the
  // envelopes go out as b, a, but the digest and the markers both use a, b. A name given twice
  // stays in twice.
  std::sort(fields.begin(), fields.end());
  const auto digest = configApplyDigest(schema_revision, known_values, kEmpty, fields);
  wire::AppendBytesField(c.Payload, 7, encoding::ByteView(digest));
  for (const std::string& field : fields) {
    ControlBytes marker;
    wire::AppendStringField(marker, 1, field);
    // The value 1 here matches the byte of 1 that configApplyDigest puts after the same name; the
    // two must change together.
    wire::AppendVarintField(marker, 2, 1);
    wire::AppendBytesField(c.Payload, 8, encoding::ByteView(marker));
  }
  return c;
}

// Encodes the intent as a message of its own and carries those bytes in field 4 of the payload.
// The instance and the deletion revision also stand outside it, as the command's target and in
// field 3, and both copies come from the same intent.
CommandDocument DeleteInstanceCommand(std::string id, const DeletionIntentDocument& intent, Time issued) {
  CommandDocument c{.ID = std::move(id), .Type = 13, .TargetID = intent.InstanceID, .IssuedAt = issued,
                    .PayloadField = 24};
  ControlBytes in;
  wire::AppendStringField(in, 1, intent.InstanceID);
  wire::AppendStringField(in, 2, intent.HostID);
  wire::AppendStringField(in, 3, intent.OwnerID);
  wire::AppendVarintField(in, 4, static_cast<std::uint64_t>(intent.DeletionRevision));
  wire::AppendVarintField(in, 5, intent.DeleteConfig ? 1 : 0);
  wire::AppendVarintField(in, 6, intent.DeleteLiveSave ? 1 : 0);
  wire::AppendVarintField(in, 7, 0);
  wire::AppendVarintField(in, 8, 0);
  // From here on, an empty string or a scope of 0 leaves its field out, so an intent without them
  // is encoded as if the fields did not exist.
  if (!intent.RetainedDatasetID.empty()) wire::AppendStringField(in, 9, intent.RetainedDatasetID);
  if (intent.DeletionScope != 0) wire::AppendVarintField(in, 12, intent.DeletionScope);
  if (!intent.StopCreationJobID.empty()) wire::AppendStringField(in, 14, intent.StopCreationJobID);
  if (!intent.StopInstallCommandID.empty()) wire::AppendStringField(in, 15, intent.StopInstallCommandID);
  wire::AppendStringField(c.Payload, 1, "INSTANCE");
  wire::AppendStringField(c.Payload, 2, "DESTROY");
  wire::AppendVarintField(c.Payload, 3, static_cast<std::uint64_t>(intent.DeletionRevision));
  wire::AppendBytesField(c.Payload, 4, encoding::ByteView(in));
  return c;
}

CommandDocument InstallInstanceCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                       std::string schema_revision, Time issued) {
  CommandDocument c = ApplyConfigCommand(std::move(id), std::move(instance), config_revision,
                                         std::move(schema_revision), issued);
  // An install has the same payload as a config apply, still under field 21; just the type
  // differs. The digest does not cover the type, so it need not be computed again.
  c.Type = 17;
  return c;
}

CommandDocument InstallReleaseCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                      std::string schema_revision, const InstallationTargetDocument& target,
                                      Time issued) {
  CommandDocument c = InstallInstanceCommand(std::move(id), std::move(instance), config_revision,
                                             std::move(schema_revision), issued);
  // Added after field 7 was computed: the digest covers schema, values and secret names, not the
  // target.
  message(c.Payload, 9, installationTarget(target));
  return c;
}

CommandDocument InstallReleaseCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                      std::string schema_revision, const InstallationTargetDocument& target,
                                      const std::vector<SealedSecretDocument>& secrets, Time issued) {
  // Starts from ApplyConfigCommand because InstallInstanceCommand takes no secrets, and so sets
  // type 17 itself.
  CommandDocument c = ApplyConfigCommand(std::move(id), std::move(instance), config_revision,
                                         std::move(schema_revision), "{}", secrets, issued);
  c.Type = 17;
  message(c.Payload, 9, installationTarget(target));
  return c;
}

// Uses the same type and payload field as GameUpdateCommand, but names the release to move to in
// fields 6 to 9 and has no safety backup in field 5. Field 3, which that function fills from
// allow_stop, is fixed at 1. The target's ProfileID is not sent.
CommandDocument ReleaseUpdateCommand(std::string id, std::string instance, const InstallationTargetDocument& target,
                                     bool restart_after, Time issued) {
  CommandDocument c{.ID = std::move(id), .Type = 7, .TargetID = std::move(instance), .IssuedAt = issued,
                    .PayloadField = 26};
  wire::AppendStringField(c.Payload, 1, "GAME");
  wire::AppendVarintField(c.Payload, 3, 1);
  wire::AppendVarintField(c.Payload, 4, restart_after ? 1 : 0);
  wire::AppendStringField(c.Payload, 6, target.GameReleaseID);
  wire::AppendVarintField(c.Payload, 7, target.SourceRevision);
  wire::AppendStringField(c.Payload, 8, target.UpdatePolicy);
  wire::AppendBytesField(c.Payload, 9, encoding::ByteView(target.LicenseReceiptSHA256));
  return c;
}

// Leaves the type to the caller and sends an empty payload under field 20; with type 2 it gives
// the same document as StopInstanceCommand.
CommandDocument LifecycleCommand(std::uint32_t type, std::string id, std::string instance, Time issued) {
  return CommandDocument{.ID = std::move(id),
                         .Type = type,
                         .TargetID = std::move(instance),
                         .IssuedAt = issued,
                         .PayloadField = 20};
}

CommandDocument CreateBackupCommand(std::string id, std::string instance, std::string backup_id, Time issued) {
  // The instance is copied here, not moved, because field 2 of the payload needs it again below.
  CommandDocument c{.ID = std::move(id), .Type = 10, .TargetID = instance, .IssuedAt = issued, .PayloadField = 22};
  wire::AppendStringField(c.Payload, 1, backup_id);
  wire::AppendStringField(c.Payload, 2, instance);
  return c;
}

// An update without a named release: fields 6 to 9, which ReleaseUpdateCommand fills, are absent,
// and the caller decides whether the instance may be stopped.
CommandDocument GameUpdateCommand(std::string id, std::string instance, std::string safety_backup_id,
                                  bool allow_stop, bool restart_after, Time issued) {
  CommandDocument c{.ID = std::move(id), .Type = 7, .TargetID = std::move(instance), .IssuedAt = issued,
                    .PayloadField = 26};
  wire::AppendStringField(c.Payload, 1, "GAME");
  wire::AppendVarintField(c.Payload, 3, allow_stop ? 1 : 0);
  wire::AppendVarintField(c.Payload, 4, restart_after ? 1 : 0);
  wire::AppendStringField(c.Payload, 5, safety_backup_id);
  return c;
}

// Encodes the occurrences with a digest of what each one does, then closes the body with its own
// digest and signature as SignedDesiredStatePayload does. The key ID goes in before both, so they
// cover it.
ControlBytes SignedOccurrenceWindowPayload(std::uint64_t schedule_revision,
                                           const std::vector<OccurrenceDocument>& occurrences,
                                           const std::string& signing_key_id, const CliEd25519Key& key) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  ControlBytes body;
  wire::AppendVarintField(body, 1, schedule_revision);
  for (const OccurrenceDocument& o : occurrences) {
    // The action digest: the domain, a zero byte and the policy's JSON with
    // its keys sorted.
    std::string digestInput = "quillbrook/gamehost/scheduled-action/v1";
    // Appended as a single char, because a zero byte inside a string literal would end the text
    // there.
    digestInput += '\0';
    // The text must match byte for byte what a receiver builds, with no spaces and the keys in
    // this order. Action and InstanceID go in without escaping, so they must not hold quotes or
    // backslashes. The same six values follow as fields 6, 7 and 9 to 12.
    digestInput += std::string("{\"action\":\"") + o.Action + "\",\"allow_stop\":" + flag(o.AllowStop) +
                   ",\"destructive\":" + flag(o.Destructive) + ",\"instance_id\":\"" + o.InstanceID +
                   "\",\"requires_empty_players\":" + flag(o.RequiresEmptyPlayers) +
                   ",\"restart_after\":" + flag(o.RestartAfter) + "}";
    const auto action = crypto::Sha256Sum(digestInput);
    ControlBytes m;
    wire::AppendStringField(m, 1, o.OccurrenceID);
    wire::AppendStringField(m, 2, o.ScheduleID);
    wire::AppendVarintField(m, 3, o.ScheduleRevision);
    wire::AppendVarintField(m, 4, millis(o.ScheduledAt));
    wire::AppendVarintField(m, 5, millis(o.StartDeadline));
    wire::AppendStringField(m, 6, o.Action);
    wire::AppendStringField(m, 7, o.InstanceID);
    wire::AppendBytesField(m, 8, encoding::ByteView(action));
    wire::AppendVarintField(m, 9, o.RequiresEmptyPlayers ? 1 : 0);
    wire::AppendVarintField(m, 10, o.Destructive ? 1 : 0);
    wire::AppendVarintField(m, 11, o.AllowStop ? 1 : 0);
    wire::AppendVarintField(m, 12, o.RestartAfter ? 1 : 0);
    message(body, 2, m);
  }
  wire::AppendStringField(body, 3, signing_key_id);
  const auto digest = crypto::Sha256Sum(encoding::ByteView(body));
  const auto signature = key.Sign(body);
  wire::AppendBytesField(body, 4, encoding::ByteView(digest));
  wire::AppendBytesField(body, 5, encoding::ByteView(signature));
  return body;
}

// Gives the batch its first and last number and wraps each command with its header; a command's
// own number follows from its place in the list, as no field carries it.
ControlBytes CommandBatchPayload(std::uint64_t first, const std::vector<CommandDocument>& commands) {
  ControlBytes batch;
  wire::AppendVarintField(batch, 1, first);
  // Both ends are included: three commands from 5 on give 5 and 7. An empty list would give a last
  // number one below the first.
  wire::AppendVarintField(batch, 2, first + commands.size() - 1);
  for (const auto& c : commands) {
    const bool safety = safetyType(c.Type);
    ControlBytes m;
    wire::AppendStringField(m, 1, c.ID);
    wire::AppendVarintField(m, 2, c.Type);
    wire::AppendStringField(m, 3, c.TargetID);
    wire::AppendVarintField(m, 4, c.DesiredRevision);
    wire::AppendVarintField(m, 5, c.ExpectedActualRevision);
    wire::AppendVarintField(m, 6, safety ? 100 : 60);
    wire::AppendVarintField(m, 7, millis(c.IssuedAt));
    // A safety command gets no field 8, even when its ExpiresAt is set. For the others an unset
    // ExpiresAt means two minutes after IssuedAt, so one issued at 12:00 expires at 12:02.
    if (!safety) {
      const Time expires = c.ExpiresAt != Time{} ? c.ExpiresAt : c.IssuedAt + std::chrono::minutes(2);
      wire::AppendVarintField(m, 8, millis(expires));
    }
    wire::AppendVarintField(m, 9, c.PermissionEpoch);
    wire::AppendVarintField(m, 10, c.DeclaredMinor);
    if (!c.JobID.empty()) wire::AppendStringField(m, 11, c.JobID);
    // The builder chose the field number, such as 21 for a config apply; 0 means the command has
    // no payload field.
    if (c.PayloadField != 0) wire::AppendBytesField(m, c.PayloadField, encoding::ByteView(c.Payload));
    message(batch, 3, m);
  }
  return batch;
}

namespace {

// Fields 1 to 4 of a receipt or result; false for any other field.
Result<bool> answerField(const wire::Field& field, CommandAnswerDocument& out) {
  // A false answer leaves the choice to the caller: the receipt decoder takes it as an error, the
  // result decoder goes on to the fields it knows itself. A malformed value is an error in both.
  switch (field.number) {
    case 1: out.CommandID = std::string(QB_TRY(field.Text())); return true;
    case 2: out.State = QB_TRY(field.Uint64()); return true;
    case 3: out.Failure = QB_TRY(decodeFailure(QB_TRY(field.Payload()))); return true;
    case 4: out.ActualRevision = QB_TRY(field.Uint64()); return true;
    default: return false;
  }
}

}  // namespace

Result<CommandReceiptDocument> DecodeCommandReceipt(const ControlBytes& payload) {
  CommandReceiptDocument r;
  wire::FieldIterator it{encoding::ByteView(payload)};
  for (;;) {
    auto field = QB_TRY(it.Next());
    if (!field) break;
    if (!QB_TRY(answerField(*field, r))) return Fail(Errorf("command receipt: unknown field %d", field->number));
  }
  if (r.CommandID.empty() || r.State < 1 || r.State > 3) return Fail(Error::New("command receipt: no command or state"));
  // The failure and state 3 must come together: state 3 without a failure is refused, and so is a
  // failure with state 1 or 2.
  if (r.Failure.has_value() != (r.State == 3)) return Fail(Error::New("command receipt: failure without rejection"));
  return r;
}

Result<CommandResultDocument> DecodeCommandResult(const ControlBytes& payload) {
  CommandResultDocument r;
  wire::FieldIterator it{encoding::ByteView(payload)};
  for (;;) {
    auto field = QB_TRY(it.Next());
    if (!field) break;
    if (QB_TRY(answerField(*field, r))) continue;
    if (field->number == 6) {
      auto digest = QB_TRY(field->Payload());
      r.TerminalStateSHA256.assign(digest.begin(), digest.end());
    } else if (field->number == 7) {
      r.Sequence = QB_TRY(field->Uint64());
    }  // others: item results and evidence
  }
  // A missing field leaves its zero or empty default and is caught here. The digest must have the
  // 32 bytes of a SHA-256; unlike in a receipt, the failure is not checked against the state.
  if (r.CommandID.empty() || r.State == 0 || r.Sequence == 0 || r.TerminalStateSHA256.size() != 32) {
    return Fail(Error::New("command result: command, state, sequence or terminal digest missing"));
  }
  return r;
}

// Finds the signature's field number from the frame's kind, cuts that field off the payload,
// rebuilds the signing input and checks it against the host's key. An empty Error means it
// verified; a kind outside the switch is refused before the payload is read.
Error VerifyNodeFrameSignature(const ControlEnvelope& frame, std::span<const std::uint8_t> host_public_key) {
  std::uint32_t number = 0;
  switch (frame.Kind) {
    case gamehost::ControlFrameNodeHeartbeat:
    case gamehost::ControlFrameBackupRepositoryInventory: number = 8; break;
    case gamehost::ControlFrameActualStateSnapshot: number = 10; break;
    case gamehost::ControlFrameInstancePlayerCountObservation: number = 2; break;
    default: return Errorf("signed node frame: kind %d is not signed", static_cast<int>(frame.Kind));
  }
  auto [unsigned_payload, signature] = QB_TRY(splitSignature(frame.Payload, number));
  // A snapshot is signed with a tag and a zero byte in front of its unsigned payload, inside field
  // 13 of the signing input. The other kinds put the unsigned payload there as it is.
  if (frame.Kind == gamehost::ControlFrameActualStateSnapshot) {
    constexpr std::string_view kTag = "quillbrook/gamehost/actual-snapshot/v2";
    ControlBytes tagged(kTag.begin(), kTag.end());
    tagged.push_back(0);
    tagged.insert(tagged.end(), unsigned_payload.begin(), unsigned_payload.end());
    unsigned_payload = std::move(tagged);
  }
  if (!CliEd25519Verify(host_public_key, signingInput(frame, unsigned_payload), signature)) {
    return Errorf("signed node frame: the signature of kind %d does not verify", static_cast<int>(frame.Kind));
  }
  return {};
}

}  // namespace qb::test
