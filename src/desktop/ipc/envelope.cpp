/*
 * Encodes and decodes the desktop IPC Envelope, checking both directions against one constant
 * table of operations. Encoding validates first, then hands the fields in one fixed order to a
 * sink twice, once to add up the size and once to write, so the output buffer is sized a single
 * time. Decoding takes fields in whatever order they arrive, into an emptied Envelope, and
 * validates at the end, because the rules compare fields with each other. A failure in either
 * direction leaves the caller's output empty. The error codec and the append helpers are also
 * declared for the package's other codecs.
 */
#include "desktop/ipc/envelope.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/crypto/secret.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"

namespace qb::desktop::ipc {

namespace {

using P = OperationProtocol;
constexpr std::uint32_t kJob = JobResponsePayloadField;
// As a RequestField, 0 makes KnownOperation false and turns off the payload match in
// ValidateEnvelope. As a ResponseField it is a rule of its own: a successful response must then
// carry no payload.
constexpr std::uint32_t kNone = 0;

// Fields left out of a row take the struct's defaults: not a mutation, minor 0, not Workshop.
// Response fields may be shared (44 by both support mode operations, 52 by two backup ones), so a
// response's field alone does not name its operation. A new row's fields must be accepted by
// validPayloadField and decodedPayloadField, or its payloads are refused or skipped.
constexpr OperationProtocol kProtocols[] = {
    P{.Operation = OperationHello, .RequestField = 20, .ResponseField = 21},
    P{.Operation = OperationGetHealth, .RequestField = 22, .ResponseField = 23},
    P{.Operation = OperationEnsureDeviceIdentity, .RequestField = 24, .ResponseField = 25, .Mutation = true},
    P{.Operation = OperationListDeviceProfiles, .RequestField = 26, .ResponseField = 27},
    P{.Operation = OperationRemoveDeviceIdentity, .RequestField = 28, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationGetNetworkState, .RequestField = 29, .ResponseField = 30},
    P{.Operation = OperationActivateRoom, .RequestField = 31, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationDisconnectRoom, .RequestField = 32, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationMeasurePeers, .RequestField = 33, .ResponseField = kJob},
    P{.Operation = OperationRunDiagnostics, .RequestField = 34, .ResponseField = kJob},
    P{.Operation = OperationCancelJob, .RequestField = 35, .ResponseField = kJob},
    P{.Operation = OperationPrepareUpgrade, .RequestField = 36, .ResponseField = 41, .Mutation = true},
    P{.Operation = OperationRepairOwnedNetworkResources, .RequestField = 37, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationBuildServiceDiagnosticPart, .RequestField = 38, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationServiceEvent, .RequestField = kNone, .ResponseField = kJob},  // events only
    P{.Operation = OperationSetSupportMode, .RequestField = 42, .ResponseField = 44, .Mutation = true},
    P{.Operation = OperationGetSupportMode, .RequestField = 43, .ResponseField = 44},
    P{.Operation = OperationGetLocalGameHostState, .RequestField = 45, .ResponseField = 46},
    P{.Operation = OperationBindLocalGameHost, .RequestField = 47, .ResponseField = kNone, .Mutation = true},
    P{.Operation = OperationPreflightGameHostImpact, .RequestField = 48, .ResponseField = 49},
    P{.Operation = OperationDrainGameHostInstances, .RequestField = 50, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationAuthorizeBackupRepository,
      .RequestField = 51,
      .ResponseField = 52,
      .Mutation = true,
      .MinimumMinor = 9},
    P{.Operation = OperationGetBackupRepository, .RequestField = 53, .ResponseField = 52},
    P{.Operation = OperationRevokeBackupRepository, .RequestField = 54, .ResponseField = kJob, .Mutation = true},
    P{.Operation = OperationSignTransferEndpoint, .RequestField = 56, .ResponseField = 57},
    P{.Operation = OperationListGameHostStorageRoot, .RequestField = 60, .ResponseField = 61, .MinimumMinor = 10},
    P{.Operation = OperationChangeGameHostStorageRoot,
      .RequestField = 62,
      .ResponseField = kJob,
      .Mutation = true,
      .MinimumMinor = 10},
    P{.Operation = OperationExportManagedDataItem,
      .RequestField = 65,
      .ResponseField = 67,
      .Mutation = true,
      .MinimumMinor = 11},
    P{.Operation = OperationResetLocalGameHost, .RequestField = 68, .ResponseField = kNone, .Mutation = true},
    P{.Operation = OperationInstanceStorage, .RequestField = 69, .ResponseField = 70, .MinimumMinor = 13},
    P{.Operation = OperationReadInstanceConsole, .RequestField = 71, .ResponseField = 72},
    P{.Operation = OperationGetForeignBindingSummary, .RequestField = 73, .ResponseField = 74},
    P{.Operation = OperationUnbindForeignLocalGameHost, .RequestField = 75, .ResponseField = kNone, .Mutation = true},
    P{.Operation = OperationReadInstanceInstallDirectory, .RequestField = 76, .ResponseField = 77, .MinimumMinor = 16},
    // The Workshop steps' fields run in pairs from 78.
    P{.Operation = OperationClaimWorkshopAcquisition,
      .RequestField = 78,
      .ResponseField = 79,
      .Mutation = true,
      .MinimumMinor = WorkshopProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationReportWorkshopAcquisition,
      .RequestField = 80,
      .ResponseField = 81,
      .Mutation = true,
      .MinimumMinor = WorkshopProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationCompleteWorkshopAcquisition,
      .RequestField = 82,
      .ResponseField = 83,
      .Mutation = true,
      .MinimumMinor = WorkshopProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationRevokeWorkshopAcquisition,
      .RequestField = 84,
      .ResponseField = 85,
      .Mutation = true,
      .MinimumMinor = WorkshopProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationPrepareWorkshopAcquisition,
      .RequestField = 86,
      .ResponseField = 87,
      .Mutation = true,
      .MinimumMinor = WorkshopNativeProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationFinishWorkshopAcquisition,
      .RequestField = 88,
      .ResponseField = 89,
      .Mutation = true,
      .MinimumMinor = WorkshopNativeProtocolMinor,
      .Workshop = true},
    P{.Operation = OperationReadModInstallDirectory,
      .RequestField = 90,
      .ResponseField = 91,
      .MinimumMinor = ModDirectoryProtocolMinor},
};

// The rows by number, so that every envelope finds its row at once.
constexpr std::array<const OperationProtocol*, OperationSlots> kProtocolIndex = [] {
  // Slots start as null, so numbers without a row, such as 0, 25 or 33, stay null.
  std::array<const OperationProtocol*, OperationSlots> slots{};
  // This runs during compilation: a row numbered 64 or more would index past the array and fail
  // the build. Two rows with the same number would still build, and the later one would win.
  for (const OperationProtocol& row : kProtocols) slots[row.Operation] = &row;
  return slots;
}();

// The row of op, or the one of a number that is no operation: no request
// field, the job response as its response field.
const OperationProtocol& protocolOrNone(Operation op) {
  // Static because a reference to it is returned and must outlive the call.
  static constexpr OperationProtocol none{};
  const OperationProtocol* row = ProtocolOf(op);
  return row != nullptr ? *row : none;
}

// Wrapping with %w lets callers still match ErrMalformedEnvelope while the text names the broken
// rule.
Error malformed(std::string_view rule) {
  return Errorf("%w: %s", ErrMalformedEnvelope, rule);
}

// Keeps the low 32 bits instead of failing: 4294967297 is read as 1.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

std::span<const OperationProtocol> OperationProtocols() { return kProtocols; }

const OperationProtocol* ProtocolOf(Operation op) {
  // The number may come straight from the wire, so the bound is checked before indexing; a number
  // of 64 or more and an empty slot both give null.
  return op < kProtocolIndex.size() ? kProtocolIndex[op] : nullptr;
}

std::uint32_t requestPayloadField(Operation op) { return protocolOrNone(op).RequestField; }
// A result of 0 does not mean an unknown operation: operation 19 gives 0, while a number without a
// row gives 39.
std::uint32_t responsePayloadField(Operation op) { return protocolOrNone(op).ResponseField; }
bool IsMutation(Operation op) { return protocolOrNone(op).Mutation; }
// False for OperationServiceEvent although it has a row, since its request field is 0.
bool KnownOperation(Operation op) { return requestPayloadField(op) != 0; }

bool validPayloadField(std::uint32_t field) {
  return field == 0 || (field >= minimumPayloadField && field <= maximumPayloadField);
}

// Narrower than validPayloadField: 0 and the five numbers below are refused, and decodeEnvelope
// then skips such a field instead of storing it. An operation that is given one of those numbers
// needs it removed from this list.
bool decodedPayloadField(std::uint32_t field) {
  if (field < minimumPayloadField || field > maximumPayloadField) return false;
  return !(field == 58 || field == 59 || field == 63 || field == 64 || field == 66);
}

// ---- encoding helpers

void appendVarint(Bytes& out, std::uint32_t field, std::uint64_t value) {
  wire::AppendVarintField(out, field, value);
}

void appendBytes(Bytes& out, std::uint32_t field, ByteView value) {
  if (value.empty()) return;
  wire::AppendBytesField(out, field, value);
}

void appendBytes(Bytes& out, std::uint32_t field, std::string_view value) {
  appendBytes(out, field, encoding::AsBytes(value));
}

void appendMessage(Bytes& out, std::uint32_t field, ByteView value) {
  wire::AppendBytesField(out, field, value);
}

// ---- Error

Error validateError(const std::optional<IPCError>& error) {
  // Presence is tested first, so the dereferences after it never touch an empty optional. The
  // limits are inclusive: a code of 64 bytes passes and one of 65 fails.
  if (!error || error->Category < ErrorValidation || error->Category > ErrorIncompatible ||
      error->Code.empty() || error->Code.size() > MaximumErrorCodeBytes ||
      error->MessageKey.empty() || error->Details.size() > MaximumErrorDetails) {
    return malformed("invalid error");
  }
  return {};
}

Bytes marshalError(const IPCError& error) {
  Bytes out;
  // Written even when 0; the strings below are left out when empty.
  appendVarint(out, 1, error.Category);
  appendBytes(out, 2, error.Code);
  appendBytes(out, 3, error.MessageKey);
  if (error.Retryable) appendVarint(out, 4, 1);
  // Presence is tested, not the value, so a delay of 0 is written and comes back as 0 rather than
  // as absent.
  if (error.RetryAfterMilliseconds) appendVarint(out, 5, *error.RetryAfterMilliseconds);
  // The map iterates in key order, so equal errors encode to equal bytes.
  for (const auto& [key, value] : error.Details) {
    if (key.empty() && value.empty()) continue;
    Bytes entry;
    appendBytes(entry, 1, key);
    appendBytes(entry, 2, value);
    appendMessage(out, 6, entry);
  }
  return out;
}

Result<ErrorDetail> unmarshalDetail(ByteView data) {
  ErrorDetail detail;
  QB_CHECK(eachField(data, [&](const wire::Field& f) -> Error {
    // Holds for every field of the entry, also for unknown numbers: one that is not
    // length-delimited fails the whole detail.
    if (f.type != wire::WireType::Bytes) return ErrMalformedEnvelope;
    if (f.number == 1) detail.Key = encoding::ToString(f.bytes);
    if (f.number == 2) detail.Value = encoding::ToString(f.bytes);
    return {};
  }));
  // A key is required, whereas a missing value simply stays empty.
  if (detail.Key.empty()) return Fail(ErrMalformedEnvelope);
  return detail;
}

// Checks structure only: a missing category or code is not noticed here but by validateError,
// which ValidateEnvelope calls for an error response. A known field of the wrong wire type is
// ignored, and a repeated scalar or string takes its last value.
Result<IPCError> unmarshalError(ByteView data) {
  IPCError error;
  QB_CHECK(eachField(data, [&](const wire::Field& f) -> Error {
    const bool varint = f.type == wire::WireType::Varint;
    const bool bytes = f.type == wire::WireType::Bytes;
    switch (f.number) {
      case 1:
        if (varint) error.Category = low32(f.value);
        break;
      case 2:
        if (bytes) error.Code = encoding::ToString(f.bytes);
        break;
      case 3:
        if (bytes) error.MessageKey = encoding::ToString(f.bytes);
        break;
      case 4:
        if (varint) error.Retryable = f.value != 0;
        break;
      case 5:
        if (varint) error.RetryAfterMilliseconds = low32(f.value);
        break;
      case 6:
        if (bytes) {
          auto detail = unmarshalDetail(f.bytes);
          if (!detail) return ErrMalformedEnvelope;
          // A repeated key replaces the earlier value, so the limit of 16 details counts distinct
          // keys.
          error.Details.insert_or_assign(std::move(detail->Key), std::move(detail->Value));
        }
        break;
      default:
        break;
    }
    return {};
  }));
  return error;
}

// ---- Envelope

Error ValidateEnvelope(const Envelope& e) {
  const Operation op = e.Operation;
  const OperationProtocol& protocol = protocolOrNone(op);
  // The version checks come before the header rules, so a peer of another version gets
  // ErrIncompatibleProtocol and not a complaint about its fields. Operation 44 needs minor 19, so
  // at 18 it stops here. For rows that are not Workshop steps the minor is not compared: operation
  // 29 at minor 9 passes this function despite its MinimumMinor of 10.
  if (protocol.Workshop && e.ProtocolMinor < protocol.MinimumMinor) return ErrIncompatibleProtocol;
  if (e.ProtocolMajor != ProtocolMajor) return ErrIncompatibleProtocol;

  // After this test the kind is 1, 2 or 3, so the switch below covers every value that reaches it.
  if (e.Kind == 0 || e.Kind > KindEvent) return malformed("invalid kind");
  if (e.CorrelationID.size() != 16) return malformed("correlation ID must be 16 bytes");

  switch (e.Kind) {
    case KindRequest:
      // The deadline only has to be positive; it is not compared with the clock here.
      if (e.RequestID.size() != 16 || e.DeadlineUnixMilliseconds <= 0) {
        return malformed("request header is incomplete");
      }
      if (protocol.Mutation && e.ClientOperationID.size() != 16) {
        return malformed("mutation requires client operation ID");
      }
      // A number without a request field skips this match, so passing validation does not prove
      // that KnownOperation is true. For Hello the field must be 20.
      if (protocol.RequestField != 0 && e.PayloadField != protocol.RequestField) {
        return malformed("request payload does not match operation");
      }
      break;
    case KindResponse:
      if (e.RequestID.size() != 16 || e.Status == 0 || e.Status > StatusError) {
        return malformed("response header is incomplete");
      }
      if (e.Status == StatusError) {
        QB_CHECK(validateError(e.Error));
        if (e.PayloadField != 0) return malformed("error response contains payload");
      } else {
        if (e.Error) return malformed("successful response contains error");
        // The test is on RequestField because a ResponseField of 0 is itself a rule: operation 19
        // must answer with no payload. StatusAccepted is held to the same field as StatusOK.
        if (protocol.RequestField != 0 && e.PayloadField != protocol.ResponseField) {
          return malformed("response payload does not match operation");
        }
      }
      break;
    case KindEvent:
      // Sequence numbers start at 1, since 0 stands for an absent one and would not be encoded.
      if (op != OperationServiceEvent || e.EventSequence == 0 ||
          e.PayloadField != EventPayloadField) {
        return malformed("event header is incomplete");
      }
      break;
  }
  // Matters where no row fixed the field, as for an unknown operation. Without it a payload field
  // of 5 would be encoded under the number of RequestID.
  if (!validPayloadField(e.PayloadField)) return malformed("invalid payload field");
  return {};
}

namespace {

// The fields an envelope is encoded with, in their order, handed to a sink:
// once to size the encoding and once to write it, so that it is written
// into room made once. error is the encoded Error, when there is one.
template <typename Sink>
void eachEnvelopeField(const Envelope& e, ByteView error, Sink& sink) {
  // These four are written even when 0; the later header fields are left out when empty or 0,
  // which decodes to the same value.
  sink.varint(1, e.ProtocolMajor);
  sink.varint(2, e.ProtocolMinor);
  sink.varint(3, e.Kind);
  sink.varint(4, e.Operation);
  // An empty ID is left out; an Error and a payload are written even when
  // empty, so that the field is named.
  if (!e.RequestID.empty()) sink.bytes(5, e.RequestID);
  if (!e.CorrelationID.empty()) sink.bytes(6, e.CorrelationID);
  if (!e.ClientOperationID.empty()) sink.bytes(7, e.ClientOperationID);
  // The cast keeps the bit pattern, and decodeEnvelope casts it back.
  if (e.DeadlineUnixMilliseconds != 0) sink.varint(8, static_cast<std::uint64_t>(e.DeadlineUnixMilliseconds));
  if (e.EventSequence != 0) sink.varint(9, e.EventSequence);
  if (e.Status != 0) sink.varint(10, e.Status);
  if (e.Error) sink.bytes(11, error);
  // With PayloadField 0, bytes held in Payload are not written at all.
  if (e.PayloadField != 0) sink.bytes(e.PayloadField, e.Payload);
}

// Must count exactly what encodedWriter writes, because the buffer is sized from n. A change to
// one of the two needs the same change in the other.
struct encodedSize {
  std::size_t n = 0;
  void varint(std::uint32_t field, std::uint64_t v) {
    n += wire::SizeVarint(wire::EncodeTag(field, wire::WireType::Varint)) + wire::SizeVarint(v);
  }
  void bytes(std::uint32_t field, ByteView v) {
    // A 16-byte ID in field 5 takes 18 bytes: one for the tag, one for the length and 16 of data.
    // From field 16 on the tag takes two bytes.
    n += wire::SizeVarint(wire::EncodeTag(field, wire::WireType::Bytes)) + wire::SizeVarint(v.size()) + v.size();
  }
};

struct encodedWriter {
  // The next byte to write. The writer keeps no end pointer and relies on encodedSize having made
  // enough room.
  std::uint8_t* p;
  void varint(std::uint32_t field, std::uint64_t v) {
    p = wire::PutVarint(p, wire::EncodeTag(field, wire::WireType::Varint));
    p = wire::PutVarint(p, v);
  }
  void bytes(std::uint32_t field, ByteView v) {
    p = wire::PutVarint(p, wire::EncodeTag(field, wire::WireType::Bytes));
    p = wire::PutVarint(p, v.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
};

}  // namespace

Error MarshalEnvelope(const Envelope& e, Bytes& out) {
  // Emptied before validation, so that a refused envelope leaves nothing of the previous one. For
  // the same reason out must not be one of e's own buffers.
  out.clear();
  QB_CHECK(ValidateEnvelope(e));
  // Encoded once and kept in a local, since both walks below read it through a view.
  const Bytes error = e.Error ? marshalError(*e.Error) : Bytes();
  encodedSize size;
  eachEnvelopeField(e, error, size);
  out.resize(size.n);
  encodedWriter writer{out.data()};
  eachEnvelopeField(e, error, writer);
  return {};
}

Result<Bytes> MarshalEnvelope(const Envelope& e) {
  Bytes out;
  QB_CHECK(MarshalEnvelope(e, out));
  return out;
}

namespace {

// Every field of e emptied, its buffers kept for the next envelope; the
// payload, which may have been secret, wiped.
void clearEnvelope(Envelope& e) {
  // Decoding reuses one envelope, so a member added to Envelope must be reset here too, or its
  // value would carry over into the next request.
  e.ProtocolMajor = 0;
  e.ProtocolMinor = 0;
  e.Kind = 0;
  e.Operation = 0;
  e.RequestID.clear();
  e.CorrelationID.clear();
  e.ClientOperationID.clear();
  e.DeadlineUnixMilliseconds = 0;
  e.EventSequence = 0;
  e.Status = 0;
  e.Error.reset();
  e.PayloadField = 0;
  crypto::Wipe(e.Payload);
}

// The fields of data into e (emptied first). The walk is the reader's own,
// not eachField's, since every request takes it: wire failures are
// ErrMalformedEnvelope, as there.
Error decodeEnvelope(ByteView data, Envelope& e) {
  clearEnvelope(e);
  bool have_payload = false;
  wire::Reader r(data);
  while (!r.Done()) {
    const Result<wire::Tag> tag = r.ReadTag();
    if (!tag) return ErrMalformedEnvelope;
    const bool varint = tag->type == wire::WireType::Varint;
    const bool bytes = tag->type == wire::WireType::Bytes;
    switch (tag->number) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 8:
      case 9:
      case 10: {
        // Stricter than unmarshalError: a header field of the wrong wire type fails the whole
        // envelope. A repeated header field is allowed, and the last value stands.
        if (!varint) return ErrMalformedEnvelope;
        const Result<std::uint64_t> v = r.ReadVarint();
        if (!v) return ErrMalformedEnvelope;
        switch (tag->number) {
          case 1: e.ProtocolMajor = low32(*v); break;
          case 2: e.ProtocolMinor = low32(*v); break;
          case 3: e.Kind = low32(*v); break;
          case 4: e.Operation = low32(*v); break;
          case 8: e.DeadlineUnixMilliseconds = static_cast<std::int64_t>(*v); break;
          case 9: e.EventSequence = *v; break;
          case 10: e.Status = low32(*v); break;
        }
        break;
      }
      case 5:
      case 6:
      case 7: {
        if (!bytes) return ErrMalformedEnvelope;
        const Result<ByteView> v = r.ReadLengthDelimited();
        if (!v) return ErrMalformedEnvelope;
        Bytes& id = tag->number == 5 ? e.RequestID : tag->number == 6 ? e.CorrelationID : e.ClientOperationID;
        // Copies the bytes, so e does not depend on data afterwards. The length is left to
        // ValidateEnvelope.
        id.assign(v->begin(), v->end());
        break;
      }
      case 11: {
        if (!bytes) return ErrMalformedEnvelope;
        const Result<ByteView> v = r.ReadLengthDelimited();
        if (!v) return ErrMalformedEnvelope;
        auto error = unmarshalError(*v);
        if (!error) return error.error();
        e.Error = std::move(*error);
        break;
      }
      default:
        if (decodedPayloadField(tag->number)) {
          // Unlike the header fields, a payload may come only once, even under the same number.
          if (!bytes || have_payload) return ErrMalformedEnvelope;
          const Result<ByteView> v = r.ReadLengthDelimited();
          if (!v) return ErrMalformedEnvelope;
          have_payload = true;
          e.PayloadField = tag->number;
          e.Payload.assign(v->begin(), v->end());
        } else if (r.SkipValue(*tag)) {
          // Anything else is skipped, groups included, once it proves whole.
          return ErrMalformedEnvelope;
        }
        break;
    }
  }
  // Left to the end because fields may come in any order: a payload in field 20 may precede the
  // operation it must match.
  return ValidateEnvelope(e);
}

}  // namespace

Error UnmarshalEnvelope(ByteView data, Envelope& out) {
  if (Error err = decodeEnvelope(data, out)) {
    // Decoding may have failed halfway or only at validation, with fields and payload already
    // filled in.
    clearEnvelope(out);
    return err;
  }
  return {};
}

Result<Envelope> UnmarshalEnvelope(ByteView data) {
  Envelope e;
  QB_CHECK(UnmarshalEnvelope(data, e));
  return e;
}

}  // namespace qb::desktop::ipc
