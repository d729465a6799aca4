// The desktop IPC vocabulary: frames, the Envelope every frame carries, the
// shape of every failure shown to the desktop application (IPCError), the
// operation table with its payload fields, and the encoding helpers every
// message codec of this package shares. Stateless; usable from any thread.
//
//   Bytes frame = QB_TRY(ReadFrame(stream));
//   Envelope request = QB_TRY(UnmarshalEnvelope(frame));   // decoded and checked
//   ...
//   Bytes out = QB_TRY(MarshalEnvelope(response));         // checked, then encoded
//   QB_CHECK(WriteFrame(stream, out));
//
// Every wire or rule failure is, or wraps, ErrMalformedEnvelope (the protocol
// version check gives ErrIncompatibleProtocol). Envelopes are plain values:
// a copy is a deep copy, so stored and handed-out envelopes never share bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/wire/fields.h"
#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc {

// ---- errors of the package

inline const Error ErrMalformedEnvelope = Error::New("malformed IPC envelope");
inline const Error ErrIncompatibleProtocol = Error::New("incompatible IPC protocol");
inline const Error ErrInvalidFrameLength = Error::New("invalid IPC frame length");
inline const Error ErrUnsupportedOperation = Error::New("unsupported IPC operation");
inline const Error ErrEventBackpressure = Error::New("EVENT_BACKPRESSURE");
inline const Error ErrEventQueueClosed = Error::New("IPC event queue is closed");
inline const Error ErrIdempotencyCapacity = Error::New("IPC idempotency capacity exhausted");
inline const Error ErrNativePeerUnavailable = Error::New("native IPC peer process unavailable");

// ---- frames and protocol versions

// A frame is a 4-byte little-endian length (1 to MaximumFrameBytes) followed
// by that many bytes: one encoded Envelope.
inline constexpr std::size_t MaximumFrameBytes = 1'048'576;

// The service's protocol version, written on everything it sends.
inline constexpr std::uint32_t ProtocolMajor = 1;
inline constexpr std::uint32_t ProtocolMinor = 20;
// The minors that brought operations: the Workshop acquisition steps 40 to
// 43 and 44 to 45, and the mod folder read (46).
inline constexpr std::uint32_t WorkshopProtocolMinor = 18;
inline constexpr std::uint32_t WorkshopNativeProtocolMinor = 19;
inline constexpr std::uint32_t ModDirectoryProtocolMinor = 20;

// ---- enumerations (uint32 on the wire; a decoder keeps whatever value came)

using Kind = std::uint32_t;
inline constexpr Kind KindRequest = 1;
inline constexpr Kind KindResponse = 2;
inline constexpr Kind KindEvent = 3;

using Status = std::uint32_t;
inline constexpr Status StatusOK = 1;
inline constexpr Status StatusAccepted = 2;  // a job was accepted; the payload is the job response
inline constexpr Status StatusError = 3;

using ErrorCategory = std::uint32_t;
inline constexpr ErrorCategory ErrorValidation = 1;
inline constexpr ErrorCategory ErrorAuthorization = 2;
inline constexpr ErrorCategory ErrorConflict = 3;
inline constexpr ErrorCategory ErrorNotFound = 4;
inline constexpr ErrorCategory ErrorUnavailable = 5;
inline constexpr ErrorCategory ErrorTimeout = 6;
inline constexpr ErrorCategory ErrorInternal = 7;
inline constexpr ErrorCategory ErrorIncompatible = 8;

using Operation = std::uint32_t;
inline constexpr Operation OperationHello = 1;
inline constexpr Operation OperationGetHealth = 2;
inline constexpr Operation OperationEnsureDeviceIdentity = 3;
inline constexpr Operation OperationListDeviceProfiles = 4;
inline constexpr Operation OperationRemoveDeviceIdentity = 5;
inline constexpr Operation OperationGetNetworkState = 6;
inline constexpr Operation OperationActivateRoom = 7;
inline constexpr Operation OperationDisconnectRoom = 8;
inline constexpr Operation OperationMeasurePeers = 9;
inline constexpr Operation OperationRunDiagnostics = 10;
inline constexpr Operation OperationCancelJob = 11;
inline constexpr Operation OperationPrepareUpgrade = 12;
inline constexpr Operation OperationRepairOwnedNetworkResources = 13;
inline constexpr Operation OperationBuildServiceDiagnosticPart = 14;
inline constexpr Operation OperationServiceEvent = 15;
inline constexpr Operation OperationSetSupportMode = 16;
inline constexpr Operation OperationGetSupportMode = 17;
inline constexpr Operation OperationGetLocalGameHostState = 18;
inline constexpr Operation OperationBindLocalGameHost = 19;
inline constexpr Operation OperationPreflightGameHostImpact = 20;
inline constexpr Operation OperationDrainGameHostInstances = 21;
inline constexpr Operation OperationAuthorizeBackupRepository = 22;
inline constexpr Operation OperationGetBackupRepository = 23;
inline constexpr Operation OperationRevokeBackupRepository = 24;
inline constexpr Operation OperationSignTransferEndpoint = 26;
inline constexpr Operation OperationListGameHostStorageRoot = 29;
inline constexpr Operation OperationChangeGameHostStorageRoot = 30;
inline constexpr Operation OperationExportManagedDataItem = 32;
inline constexpr Operation OperationResetLocalGameHost = 34;
inline constexpr Operation OperationInstanceStorage = 35;
inline constexpr Operation OperationReadInstanceConsole = 36;
inline constexpr Operation OperationGetForeignBindingSummary = 37;
inline constexpr Operation OperationUnbindForeignLocalGameHost = 38;
inline constexpr Operation OperationReadInstanceInstallDirectory = 39;
inline constexpr Operation OperationClaimWorkshopAcquisition = 40;
inline constexpr Operation OperationReportWorkshopAcquisition = 41;
inline constexpr Operation OperationCompleteWorkshopAcquisition = 42;
inline constexpr Operation OperationRevokeWorkshopAcquisition = 43;
inline constexpr Operation OperationPrepareWorkshopAcquisition = 44;
inline constexpr Operation OperationFinishWorkshopAcquisition = 45;
inline constexpr Operation OperationReadModInstallDirectory = 46;

// Payload field numbers lie in 20..91; 39 is the job response, 40 the event.
inline constexpr std::uint32_t minimumPayloadField = 20;
inline constexpr std::uint32_t maximumPayloadField = 91;
inline constexpr std::uint32_t JobResponsePayloadField = 39;
inline constexpr std::uint32_t EventPayloadField = 40;

inline constexpr std::size_t MaximumErrorCodeBytes = 64;
inline constexpr std::size_t MaximumErrorDetails = 16;

// What the protocol says of one operation, in one row: the table below is
// the only place these facts are written, and the envelope rules, the
// session and the service's handler all read it.
struct OperationProtocol {
  ipc::Operation Operation = 0;
  // The request's payload field; 0 for the event operation, which is never
  // requested.
  std::uint32_t RequestField = 0;
  // The field a StatusOK or StatusAccepted response carries: 0 for none.
  std::uint32_t ResponseField = JobResponsePayloadField;
  // Requests carry a 16-byte ClientOperationID and have their responses
  // stored for replay.
  bool Mutation = false;
  // The least request minor the operation is served at.
  std::uint32_t MinimumMinor = 0;
  // A Workshop acquisition step: below MinimumMinor a request breaks the
  // envelope rules (ErrIncompatibleProtocol), and a session serves it only
  // once its Hello agreed the Workshop acquisition capability.
  bool Workshop = false;
};

// Operation numbers lie below this: a table indexed by operation has one
// slot each.
inline constexpr std::size_t OperationSlots = 64;

// Every operation of the protocol, in the order of their numbers.
std::span<const OperationProtocol> OperationProtocols();
// The row of op; null for a number that is no operation.
const OperationProtocol* ProtocolOf(Operation op);

// Readers of the table. The request payload field of an operation; 0 for a
// number that is not a known operation.
std::uint32_t requestPayloadField(Operation op);
// The payload field a StatusOK or StatusAccepted response must carry: 0 for
// 19, 34 and 38 (no payload), 39 for every number without another field.
std::uint32_t responsePayloadField(Operation op);
// Whether requests of op must carry a 16-byte ClientOperationID and have
// their responses stored for replay.
bool IsMutation(Operation op);
// Whether op has a request payload field (1-14, 16-24, 26, 29, 30, 32, 34-46).
bool KnownOperation(Operation op);
// True for 0 (no payload) and 20..91.
bool validPayloadField(std::uint32_t field);
// True for the field numbers a decoder takes as the payload: 20-57, 60-62,
// 65 and 67-91. Others are skipped like any unknown field.
bool decodedPayloadField(std::uint32_t field);

// ---- messages

// Every failure shown to the desktop application (field 11 of an Envelope).
struct IPCError {
  ErrorCategory Category = 0;
  std::string Code;        // stable upper-case code, 1 to 64 bytes
  std::string MessageKey;  // localisation key, not empty
  bool Retryable = false;
  std::optional<std::uint32_t> RetryAfterMilliseconds;
  std::map<std::string, std::string> Details;  // at most 16 entries

  friend bool operator==(const IPCError&, const IPCError&) = default;
};

struct Envelope {
  std::uint32_t ProtocolMajor = 0;
  std::uint32_t ProtocolMinor = 0;
  ipc::Kind Kind = 0;
  ipc::Operation Operation = 0;
  Bytes RequestID;          // 16 bytes chosen by the client
  Bytes CorrelationID;      // 16 bytes tying one user action together
  Bytes ClientOperationID;  // 16 bytes: the idempotency key of a mutation
  std::int64_t DeadlineUnixMilliseconds = 0;
  std::uint64_t EventSequence = 0;
  ipc::Status Status = 0;
  std::optional<IPCError> Error;
  std::uint32_t PayloadField = 0;  // 0: no payload
  Bytes Payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// ---- frames

// One frame's payload. A clean end of stream before the first header byte is
// returned unchanged (ErrEndOfStream); a cut header is
// ErrUnexpectedEndOfStream; a length of 0 or above MaximumFrameBytes is
// ErrInvalidFrameLength with nothing read beyond the header; a failure
// reading the payload is wrapped as "read IPC frame payload: %w".
Result<Bytes> ReadFrame(Reader& reader);

// Writes one frame; a payload of 0 or more than MaximumFrameBytes bytes is
// ErrInvalidFrameLength and nothing is written.
Error WriteFrame(Writer& writer, ByteView payload);

// Appends one frame (header and payload) to out, so that several frames can
// leave in one write; the same length rule as WriteFrame, out unchanged on
// failure.
Error AppendFrame(Bytes& out, ByteView payload);

// Reads frames through a buffer: each read of the stream takes whatever it
// holds, up to the buffer's room, so frames that arrived together are framed
// from memory with one read. Next has ReadFrame's errors, except that a bad
// length may come after more bytes were read. One reader per stream. A
// frame may carry a secret (an enrolment grant): what was handed out is
// wiped once let go, and no copy is left behind when the buffer moves or
// grows.
class FrameReader {
 public:
  explicit FrameReader(Reader& reader);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // The next frame's payload; valid until the next call or Forget.
  Result<ByteView> Next();
  // Wipes the frame Next handed out last (Next does so itself first).
  void Forget();
  // A whole frame is already buffered: Next will not read the stream.
  bool FrameBuffered() const;

 private:
  std::size_t buffered() const { return end_ - start_; }
  Reader& reader_;
  Bytes buffer_;
  std::size_t handed_ = 0;  // the start of the frame handed out last, not yet wiped
  std::size_t start_ = 0;   // the first byte not yet handed out
  std::size_t end_ = 0;     // the end of what was read
};

// ---- envelopes

// Checks the envelope, then encodes it. A rule failure returns that error.
Result<Bytes> MarshalEnvelope(const Envelope& envelope);
// The same into out, which is emptied first (unwiped: wipe a secret one
// before) and keeps its room, so that a session encodes every answer into
// one buffer; out is left empty on failure.
Error MarshalEnvelope(const Envelope& envelope, Bytes& out);
// Decodes and checks an envelope; never returns a partly filled one.
Result<Envelope> UnmarshalEnvelope(ByteView data);
// The same into out, whose buffers are reused (a session's reader decodes
// every request into one envelope); on failure out is left empty, its
// payload wiped.
Error UnmarshalEnvelope(ByteView data, Envelope& out);
// The first envelope rule that env breaks, or the empty error.
Error ValidateEnvelope(const Envelope& envelope);

Bytes marshalError(const IPCError& error);
Result<IPCError> unmarshalError(ByteView data);
struct ErrorDetail {
  std::string Key;
  std::string Value;
};
Result<ErrorDetail> unmarshalDetail(ByteView data);
// The rules of an error response's Error: present, category 1-8, code 1-64
// bytes, message key not empty, at most 16 details.
Error validateError(const std::optional<IPCError>& error);

// ---- encoding helpers shared by every codec of the package

// Tag (varint) and value, always, also for 0.
void appendVarint(Bytes& out, std::uint32_t field, std::uint64_t value);
// Tag (length-delimited), length and bytes; an empty value is left out.
void appendBytes(Bytes& out, std::uint32_t field, ByteView value);
void appendBytes(Bytes& out, std::uint32_t field, std::string_view value);
// Like appendBytes, but written even when empty, so the field is named.
void appendMessage(Bytes& out, std::uint32_t field, ByteView value);

// ---- decoding helper shared by the codecs that read fields themselves

// Hands each field of data to fn (an Error(const wire::Field&)) in order. A
// wire failure is ErrMalformedEnvelope; an error fn returns stops the walk
// and comes back unchanged. A template, so that fn is called directly: it
// runs for every field of every envelope.
template <typename Fn>
Error eachField(ByteView data, Fn&& fn) {
  wire::FieldIterator it(data);
  while (true) {
    auto next = it.Next();
    if (!next) return ErrMalformedEnvelope;
    if (!*next) return {};
    QB_CHECK(fn(**next));
  }
}

}  // namespace qb::desktop::ipc
