/*
 * Turns a command into one JSON text and back, the payload nested under a kind text that selects
 * the record to decode. Writing validates, emits header, kind and payload into one writer, checks
 * the size limit of the command type and hashes the final text. Reading parses the outer object
 * with the payload kept raw, then decodes it by kind. Full decoding and the shortcut restore both
 * end in completeStored, so they share time conversion and validation. Key names and their order
 * in the field lists shape the stored bytes, and with them the hash.
 */
#include "gamehost/nodestate/command/journal_encoding.h"

#include "base/crypto/sha256.h"
#include "base/json/bind.h"

namespace qb::gamehost {

// The payload records' journal keys. They stand in this namespace, not an
// unnamed one, so that the JSON binding finds them by argument lookup.
QB_JSON_FIELDS(ConfigSecretEnvelope, field("field_id", &ConfigSecretEnvelope::FieldID),
               field("host_key_version", &ConfigSecretEnvelope::HostKeyVersion),
               field("enc", &ConfigSecretEnvelope::Enc), field("ciphertext", &ConfigSecretEnvelope::Ciphertext),
               field("aad_sha256", &ConfigSecretEnvelope::AADSHA256),
               field("source_config_revision", &ConfigSecretEnvelope::SourceConfigRevision));

QB_JSON_FIELDS(ConfigSecretMarker, field("field_id", &ConfigSecretMarker::FieldID),
               field("is_set", &ConfigSecretMarker::IsSet));

// With no fields the record is written as {}, so the payload key is present even for a command
// that carries nothing.
QB_JSON_FIELDS(NoPayload);

// The two flags are written even when false; an empty prior job leaves its key out, and the
// missing key reads back as empty.
QB_JSON_FIELDS(LifecyclePayload, field("allow_stop", &LifecyclePayload::AllowStop),
               field("restart_after", &LifecyclePayload::RestartAfter),
               field("prior_stop_job_id", &LifecyclePayload::PriorStopJobID, omitempty));

// content_sha256 has no omitempty, so an unset digest is still written, as an array of 32 numbers.
// Adding or dropping omitempty on a field changes the bytes of documents that leave it empty.
QB_JSON_FIELDS(ApplyConfigPayload, field("config_revision", &ApplyConfigPayload::ConfigRevision),
               field("adapter_schema_revision", &ApplyConfigPayload::AdapterSchemaRevision),
               field("secret_envelopes", &ApplyConfigPayload::SecretEnvelopes, omitempty),
               field("canonical_known_values_json", &ApplyConfigPayload::CanonicalKnownValuesJSON, omitempty),
               field("canonical_advanced_values_json", &ApplyConfigPayload::CanonicalAdvancedValuesJSON, omitempty),
               field("typed_secret_envelopes", &ApplyConfigPayload::TypedSecretEnvelopes, omitempty),
               field("content_sha256", &ApplyConfigPayload::ContentSHA256),
               field("secret_markers", &ApplyConfigPayload::SecretMarkers, omitempty),
               field("installation_target", &ApplyConfigPayload::InstallationTarget, omitempty));

QB_JSON_FIELDS(BackupPayload, field("backup_id", &BackupPayload::BackupID),
               field("source_instance_id", &BackupPayload::SourceInstanceID),
               field("allow_stop", &BackupPayload::AllowStop), field("restart_after", &BackupPayload::RestartAfter));

QB_JSON_FIELDS(ModBatchPayload, field("operation", &ModBatchPayload::Operation),
               field("item_ids", &ModBatchPayload::ItemIDs));

// The bytes travel as base64 text, so 0, 255, 10 becomes "AP8K". The growth by a third counts
// against the document budget.
QB_JSON_FIELDS(ModManagementPayload, field("encoded", &ModManagementPayload::Encoded));

QB_JSON_FIELDS(DeleteResourcePayload, field("resource_kind", &DeleteResourcePayload::ResourceKind),
               field("disposition", &DeleteResourcePayload::Disposition),
               field("deletion_revision", &DeleteResourcePayload::DeletionRevision),
               field("instance_deletion_intent", &DeleteResourcePayload::InstanceDeletionIntent, omitempty));

QB_JSON_FIELDS(StorageRootChangePayload, field("candidate_id", &StorageRootChangePayload::CandidateID),
               field("candidate_revision", &StorageRootChangePayload::CandidateRevision));

QB_JSON_FIELDS(ManagedDataExportPayload, field("source_kind", &ManagedDataExportPayload::SourceKind),
               field("source_id", &ManagedDataExportPayload::SourceID),
               field("export_id", &ManagedDataExportPayload::ExportID),
               field("item_revision", &ManagedDataExportPayload::ItemRevision, omitempty));

// marshalUpdateInstancePayload writes through this same list, so a changed key or order alters its
// text as well as the command documents.
QB_JSON_FIELDS(UpdateInstancePayload, field("component", &UpdateInstancePayload::Component),
               field("target_version", &UpdateInstancePayload::TargetVersion, omitempty),
               field("allow_stop", &UpdateInstancePayload::AllowStop),
               field("restart_after", &UpdateInstancePayload::RestartAfter),
               field("safety_backup_id", &UpdateInstancePayload::SafetyBackupID, omitempty),
               field("game_release_id", &UpdateInstancePayload::GameReleaseID, omitempty),
               field("source_revision", &UpdateInstancePayload::SourceRevision, omitempty),
               field("update_policy", &UpdateInstancePayload::UpdatePolicy, omitempty),
               field("license_receipt_sha256", &UpdateInstancePayload::LicenseReceiptSHA256));

QB_JSON_FIELDS(PlayerActionPayload, field("action", &PlayerActionPayload::Action),
               field("platform_player_id", &PlayerActionPayload::PlatformPlayerID),
               field("policy_revision", &PlayerActionPayload::PolicyRevision));

QB_JSON_FIELDS(ConfirmationPayload, field("job_revision", &ConfirmationPayload::JobRevision),
               field("prior_command_id", &ConfirmationPayload::PriorCommandID, omitempty),
               field("occurrence_id", &ConfirmationPayload::OccurrenceID, omitempty));

namespace {

// The command's plain fields as they are stored: enums as 8-bit numbers, times as milliseconds.
// The narrow type makes the decoder refuse a stored 256 instead of wrapping it to 0.
// marshalCommand fills this struct by position, so the member order matters there.
struct commandHeader {
  std::string command_id;
  std::string host_id;
  std::string job_id;
  std::uint64_t sequence = 0;
  std::uint8_t type = 0;
  std::string target_id;
  std::uint64_t desired_revision = 0;
  std::uint64_t expected_actual_revision = 0;
  std::uint64_t credential_epoch = 0;
  std::uint64_t permission_epoch = 0;
  std::uint64_t fence_revision = 0;
  std::uint8_t priority = 0;
  std::int64_t issued_at_unix_ms = 0;
  // Optional because 0 is itself a point in time; an absent key means that the command has no
  // expiry.
  std::optional<std::int64_t> expires_at_unix_ms;
};

// The payload stays raw here because its record type is known only once payload_kind has been
// read.
struct commandDocument {
  commandHeader command;
  std::string payload_kind;
  json::RawJSON payload;
};

// Apart from job_id and expires_at_unix_ms the keys are written even at zero, for example
// "fence_revision":0.
QB_JSON_FIELDS(commandHeader, field("command_id", &commandHeader::command_id),
               field("host_id", &commandHeader::host_id), field("job_id", &commandHeader::job_id, omitempty),
               field("sequence", &commandHeader::sequence), field("type", &commandHeader::type),
               field("target_id", &commandHeader::target_id),
               field("desired_revision", &commandHeader::desired_revision),
               field("expected_actual_revision", &commandHeader::expected_actual_revision),
               field("credential_epoch", &commandHeader::credential_epoch),
               field("permission_epoch", &commandHeader::permission_epoch),
               field("fence_revision", &commandHeader::fence_revision), field("priority", &commandHeader::priority),
               field("issued_at_unix_ms", &commandHeader::issued_at_unix_ms),
               field("expires_at_unix_ms", &commandHeader::expires_at_unix_ms, omitempty));

// This list serves reading; marshalCommand writes the same three keys by hand. A key renamed in
// one place and not the other would make new documents unreadable.
QB_JSON_FIELDS(commandDocument, field("command", &commandDocument::command),
               field("payload_kind", &commandDocument::payload_kind), field("payload", &commandDocument::payload));

std::size_t budgetOf(CommandType t) { return IsModManagement(t) ? kModCommandJournalBudget : kCommandJournalBudget; }

Error overBudget() { return Errorf("%w: encoded command exceeds journal budget", ErrInvalidCommand); }

// Unknown keys are skipped so that a newer writer's additions still read;
// names match exactly and a repeated key is refused (never written here).
json::DecodeOptions lenientKeys() {
  json::DecodeOptions o = json::DecodeOptions::Strict();
  o.refuse_unknown_keys = false;
  return o;
}

// message is a format with one %w for the decoder's error. ErrInvalidCommand is not added, so
// callers can tell a malformed payload from an unknown kind, which does carry it.
template <class P>
qb::Result<CommandPayload> decodePayload(std::string_view text, std::string_view message) {
  qb::Result<P> p = json::Unmarshal<P>(text, lenientKeys());
  if (!p) return Fail(Errorf(message, p.error()));
  return CommandPayload(std::move(*p));
}

// The last steps of reading a command back: its times from their stored
// milliseconds, its payload, and the validation a stored command passes.
qb::Result<Command> completeStored(Command c, std::int64_t issued_ms, std::optional<std::int64_t> expires_ms,
                                   CommandPayload payload) {
  std::optional<Time> issued = FromUnixMilliChecked(issued_ms);
  std::optional<Time> expires = expires_ms ? FromUnixMilliChecked(*expires_ms) : std::nullopt;
  // An empty expires alone proves nothing, as a command without expiry has one too. It is an error
  // only when a stored value was there and could not be converted.
  if (!issued || (expires_ms && !expires)) {
    return Fail(Errorf("unmarshal game host command: %w: time out of range", ErrInvalidCommand));
  }
  c.IssuedAt = *issued;
  c.ExpiresAt = expires;
  c.Payload = std::move(payload);
  // Catches what decodes well but does not fit together: a start command with kind BACKUP parses
  // up to here and is refused for the mismatch. A missing issue time key also gets this far, read
  // as 0.
  if (Error err = c.Validate(); err) return Fail(Errorf("validate persisted game host command: %w", err));
  return c;
}

}  // namespace

qb::Result<EncodedCommand> marshalCommand(const Command& c) {
  QB_CHECK(c.Validate());
  // Filled by position, so the values must follow the member order of commandHeader. Several
  // neighbours are 64-bit numbers, and swapping two of them would compile and store them under
  // each other's keys.
  const commandHeader header{c.ID,
                              c.HostID,
                              c.JobID,
                              c.Sequence,
                              static_cast<std::uint8_t>(c.Type),
                              c.TargetID,
                              c.DesiredRevision,
                              c.ExpectedActualRevision,
                              c.CredentialEpoch,
                              c.PermissionEpoch,
                              c.FenceRevision,
                              static_cast<std::uint8_t>(c.Priority),
                              UnixMilli(c.IssuedAt),
                              c.ExpiresAt ? std::optional<std::int64_t>(UnixMilli(*c.ExpiresAt)) : std::nullopt};
  // The members of commandDocument in its order, the payload written in
  // place: the compact text the payload's own encoding gives, without
  // reading it back as raw JSON.
  json::Writer w;
  // A command's header alone is some 300 bytes; most payloads are short.
  w.Reserve(512);
  // The payload has to stay the last member: restoreEncodedCommand cuts it out as the text between
  // its key and the document's final brace.
  w.BeginObject();
  w.Key("command");
  json::Encode(w, header);
  w.Key("payload_kind");
  w.String(payloadKind(*c.Payload));
  // Asked before the payload is written, so that a failure in the header and one in the payload
  // are reported with different texts.
  if (w.error()) return Fail(Errorf("marshal game host command: %w", w.error()));
  w.Key("payload");
  // Encodes whichever record the variant holds, through its field list. A new payload type needs
  // such a list and also a branch in unmarshalPayload, or its documents could be written but not
  // read.
  std::visit([&w](const auto& p) { json::Encode(w, p); }, *c.Payload);
  if (w.error()) return Fail(Errorf("marshal typed game host payload: %w", w.error()));
  w.EndObject();
  qb::Result<std::string> text = w.Finish();
  if (!text) return Fail(Errorf("marshal game host command: %w", text.error()));
  // The limit is inclusive: an ordinary command of 393216 bytes passes, one of 393217 does not.
  if (text->size() > budgetOf(c.Type)) return Fail(overBudget());
  EncodedCommand out;
  // The hash is taken before the move below, which leaves the source string without its content.
  out.SHA256 = crypto::Sha256Sum(*text);
  out.Document = std::move(*text);
  return out;
}

qb::Result<Command> unmarshalCommand(std::string_view document) {
  // The command type is unknown until the text is parsed, so the larger limit bounds the parsing
  // work first. An ordinary command of 393217 bytes passes here and is refused by the second test,
  // once its type has been read.
  if (document.size() > kModCommandJournalBudget) return Fail(overBudget());
  qb::Result<commandDocument> doc = json::Unmarshal<commandDocument>(document, lenientKeys());
  if (!doc) return Fail(Errorf("unmarshal game host command: %w", doc.error()));
  const commandHeader& h = doc->command;
  if (document.size() > budgetOf(static_cast<CommandType>(h.type))) return Fail(overBudget());
  // A missing kind is refused here as unknown, and a missing payload fails as unreadable JSON
  // under the message of its kind.
  CommandPayload payload = QB_TRY(unmarshalPayload(doc->payload_kind, doc->payload.text));

  Command c;
  c.ID = h.command_id;
  c.HostID = h.host_id;
  c.JobID = h.job_id;
  c.Sequence = h.sequence;
  // The stored number is cast without a range check at this point; the command is validated as a
  // whole in completeStored.
  c.Type = static_cast<CommandType>(h.type);
  c.TargetID = h.target_id;
  c.DesiredRevision = h.desired_revision;
  c.ExpectedActualRevision = h.expected_actual_revision;
  c.CredentialEpoch = h.credential_epoch;
  c.PermissionEpoch = h.permission_epoch;
  c.FenceRevision = h.fence_revision;
  c.Priority = static_cast<Priority>(h.priority);
  return completeStored(std::move(c), h.issued_at_unix_ms, h.expires_at_unix_ms, std::move(payload));
}

// The two arguments must belong together. The header is taken from c and the payload may come from
// encoded, so a mismatched pair would be mixed into one command without an error from the
// comparison of the two, since none is made.
qb::Result<Command> restoreEncodedCommand(const Command& c, const EncodedCommand& encoded) {
  // The payload is the document's last member; no header value can hold
  // this text (identifiers carry no quotes), so its first place is it.
  constexpr std::string_view kPayloadKey = R"(,"payload":)";
  const std::string_view document = encoded.Document;
  // The earlier "payload_kind" key cannot match, because the searched text has a quote directly
  // after the word payload.
  const std::size_t at = document.find(kPayloadKey);
  // When the document does not have the expected shape, or c has no payload, the full decoder
  // takes over and gives the result or the error.
  if (at == std::string_view::npos || !c.Payload || document.empty() || document.back() != '}') {
    return unmarshalCommand(document);
  }
  // A payload whose text reads back as the value written needs no reading:
  // decoding its bytes gives the value itself.
  CommandPayload payload;
  if (std::visit([](const auto& p) { return json::ReadsBackExactly(p); }, *c.Payload)) {
    payload = *c.Payload;
  } else {
    // Drops the outer object's closing brace: after the key a document may end in {}}, and size -
    // 1 - begin keeps the two characters {}.
    const std::size_t begin = at + kPayloadKey.size();
    payload = QB_TRY(unmarshalPayload(payloadKind(*c.Payload), document.substr(begin, document.size() - 1 - begin)));
  }

  // c still holds its finer times. Passing them through milliseconds drops the rest, as the
  // document did, so the result equals a decoded command.
  return completeStored(c, UnixMilli(c.IssuedAt),
                        c.ExpiresAt ? std::optional<std::int64_t>(UnixMilli(*c.ExpiresAt)) : std::nullopt,
                        std::move(payload));
}

// Neither validates the payload nor applies a size limit; both happen when a whole command is
// marshalled.
qb::Result<std::string> marshalUpdateInstancePayload(const UpdateInstancePayload& payload) {
  return json::Marshal(payload);
}

// Kinds are compared exactly, so "backup" is unknown although "BACKUP" is not. The texts must
// agree with what payloadKind gives on writing. Whether the kind suits the command type is not
// asked here; unmarshalCommand leaves that to the final validation.
qb::Result<CommandPayload> unmarshalPayload(std::string_view kind, std::string_view payload) {
  if (kind == "NONE") return decodePayload<NoPayload>(payload, "unmarshal empty command payload: %w");
  if (kind == "INSTANCE_LIFECYCLE") return decodePayload<LifecyclePayload>(payload, "unmarshal lifecycle payload: %w");
  if (kind == "APPLY_CONFIG") return decodePayload<ApplyConfigPayload>(payload, "unmarshal config payload: %w");
  if (kind == "BACKUP") return decodePayload<BackupPayload>(payload, "unmarshal backup payload: %w");
  if (kind == "MOD_BATCH") return decodePayload<ModBatchPayload>(payload, "unmarshal mod batch payload: %w");
  if (kind == "MOD_MANAGEMENT_V1") {
    return decodePayload<ModManagementPayload>(payload, "unmarshal mod management payload: %w");
  }
  if (kind == "DELETE_RESOURCE") return decodePayload<DeleteResourcePayload>(payload, "unmarshal delete payload: %w");
  if (kind == "STORAGE_ROOT_CHANGE") {
    return decodePayload<StorageRootChangePayload>(payload, "unmarshal storage root payload: %w");
  }
  if (kind == "MANAGED_DATA_EXPORT") {
    return decodePayload<ManagedDataExportPayload>(payload, "unmarshal managed data export payload: %w");
  }
  if (kind == "UPDATE_INSTANCE") {
    return decodePayload<UpdateInstancePayload>(payload, "unmarshal update command payload: %w");
  }
  if (kind == "PLAYER_ACTION") {
    return decodePayload<PlayerActionPayload>(payload, "unmarshal player action payload: %w");
  }
  if (kind == "CONFIRMATION") {
    return decodePayload<ConfirmationPayload>(payload, "unmarshal confirmation payload: %w");
  }
  return Fail(Errorf("%w: persisted payload kind is unknown", ErrInvalidCommand));
}

}  // namespace qb::gamehost
