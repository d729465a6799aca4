// Payloads of the local game host operations: binding, reset and the state
// of the local host, the backup repository, the storage root, managed data
// export and transfer endpoint signing, with two records other messages nest
// (the managed data summary and the manual measurement gate).
//
// Request decoders are either tolerant (at most 1 MiB, unlisted fields
// skipped, a later field replacing an earlier one) or strict (the storage
// field reader of message_fields.h); every failure of either is
// ErrMalformedEnvelope itself, without detail. Encoders make no checks unless
// a comment says so and cannot fail. Stateless; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t maximumTolerantPayloadBytes = 1'048'576;
inline constexpr std::size_t maximumGameHostCredentialBundleBytes = 65'536;
inline constexpr std::size_t maximumNativeDirectoryBytes = 4096;
inline constexpr std::size_t maximumRepositoryDisplayPathBytes = 640;
inline constexpr std::size_t maximumSignTransferEndpointRequestBytes = 1024;

// The repository states an authorization may carry.
inline constexpr std::string_view RepositoryStateAuthorized = "AUTHORIZED";
inline constexpr std::string_view RepositoryStateUnavailable = "UNAVAILABLE";
inline constexpr std::string_view RepositoryStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view RepositoryStateReauthorizationRequired = "REAUTHORIZATION_REQUIRED";

// A selection handle: exactly 64 lower-case hexadecimal digits.
bool isSelectionHandle(std::string_view handle);

// ---- nested records

struct ManagedDataSummary {
  std::uint32_t ConfigCount = 0;
  std::uint32_t LiveSaveCount = 0;
  std::uint32_t BackupCount = 0;
  std::uint32_t RetainedCount = 0;
  std::uint64_t TotalBytes = 0;
  std::uint32_t BlockingItemCount = 0;
  std::uint64_t InventoryRevision = 0;

  friend bool operator==(const ManagedDataSummary&, const ManagedDataSummary&) = default;
};
// All seven fields, always.
Bytes marshalManagedDataSummary(const ManagedDataSummary& summary);

struct ManualMeasurementGate {
  std::uint32_t IntervalMilliseconds = 0;
  std::uint32_t RetryAfterMilliseconds = 0;
  bool InProgress = false;
  std::string ActiveJobID;
  std::uint64_t StateRevision = 0;
};
Bytes marshalManualMeasurementGate(const ManualMeasurementGate& gate);

// ---- local game host state, bind, reset, foreign binding (operations 18, 19, 34, 37, 38)

struct LocalGameHostState {
  std::string InstallationID;
  std::string OwnerAccountID;
  std::string ProfileID;
  std::string HostID;
  std::string BindingState;
  std::string RepositoryState;
  std::optional<ipc::ManagedDataSummary> ManagedDataSummary;
  std::vector<std::string> NodeCapabilities;  // empty entries are not written
  std::uint64_t ResourceVersion = 0;
  Bytes NodeEd25519PublicKey;
  Bytes HostEd25519PublicKey;
  Bytes HostX25519PublicKey;
  Bytes CSR;
  std::string OS;
  std::string Architecture;
  std::string NodeVersion;
  std::string BlockedReason;
};

// Operation 18's request carries nothing; any well-formed payload of at most
// 1 MiB passes.
Error UnmarshalGetLocalGameHostStateRequest(ByteView payload);
Bytes MarshalLocalGameHostState(const LocalGameHostState& state);

struct BindLocalGameHostRequest {
  std::string AccountID;  // canonical UUID text, as are the next two
  std::string ProfileID;
  std::string HostID;
  std::string CredentialBundle;  // a JSON object of at most 65536 bytes
  Bytes HostKeyFingerprint;      // 32 bytes
  std::uint64_t ExpectedUnboundRevision = 0;  // 0 when absent
};
Result<BindLocalGameHostRequest> UnmarshalBindLocalGameHostRequest(ByteView payload);

struct ResetLocalGameHostRequest {
  std::string AccountID;
  std::string ProfileID;
  std::string HostID;
  std::uint64_t ExpectedBoundRevision = 0;
};
Result<ResetLocalGameHostRequest> UnmarshalResetLocalGameHostRequest(ByteView payload);

struct ForeignBindingSummary {
  std::string HostID;
  std::string DisplayName;
  std::string OwnerEmailMask;
};
Error UnmarshalGetForeignBindingSummaryRequest(ByteView payload);
Bytes MarshalForeignBindingSummary(const ForeignBindingSummary& summary);

// The ForceLocalReset flag; an empty request means false.
Result<bool> UnmarshalUnbindForeignLocalGameHostRequest(ByteView payload);

// ---- backup repository (operations 22, 23, 24)

struct AuthorizeBackupRepositoryRequest {
  std::string SelectionHandle;
  std::string OwnerAccountID;
  std::string HostID;
  std::string NativeDirectory;  // 1 to 4096 bytes
};
Result<AuthorizeBackupRepositoryRequest> UnmarshalAuthorizeBackupRepositoryRequest(ByteView payload);

// The host ID of a read request (operations 23 and 29).
Result<std::string> UnmarshalGetBackupRepositoryRequest(ByteView payload);

struct RevokeBackupRepositoryRequest {
  std::string HostID;
  std::uint64_t ExpectedRevision = 0;  // 1 to 2^63 - 1
  bool Confirmed = false;
};
Result<RevokeBackupRepositoryRequest> UnmarshalRevokeBackupRepositoryRequest(ByteView payload);

struct RepositoryAuthorization {
  std::string RepositoryID;
  std::string DisplayPath;
  std::string State;
  std::uint64_t Revision = 0;

  friend bool operator==(const RepositoryAuthorization&, const RepositoryAuthorization&) = default;
};
Bytes MarshalRepositoryAuthorization(const RepositoryAuthorization& authorization);
// Reads back an authorization the service encoded, with the checks a stored
// one must pass.
Result<RepositoryAuthorization> UnmarshalRepositoryAuthorization(ByteView payload);

// ---- storage root (operations 29, 30)

struct GameHostStorageRootState {
  std::string DisplayPathSummary;
  std::string State;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::uint64_t Revision = 0;
  std::string JobID;
  std::string JobState;
  std::string Stage;
  bool Irreversible = false;
  std::string ErrorCode;
};
Bytes MarshalGameHostStorageRootState(const GameHostStorageRootState& state);

// Either a change (CancelJobID empty) or the cancel of a running change job.
struct ChangeGameHostStorageRootRequest {
  std::string SelectionHandle;
  std::string HostID;
  std::uint64_t ExpectedRootRevision = 0;
  bool Confirmed = false;
  std::string NativeDirectory;
  std::string CancelJobID;
};
Result<ChangeGameHostStorageRootRequest> UnmarshalChangeGameHostStorageRootRequest(ByteView payload);

// ---- managed data export (operation 32)

struct ExportManagedDataItemRequest {
  std::string ItemID;
  std::uint64_t ExpectedItemRevision = 0;
  std::string SelectionHandle;  // 64 hexadecimal digits, either case
  std::string HostID;
  std::string JobID;
  std::string DeviceID;
  std::string NativeDirectory;  // an absolute path
  std::string NativeFileName;
};
Result<ExportManagedDataItemRequest> UnmarshalExportManagedDataItemRequest(ByteView payload);

struct ManagedDataExportResult {
  std::string State;
  std::uint64_t SizeBytes = 0;
  std::string SHA256;
  std::string ErrorCode;
};
Bytes MarshalManagedDataExportResult(const ManagedDataExportResult& result);

// ---- transfer endpoint signing (operation 26)

struct SignTransferEndpointRequest {
  std::string SessionID;   // field 1
  std::string SourceKind;  // field 7; empty counts as "BACKUP"
  std::string SourceID;    // field 2
  std::string NodeID;      // field 3
  std::int64_t ExpiresAtUnixMS = 0;  // field 4
  Bytes EndpointPublicKey;           // field 5, 32 bytes
  Bytes TranscriptSHA256;            // field 6, 32 bytes
};
// Also refuses a request whose transfer endpoint binding cannot be built, so
// the signer's own build of the binding does not fail later.
Result<SignTransferEndpointRequest> UnmarshalSignTransferEndpointRequest(ByteView payload);

struct SignTransferEndpointResponse {
  std::string DeviceID;
  Bytes Signature;
  Bytes KeyFingerprint;
};
Bytes MarshalSignTransferEndpointResponse(const SignTransferEndpointResponse& response);

}  // namespace qb::desktop::ipc
