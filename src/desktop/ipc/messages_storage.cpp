#include "desktop/ipc/messages_storage.h"

#include <array>
#include <limits>
#include <string_view>

#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/time/time.h"
#include "desktop/ipc/message_fields.h"
#include "gamehost/protocol/wire/transfer_binding.h"

namespace qb::desktop::ipc {

namespace {

constexpr std::uint64_t maximumJSONSafeInteger = (1ull << 53) - 1;
constexpr std::uint64_t maximumSignedRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The latest expiry the service's time type holds (Unix milliseconds), a
// little after the year 2262; a later one could not be bound or signed.
constexpr std::int64_t latestRepresentableUnixMS = std::numeric_limits<std::int64_t>::max() / 1'000'000;

std::string owned(std::string_view text) { return std::string(text); }
Bytes copyBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

bool hexHandle(std::string_view text, bool either_case) {
  if (text.size() != 64) return false;
  return either_case ? static_cast<bool>(encoding::HexDecode(text)) : encoding::IsLowerHex(text);
}

bool isFlag(std::uint64_t v) { return v <= 1; }

// The walk of the tolerant decoders: listed fields of the wrong wire type
// fail, every other number is skipped, a later field replaces an earlier one.
Error tolerantFields(ByteView payload, std::span<const FieldRule> fields, const FieldConsumer& consume) {
  FieldRules rules;
  rules.maximumBytes = maximumTolerantPayloadBytes;
  rules.fields = fields;
  rules.unlisted = UnlistedFields::Skip;
  rules.repeated = RepeatedFields::Allow;
  rules.text = TextCheck::None;
  return readFields(payload, rules, consume);
}

// Valid JSON whose first character after leading white space opens an
// object. Repeated keys are valid JSON and not refused here.
bool credentialBundle(std::string_view text) {
  if (text.size() > maximumGameHostCredentialBundleBytes || !encoding::ValidUTF8(text)) return false;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  json::ReadOptions options;
  options.max_depth = 10'000;
  options.allow_duplicate_keys = true;
  return json::Parse(text, options).has_value();
}

// A local directory as the export names it: an absolute path on this
// platform. Drive letters, UNC and device forms do not begin with "/".
bool absoluteDirectory(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool nativeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

}  // namespace

bool isSelectionHandle(std::string_view handle) { return hexHandle(handle, false); }

// ---- nested records

Bytes marshalManagedDataSummary(const ManagedDataSummary& s) {
  Bytes out;
  appendVarint(out, 1, s.ConfigCount);
  appendVarint(out, 2, s.LiveSaveCount);
  appendVarint(out, 3, s.BackupCount);
  appendVarint(out, 4, s.RetainedCount);
  appendVarint(out, 5, s.TotalBytes);
  appendVarint(out, 6, s.BlockingItemCount);
  appendVarint(out, 7, s.InventoryRevision);
  return out;
}

Bytes marshalManualMeasurementGate(const ManualMeasurementGate& g) {
  Bytes out;
  appendVarint(out, 1, g.IntervalMilliseconds);
  appendVarint(out, 2, g.RetryAfterMilliseconds);
  if (g.InProgress) appendVarint(out, 3, 1);
  appendBytes(out, 4, g.ActiveJobID);
  appendVarint(out, 5, g.StateRevision);
  return out;
}

// ---- local game host state, bind, reset, foreign binding

Error UnmarshalGetLocalGameHostStateRequest(ByteView payload) {
  return tolerantFields(payload, {}, [](const MessageField&) -> Error { return {}; });
}

Bytes MarshalLocalGameHostState(const LocalGameHostState& s) {
  Bytes out;
  appendBytes(out, 1, s.InstallationID);
  appendBytes(out, 2, s.OwnerAccountID);
  appendBytes(out, 3, s.ProfileID);
  appendBytes(out, 4, s.HostID);
  appendBytes(out, 5, s.BindingState);
  appendBytes(out, 6, s.RepositoryState);
  if (s.ManagedDataSummary) appendMessage(out, 7, marshalManagedDataSummary(*s.ManagedDataSummary));
  for (const std::string& capability : s.NodeCapabilities) appendBytes(out, 8, capability);
  appendVarint(out, 9, s.ResourceVersion);
  appendBytes(out, 10, s.NodeEd25519PublicKey);
  appendBytes(out, 11, s.HostEd25519PublicKey);
  appendBytes(out, 12, s.HostX25519PublicKey);
  appendBytes(out, 13, s.CSR);
  appendBytes(out, 14, s.OS);
  appendBytes(out, 15, s.Architecture);
  appendBytes(out, 16, s.NodeVersion);
  appendBytes(out, 17, s.BlockedReason);
  return out;
}

Result<BindLocalGameHostRequest> UnmarshalBindLocalGameHostRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 6> kFields = {
      FieldRule{1, FieldWire::Bytes}, FieldRule{2, FieldWire::Bytes}, FieldRule{3, FieldWire::Bytes},
      FieldRule{4, FieldWire::Bytes}, FieldRule{5, FieldWire::Bytes}, FieldRule{6, FieldWire::Varint}};
  BindLocalGameHostRequest r;
  QB_CHECK(tolerantFields(payload, kFields, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1:
      case 2:
      case 3:
        if (!isCanonicalUUID(f.text)) return ErrMalformedEnvelope;
        (f.number == 1 ? r.AccountID : f.number == 2 ? r.ProfileID : r.HostID) = owned(f.text);
        break;
      case 4:
        if (!credentialBundle(f.text)) return ErrMalformedEnvelope;
        r.CredentialBundle = owned(f.text);
        break;
      case 5:
        if (f.text.size() != 32) return ErrMalformedEnvelope;
        r.HostKeyFingerprint = copyBytes(f.bytes());
        break;
      case 6:
        r.ExpectedUnboundRevision = f.value;
        break;
    }
    return {};
  }));
  // Required fields: an absent one is empty, which no rule lets through.
  if (r.AccountID.empty() || r.ProfileID.empty() || r.HostID.empty() || r.CredentialBundle.empty() ||
      r.HostKeyFingerprint.empty()) {
    return Fail(ErrMalformedEnvelope);
  }
  return r;
}

Result<ResetLocalGameHostRequest> UnmarshalResetLocalGameHostRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 4> kFields = {FieldRule{1, FieldWire::Bytes}, FieldRule{2, FieldWire::Bytes},
                                                       FieldRule{3, FieldWire::Bytes}, FieldRule{4, FieldWire::Varint}};
  ResetLocalGameHostRequest r;
  QB_CHECK(tolerantFields(payload, kFields, [&](const MessageField& f) -> Error {
    if (f.number == 4) {
      r.ExpectedBoundRevision = f.value;
      return {};
    }
    if (!isCanonicalUUID(f.text)) return ErrMalformedEnvelope;
    (f.number == 1 ? r.AccountID : f.number == 2 ? r.ProfileID : r.HostID) = owned(f.text);
    return {};
  }));
  if (r.AccountID.empty() || r.ProfileID.empty() || r.HostID.empty()) return Fail(ErrMalformedEnvelope);
  return r;
}

Error UnmarshalGetForeignBindingSummaryRequest(ByteView payload) {
  return tolerantFields(payload, {}, [](const MessageField&) -> Error { return {}; });
}

Bytes MarshalForeignBindingSummary(const ForeignBindingSummary& s) {
  Bytes out;
  appendBytes(out, 1, s.HostID);
  appendBytes(out, 2, s.DisplayName);
  appendBytes(out, 3, s.OwnerEmailMask);
  return out;
}

Result<bool> UnmarshalUnbindForeignLocalGameHostRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 1> kFields = {FieldRule{1, FieldWire::Varint}};
  bool force = false;
  QB_CHECK(tolerantFields(payload, kFields, [&](const MessageField& f) -> Error {
    if (!isFlag(f.value)) return ErrMalformedEnvelope;
    force = f.value == 1;
    return {};
  }));
  return force;
}

// ---- backup repository

Result<AuthorizeBackupRepositoryRequest> UnmarshalAuthorizeBackupRepositoryRequest(ByteView payload) {
  AuthorizeBackupRepositoryRequest r;
  QB_CHECK(repositoryFields(payload, {}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.SelectionHandle = owned(f.text); break;
      case 2: r.OwnerAccountID = owned(f.text); break;
      case 3: r.HostID = owned(f.text); break;
      case 4: r.NativeDirectory = owned(f.text); break;
    }
    return {};
  }));
  if (!isSelectionHandle(r.SelectionHandle) || !isCanonicalUUID(r.OwnerAccountID) || !isCanonicalUUID(r.HostID) ||
      r.NativeDirectory.empty() || r.NativeDirectory.size() > maximumNativeDirectoryBytes) {
    return Fail(ErrMalformedEnvelope);
  }
  return r;
}

Result<std::string> UnmarshalGetBackupRepositoryRequest(ByteView payload) {
  std::string host;
  QB_CHECK(repositoryFields(payload, {}, [&](const MessageField& f) -> Error {
    if (f.number == 1) host = owned(f.text);
    return {};
  }));
  if (!isCanonicalUUID(host)) return Fail(ErrMalformedEnvelope);
  return host;
}

Result<RevokeBackupRepositoryRequest> UnmarshalRevokeBackupRepositoryRequest(ByteView payload) {
  RevokeBackupRepositoryRequest r;
  std::uint64_t confirmed = 0;
  QB_CHECK(repositoryFields(payload, {2, 3}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.HostID = owned(f.text); break;
      case 2: r.ExpectedRevision = f.value; break;
      case 3: confirmed = f.value; break;
    }
    return {};
  }));
  if (!isCanonicalUUID(r.HostID) || r.ExpectedRevision == 0 || r.ExpectedRevision > maximumSignedRevision ||
      !isFlag(confirmed)) {
    return Fail(ErrMalformedEnvelope);
  }
  r.Confirmed = confirmed == 1;
  return r;
}

Bytes MarshalRepositoryAuthorization(const RepositoryAuthorization& a) {
  Bytes out;
  appendBytes(out, 1, a.RepositoryID);
  appendBytes(out, 2, a.DisplayPath);
  appendBytes(out, 3, a.State);
  appendVarint(out, 4, a.Revision);
  return out;
}

Result<RepositoryAuthorization> UnmarshalRepositoryAuthorization(ByteView payload) {
  RepositoryAuthorization a;
  QB_CHECK(repositoryFields(payload, {4}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: a.RepositoryID = owned(f.text); break;
      case 2: a.DisplayPath = owned(f.text); break;
      case 3: a.State = owned(f.text); break;
      case 4: a.Revision = f.value; break;
    }
    return {};
  }));
  const bool known_state = a.State == RepositoryStateAuthorized || a.State == RepositoryStateUnavailable ||
                           a.State == RepositoryStateNotConfigured ||
                           a.State == RepositoryStateReauthorizationRequired;
  if (a.Revision > maximumJSONSafeInteger || a.DisplayPath.size() > maximumRepositoryDisplayPathBytes ||
      (!a.RepositoryID.empty() && !isCanonicalUUID(a.RepositoryID)) || !known_state) {
    return Fail(ErrMalformedEnvelope);
  }
  if (a.State != RepositoryStateNotConfigured && (a.RepositoryID.empty() || a.Revision == 0)) {
    return Fail(ErrMalformedEnvelope);
  }
  return a;
}

// ---- storage root

Bytes MarshalGameHostStorageRootState(const GameHostStorageRootState& s) {
  Bytes out;
  appendBytes(out, 1, s.DisplayPathSummary);
  appendBytes(out, 2, s.State);
  appendVarint(out, 3, s.TotalBytes);
  appendVarint(out, 4, s.AvailableBytes);
  appendVarint(out, 5, s.Revision);
  appendBytes(out, 6, s.JobID);
  appendBytes(out, 7, s.JobState);
  appendBytes(out, 8, s.Stage);
  if (s.Irreversible) appendVarint(out, 9, 1);
  appendBytes(out, 10, s.ErrorCode);
  return out;
}

Result<ChangeGameHostStorageRootRequest> UnmarshalChangeGameHostStorageRootRequest(ByteView payload) {
  ChangeGameHostStorageRootRequest r;
  std::uint64_t confirmed = 0;
  QB_CHECK(storageFields(payload, 6, {3, 4}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.SelectionHandle = owned(f.text); break;
      case 2: r.HostID = owned(f.text); break;
      case 3: r.ExpectedRootRevision = f.value; break;
      case 4: confirmed = f.value; break;
      case 5: r.NativeDirectory = owned(f.text); break;
      case 6: r.CancelJobID = owned(f.text); break;
    }
    return {};
  }));
  if (!isCanonicalUUID(r.HostID) || confirmed != 1) return Fail(ErrMalformedEnvelope);
  if (!r.CancelJobID.empty()) {
    if (!isCanonicalUUID(r.CancelJobID) || !r.SelectionHandle.empty() || !r.NativeDirectory.empty() ||
        r.ExpectedRootRevision != 0) {
      return Fail(ErrMalformedEnvelope);
    }
  } else if (!isSelectionHandle(r.SelectionHandle) || r.NativeDirectory.empty() ||
             r.NativeDirectory.size() > maximumNativeDirectoryBytes || r.ExpectedRootRevision == 0 ||
             r.ExpectedRootRevision > maximumJSONSafeInteger) {
    return Fail(ErrMalformedEnvelope);
  }
  r.Confirmed = true;
  return r;
}

// ---- managed data export

Result<ExportManagedDataItemRequest> UnmarshalExportManagedDataItemRequest(ByteView payload) {
  ExportManagedDataItemRequest r;
  std::uint64_t reserved = 0;
  QB_CHECK(storageFields(payload, 9, {2, 4}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.ItemID = owned(f.text); break;
      case 2: r.ExpectedItemRevision = f.value; break;
      case 3: r.SelectionHandle = owned(f.text); break;
      case 4: reserved = f.value; break;
      case 5: r.HostID = owned(f.text); break;
      case 6: r.JobID = owned(f.text); break;
      case 7: r.DeviceID = owned(f.text); break;
      case 8: r.NativeDirectory = owned(f.text); break;
      case 9: r.NativeFileName = owned(f.text); break;
    }
    return {};
  }));
  if (!isCanonicalUUID(r.ItemID) || r.ExpectedItemRevision == 0 || !hexHandle(r.SelectionHandle, true) ||
      reserved != 0 || !isCanonicalUUID(r.HostID) || !isCanonicalUUID(r.JobID) || !isCanonicalUUID(r.DeviceID) ||
      !absoluteDirectory(r.NativeDirectory) || !nativeFileName(r.NativeFileName)) {
    return Fail(ErrMalformedEnvelope);
  }
  return r;
}

Bytes MarshalManagedDataExportResult(const ManagedDataExportResult& r) {
  Bytes out;
  appendBytes(out, 1, r.State);
  appendVarint(out, 2, r.SizeBytes);
  appendBytes(out, 3, r.SHA256);
  appendBytes(out, 4, r.ErrorCode);
  return out;
}

// ---- transfer endpoint signing

Result<SignTransferEndpointRequest> UnmarshalSignTransferEndpointRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 7> kFields = {
      FieldRule{1, FieldWire::Bytes}, FieldRule{2, FieldWire::Bytes}, FieldRule{3, FieldWire::Bytes},
      FieldRule{4, FieldWire::Varint}, FieldRule{5, FieldWire::Bytes}, FieldRule{6, FieldWire::Bytes},
      FieldRule{7, FieldWire::Bytes}};
  FieldRules rules;
  rules.maximumBytes = maximumSignTransferEndpointRequestBytes;
  rules.fields = kFields;
  rules.unlisted = UnlistedFields::Refuse;
  rules.repeated = RepeatedFields::Refuse;
  rules.text = TextCheck::None;
  SignTransferEndpointRequest r;
  unsigned present = 0;
  QB_CHECK(readFields(payload, rules, [&](const MessageField& f) -> Error {
    present |= 1u << f.number;
    switch (f.number) {
      case 1: r.SessionID = owned(f.text); break;
      case 2: r.SourceID = owned(f.text); break;
      case 3: r.NodeID = owned(f.text); break;
      case 4:
        if (f.value > maximumSignedRevision) return ErrMalformedEnvelope;
        r.ExpiresAtUnixMS = static_cast<std::int64_t>(f.value);
        break;
      case 5: r.EndpointPublicKey = copyBytes(f.bytes()); break;
      case 6: r.TranscriptSHA256 = copyBytes(f.bytes()); break;
      case 7: r.SourceKind = owned(f.text); break;
    }
    return {};
  }));
  constexpr unsigned kAllSeven = 0b1111'1110;
  if (present != kAllSeven) return Fail(ErrMalformedEnvelope);
  if (!isUUIDv7(r.SessionID) || !isUUIDv7(r.SourceID) || !isUUIDv7(r.NodeID) || r.EndpointPublicKey.size() != 32 ||
      r.TranscriptSHA256.size() != 32 || r.ExpiresAtUnixMS <= 0 || r.ExpiresAtUnixMS > latestRepresentableUnixMS) {
    return Fail(ErrMalformedEnvelope);
  }
  auto binding = gamehost::transferbinding::TransferEndpointBindingBytes(r.SessionID, r.SourceKind, r.SourceID, r.NodeID,
                                                        FromUnixMilli(r.ExpiresAtUnixMS), r.EndpointPublicKey,
                                                        r.TranscriptSHA256);
  if (!binding) return Fail(ErrMalformedEnvelope);
  return r;
}

Bytes MarshalSignTransferEndpointResponse(const SignTransferEndpointResponse& r) {
  Bytes out;
  appendBytes(out, 1, r.DeviceID);
  appendBytes(out, 2, r.Signature);
  appendBytes(out, 3, r.KeyFingerprint);
  return out;
}

}  // namespace qb::desktop::ipc
