// Payloads of the local game host's storage and data surfaces: instance
// storage (operation 35), a page of an instance's console (36), and where an
// instance's game (39) or one of its mod packages (46) is installed.
//
// Operations 35, 39 and 46 carry one JSON document as field 1 of the payload
// (the JSON payload form); 36 uses protobuf fields. Every codec failure is
// ErrMalformedEnvelope itself. Request encoders give what a client sends, and
// the decoders apply the same checks to what they decoded. Stateless; usable
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "desktop/ipc/envelope.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t maximumStoragePayloadBytes = 262'144;
inline constexpr std::size_t maximumInstanceStorageCreateBodyBytes = 131'072;

// ---- the JSON payload form

// The compact JSON of record as field 1 of the payload; a record that cannot
// be encoded, or JSON longer than 262144 bytes, is ErrMalformedEnvelope.
Result<Bytes> storagePayloadOf(const Result<std::string>& json);
template <class T>
Result<Bytes> marshalStoragePayload(const T& record) {
  return storagePayloadOf(json::Marshal(record));
}

// The JSON text of a payload in the JSON payload form: at most 262144 bytes,
// exactly one length-delimited field 1 and nothing after it.
Result<std::string_view> storagePayloadJSON(ByteView payload);
// Decodes the JSON text strictly: a key the record does not have, a repeated
// key, invalid UTF-8 or anything but white space after the value fails.
template <class T>
Result<T> unmarshalStoragePayload(ByteView payload) {
  const std::string_view text = QB_TRY(storagePayloadJSON(payload));
  auto record = json::Unmarshal<T>(text, json::DecodeOptions::Strict());
  if (!record) return Fail(ErrMalformedEnvelope);
  return std::move(*record);
}

// ---- console (operation 36)

inline constexpr std::size_t maximumConsoleCursorBytes = 100;
inline constexpr std::size_t maximumConsoleRunIDBytes = 64;
inline constexpr std::size_t maximumConsoleLines = 200;
inline constexpr std::size_t maximumConsoleLineBytes = 4096;
inline constexpr std::size_t maximumConsolePageBytes = 131'072;
inline constexpr std::uint32_t minimumConsoleLimitBytes = 4352;
inline constexpr std::uint32_t maximumConsoleLimitBytes = 65'536;

struct ReadInstanceConsoleRequest {
  std::string InstanceID;
  std::string Cursor;  // empty: from the start
  std::uint32_t LimitBytes = 0;
};
Result<ReadInstanceConsoleRequest> UnmarshalReadInstanceConsoleRequest(ByteView payload);

bool validConsoleProcessState(std::string_view state);  // "RUNNING", "STOPPED", "UNKNOWN"
bool validConsoleSource(std::string_view source);       // "STDOUT", "STDERR", "GAME_FILE", "SYSTEM"

struct InstanceConsoleLine {
  std::int64_t ObservedAtUnixMS = 0;
  std::string Source;
  std::string Text;  // 1 to 4096 bytes of UTF-8
  bool Gap = false;
};

struct InstanceConsolePage {
  std::string RunID;
  std::vector<InstanceConsoleLine> Lines;
  std::string NextCursor;
  bool HasMore = false;
  bool Gap = false;
  std::int64_t ObservedAtUnixMS = 0;
  std::string ProcessState;
};
// Checks the page and each line; the whole payload must stay within 131072
// bytes.
Result<Bytes> MarshalInstanceConsolePage(const InstanceConsolePage& page);

// ---- install directories (operations 39 and 46)

inline constexpr std::int64_t maximumDirectoryAnswerLifetimeMS = 5000;

struct ReadInstanceInstallDirectoryRequest {
  std::string HostID;
  std::string InstanceID;
};
QB_JSON_FIELDS(ReadInstanceInstallDirectoryRequest, field("host_id", &ReadInstanceInstallDirectoryRequest::HostID),
               field("instance_id", &ReadInstanceInstallDirectoryRequest::InstanceID));
Result<Bytes> MarshalReadInstanceInstallDirectoryRequest(std::string_view hostID, std::string_view instanceID);
Result<ReadInstanceInstallDirectoryRequest> UnmarshalReadInstanceInstallDirectoryRequest(ByteView payload);

struct InstanceInstallDirectory {
  std::string HostID;
  std::string InstanceID;
  std::string InstallPath;
  nativedirectory::Identity Identity;
  std::int64_t ObservedAtUnixMS = 0;
  std::int64_t ExpiresAtUnixMS = 0;  // after the observation, by at most 5000 ms
};
QB_JSON_FIELDS(InstanceInstallDirectory, field("host_id", &InstanceInstallDirectory::HostID),
               field("instance_id", &InstanceInstallDirectory::InstanceID),
               field("install_path", &InstanceInstallDirectory::InstallPath),
               field("identity", &InstanceInstallDirectory::Identity),
               field("observed_at_unix_ms", &InstanceInstallDirectory::ObservedAtUnixMS),
               field("expires_at_unix_ms", &InstanceInstallDirectory::ExpiresAtUnixMS));
Result<Bytes> MarshalInstanceInstallDirectory(const InstanceInstallDirectory& directory);

struct ReadModInstallDirectoryRequest {
  std::string HostID;
  std::string InstanceID;
  std::string PackageRef;
};
QB_JSON_FIELDS(ReadModInstallDirectoryRequest, field("host_id", &ReadModInstallDirectoryRequest::HostID),
               field("instance_id", &ReadModInstallDirectoryRequest::InstanceID),
               field("package_ref", &ReadModInstallDirectoryRequest::PackageRef));
Result<Bytes> MarshalReadModInstallDirectoryRequest(std::string_view hostID, std::string_view instanceID,
                                                    std::string_view packageRef);
Result<ReadModInstallDirectoryRequest> UnmarshalReadModInstallDirectoryRequest(ByteView payload);

struct ModInstallDirectory {
  std::string HostID;
  std::string InstanceID;
  std::string PackageRef;
  std::string DirectoryPath;
  nativedirectory::Identity Identity;  // never all zero
  std::int64_t ObservedAtUnixMS = 0;
  std::int64_t ExpiresAtUnixMS = 0;
};
QB_JSON_FIELDS(ModInstallDirectory, field("host_id", &ModInstallDirectory::HostID),
               field("instance_id", &ModInstallDirectory::InstanceID),
               field("package_ref", &ModInstallDirectory::PackageRef),
               field("directory_path", &ModInstallDirectory::DirectoryPath),
               field("identity", &ModInstallDirectory::Identity),
               field("observed_at_unix_ms", &ModInstallDirectory::ObservedAtUnixMS),
               field("expires_at_unix_ms", &ModInstallDirectory::ExpiresAtUnixMS));
Result<Bytes> MarshalModInstallDirectory(const ModInstallDirectory& directory);

// ---- instance storage (operation 35)

// The actions a request may name.
bool validInstanceStorageAction(std::string_view action);

struct InstanceStorageRequest {
  std::string HostID;
  std::string InstanceID;
  std::string GameID;
  json::RawJSON CreateBody;  // any JSON value, kept as its text; only for "REQUEST"
  std::string CreateOperation;  // only for "REQUEST"
  std::string Parent;           // only for "SELECT" and "CHECK_DRAFT"
  std::string Action;
  std::uint64_t HostKeyVersion = 0;
};
QB_JSON_FIELDS(InstanceStorageRequest, field("host_id", &InstanceStorageRequest::HostID),
               field("instance_id", &InstanceStorageRequest::InstanceID),
               field("game_id", &InstanceStorageRequest::GameID, omitempty),
               field("create_body", &InstanceStorageRequest::CreateBody, omitempty),
               field("create_operation", &InstanceStorageRequest::CreateOperation, omitempty),
               field("parent", &InstanceStorageRequest::Parent), field("action", &InstanceStorageRequest::Action),
               field("host_key_version", &InstanceStorageRequest::HostKeyVersion));
Result<InstanceStorageRequest> UnmarshalInstanceStorageRequest(ByteView payload);

struct InstanceStorageDescription {
  std::string DefaultParent;
};
QB_JSON_FIELDS(InstanceStorageDescription, field("default_parent", &InstanceStorageDescription::DefaultParent));

// The answer to an instance storage request, encoded by its handler with
// marshalStoragePayload. Times are RFC 3339 texts in UTC; the proof is
// standard base64, null when there is none.
struct InstanceStorageResponse {
  std::optional<InstanceStorageDescription> Draft;
  gamehost::instancestorage::Reference Reference;
  std::string DisplayPath;
  std::string VolumeLabel;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  Time ObservedAt;
  Time ExpiresAt;
  json::RawJSON PendingBody;
  std::string PendingOperation;
  json::Bytes Proof;
};
QB_JSON_FIELDS(InstanceStorageResponse, field("draft", &InstanceStorageResponse::Draft, omitempty),
               field("reference", &InstanceStorageResponse::Reference),
               field("display_path", &InstanceStorageResponse::DisplayPath),
               field("volume_label", &InstanceStorageResponse::VolumeLabel),
               field("total_bytes", &InstanceStorageResponse::TotalBytes),
               field("available_bytes", &InstanceStorageResponse::AvailableBytes),
               field("observed_at", &InstanceStorageResponse::ObservedAt),
               field("expires_at", &InstanceStorageResponse::ExpiresAt),
               field("pending_body", &InstanceStorageResponse::PendingBody, omitempty),
               field("pending_operation", &InstanceStorageResponse::PendingOperation, omitempty),
               field("proof", &InstanceStorageResponse::Proof, nullempty));

}  // namespace qb::desktop::ipc
