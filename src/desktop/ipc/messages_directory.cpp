/*
 * Moves requests and answers between typed records and payload bytes, in two forms. Directory and
 * storage records travel as JSON inside a single length-delimited field, while console requests
 * and pages are read and written field by field. Directory encoders check a record before writing
 * it and decoders check after parsing, with both ends of a directory request sharing one check
 * function. A caller gets either a complete result or an error, never part of a page.
 */
#include "desktop/ipc/messages_directory.h"

#include <array>

#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "desktop/ipc/message_fields.h"

namespace qb::desktop::ipc {

namespace {

// An empty cursor passes, since the loop then has nothing to refuse. The size is counted in bytes;
// UTF-8 is left to the field reader's text check.
bool validCursor(std::string_view cursor) {
  if (cursor.size() > maximumConsoleCursorBytes) return false;
  for (char c : cursor) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// observed < expires <= observed + 5000, with observed above 0.
bool validAnswerWindow(std::int64_t observed, std::int64_t expires) {
  // The order matters: once observed is above 0 and below expires, the subtraction cannot
  // overflow. With observed 1000, expires 6000 passes and 6001 does not.
  return observed > 0 && expires > observed && expires - observed <= maximumDirectoryAnswerLifetimeMS;
}

// Also applied to the answer, which has to repeat identifiers of the same form.
Error checkInstallDirectoryRequest(std::string_view host, std::string_view instance) {
  if (!uuid::ValidCanonicalV7AnyVariant(host) || !uuid::ValidCanonicalV7AnyVariant(instance)) return ErrMalformedEnvelope;
  return {};
}

Error checkModDirectoryRequest(std::string_view host, std::string_view instance, std::string_view package) {
  if (!uuid::ValidCanonicalV7AnyVariant(host) || !uuid::ValidCanonicalV7AnyVariant(instance) || !uuid::ValidCanonicalV7AnyVariant(package)) return ErrMalformedEnvelope;
  return {};
}

}  // namespace

// ---- the JSON payload form

Result<Bytes> storagePayloadOf(const Result<std::string>& json) {
  // A failed encoding and an oversized one end in the same error, so the JSON encoder's own error
  // is not passed on.
  if (!json || json->size() > maximumStoragePayloadBytes) return Fail(ErrMalformedEnvelope);
  Bytes out;
  // Four bytes cover the overhead: one for the tag and at most three for the length, because
  // 262144 is below 2^21.
  out.reserve(json->size() + 4);
  wire::AppendStringField(out, 1, *json);
  return out;
}

// The result is a view, so the bytes behind it must stay alive while it is used.
Result<std::string_view> storagePayloadJSON(ByteView payload) {
  if (payload.size() > maximumStoragePayloadBytes) return Fail(ErrMalformedEnvelope);
  wire::Reader reader(payload);
  auto tag = reader.ReadTag();
  if (!tag || tag->number != 1 || tag->type != wire::WireType::Bytes) return Fail(ErrMalformedEnvelope);
  auto value = reader.ReadLengthDelimited();
  // Done() is what refuses a second field or a stray byte after field 1.
  if (!value || !reader.Done()) return Fail(ErrMalformedEnvelope);
  return encoding::AsText(*value);
}

// ---- console

Result<ReadInstanceConsoleRequest> UnmarshalReadInstanceConsoleRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 3> kFields = {FieldRule{1, FieldWire::Text}, FieldRule{2, FieldWire::Text},
                                                       FieldRule{3, FieldWire::Varint}};
  FieldRules rules;
  rules.fields = kFields;
  // Fields may come in any order, but an unknown number or a second copy of a field fails the
  // whole request.
  rules.unlisted = UnlistedFields::Refuse;
  rules.repeated = RepeatedFields::Refuse;
  rules.text = TextCheck::UTF8;
  ReadInstanceConsoleRequest r;
  QB_CHECK(readFields(payload, rules, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.InstanceID = std::string(f.text); break;
      case 2: r.Cursor = std::string(f.text); break;
      case 3:
        // Compared before narrowing: 4294971648 cut to 32 bits would become 4352, an accepted
        // limit.
        if (f.value > maximumConsoleLimitBytes) return ErrMalformedEnvelope;
        r.LimitBytes = static_cast<std::uint32_t>(f.value);
        break;
    }
    return {};
  }));
  // Checked after the loop so that absent fields are caught too: a missing instance is an empty
  // string and a missing limit is 0, and both fail. A missing cursor stays empty and passes.
  if (!uuid::ValidCanonicalV7AnyVariant(r.InstanceID) || r.LimitBytes < minimumConsoleLimitBytes || !validCursor(r.Cursor)) {
    return Fail(ErrMalformedEnvelope);
  }
  return r;
}

bool validConsoleProcessState(std::string_view s) { return s == "RUNNING" || s == "STOPPED" || s == "UNKNOWN"; }

bool validConsoleSource(std::string_view s) {
  return s == "STDOUT" || s == "STDERR" || s == "GAME_FILE" || s == "SYSTEM";
}

// Page-wide rules come first, then each line is checked just before it is written, so one bad line
// refuses the whole page.
Result<Bytes> MarshalInstanceConsolePage(const InstanceConsolePage& page) {
  // Times must be above 0, which also keeps the later casts to unsigned from changing their value.
  if (page.Lines.size() > maximumConsoleLines || page.NextCursor.size() > maximumConsoleCursorBytes ||
      page.RunID.size() > maximumConsoleRunIDBytes || page.ObservedAtUnixMS <= 0 ||
      !validConsoleProcessState(page.ProcessState)) {
    return Fail(ErrMalformedEnvelope);
  }
  Bytes out;
  appendBytes(out, 1, page.RunID);
  for (const InstanceConsoleLine& line : page.Lines) {
    if (line.ObservedAtUnixMS <= 0 || line.Text.empty() || line.Text.size() > maximumConsoleLineBytes ||
        !encoding::ValidUTF8(line.Text) || !validConsoleSource(line.Source)) {
      return Fail(ErrMalformedEnvelope);
    }
    Bytes nested;
    appendVarint(nested, 1, static_cast<std::uint64_t>(line.ObservedAtUnixMS));
    appendBytes(nested, 2, line.Source);
    appendBytes(nested, 3, line.Text);
    // Flags are written only when true; a reader takes an absent one as false.
    if (line.Gap) appendVarint(nested, 4, 1);
    appendMessage(out, 2, nested);
    // The line rules alone would let 200 lines of 4096 bytes through, far beyond the page cap.
    // Testing inside the loop stops the work at the first line that passes it.
    if (out.size() > maximumConsolePageBytes) return Fail(ErrMalformedEnvelope);
  }
  appendBytes(out, 3, page.NextCursor);
  if (page.HasMore) appendVarint(out, 4, 1);
  if (page.Gap) appendVarint(out, 5, 1);
  appendVarint(out, 6, static_cast<std::uint64_t>(page.ObservedAtUnixMS));
  appendBytes(out, 7, page.ProcessState);
  // The fields after the lines add bytes the loop has not counted.
  if (out.size() > maximumConsolePageBytes) return Fail(ErrMalformedEnvelope);
  return out;
}

// ---- install directories

Result<Bytes> MarshalReadInstanceInstallDirectoryRequest(std::string_view hostID, std::string_view instanceID) {
  QB_CHECK(checkInstallDirectoryRequest(hostID, instanceID));
  return marshalStoragePayload(ReadInstanceInstallDirectoryRequest{std::string(hostID), std::string(instanceID)});
}

Result<ReadInstanceInstallDirectoryRequest> UnmarshalReadInstanceInstallDirectoryRequest(ByteView payload) {
  auto r = QB_TRY(unmarshalStoragePayload<ReadInstanceInstallDirectoryRequest>(payload));
  // Parsing proves only the JSON shape; the identifiers are still arbitrary text here.
  QB_CHECK(checkInstallDirectoryRequest(r.HostID, r.InstanceID));
  return r;
}

Result<Bytes> MarshalInstanceInstallDirectory(const InstanceInstallDirectory& d) {
  QB_CHECK(checkInstallDirectoryRequest(d.HostID, d.InstanceID));
  // The identity is not checked, so an all-zero one is encoded, unlike in
  // MarshalModInstallDirectory.
  if (!nativedirectory::ValidPath(d.InstallPath) || !validAnswerWindow(d.ObservedAtUnixMS, d.ExpiresAtUnixMS)) {
    return Fail(ErrMalformedEnvelope);
  }
  return marshalStoragePayload(d);
}

Result<Bytes> MarshalReadModInstallDirectoryRequest(std::string_view hostID, std::string_view instanceID,
                                                    std::string_view packageRef) {
  QB_CHECK(checkModDirectoryRequest(hostID, instanceID, packageRef));
  return marshalStoragePayload(
      ReadModInstallDirectoryRequest{std::string(hostID), std::string(instanceID), std::string(packageRef)});
}

Result<ReadModInstallDirectoryRequest> UnmarshalReadModInstallDirectoryRequest(ByteView payload) {
  auto r = QB_TRY(unmarshalStoragePayload<ReadModInstallDirectoryRequest>(payload));
  QB_CHECK(checkModDirectoryRequest(r.HostID, r.InstanceID, r.PackageRef));
  return r;
}

Result<Bytes> MarshalModInstallDirectory(const ModInstallDirectory& d) {
  QB_CHECK(checkModDirectoryRequest(d.HostID, d.InstanceID, d.PackageRef));
  // A mod directory without an identity is refused rather than sent.
  if (!nativedirectory::ValidPath(d.DirectoryPath) || d.Identity.IsZero() ||
      !validAnswerWindow(d.ObservedAtUnixMS, d.ExpiresAtUnixMS)) {
    return Fail(ErrMalformedEnvelope);
  }
  return marshalStoragePayload(d);
}

// ---- instance storage

bool validInstanceStorageAction(std::string_view a) {
  // Matching is exact and case-sensitive, so "describe" is unknown.
  static constexpr std::array<std::string_view, 10> kActions = {
      "DESCRIBE", "SELECT", "CHECK_DRAFT", "PREPARE", "SUBMIT", "COMPLETE", "REJECT", "RELEASE", "REQUEST", "REFRESH"};
  for (std::string_view known : kActions) {
    if (a == known) return true;
  }
  return false;
}

Result<InstanceStorageRequest> UnmarshalInstanceStorageRequest(ByteView payload) {
  auto r = QB_TRY(unmarshalStoragePayload<InstanceStorageRequest>(payload));
  // The create body is measured as JSON text, so the quotes of a string count towards the 131072
  // bytes.
  if (!uuid::ValidCanonicalV7AnyVariant(r.HostID) || !uuid::ValidCanonicalV7AnyVariant(r.InstanceID) || !validInstanceStorageAction(r.Action) ||
      r.CreateBody.text.size() > maximumInstanceStorageCreateBodyBytes) {
    return Fail(ErrMalformedEnvelope);
  }
  // This only forbids the create fields elsewhere; a "REQUEST" that lacks them still passes.
  if (r.Action != "REQUEST" && (!r.CreateBody.empty() || !r.CreateOperation.empty())) {
    return Fail(ErrMalformedEnvelope);
  }
  if (r.Action != "SELECT" && r.Action != "CHECK_DRAFT" && !r.Parent.empty()) return Fail(ErrMalformedEnvelope);
  return r;
}

}  // namespace qb::desktop::ipc
