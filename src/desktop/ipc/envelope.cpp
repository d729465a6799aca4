#include "desktop/ipc/envelope.h"

#include <array>
#include <utility>

#include "base/wire/fields.h"
#include "base/wire/wire.h"

namespace qb::desktop::ipc {

namespace {

struct OperationFields {
  std::uint32_t request = 0;
  std::uint32_t response = JobResponsePayloadField;
  bool mutation = false;
};

// Indexed by operation number; numbers outside the table have no request
// field and the job response as their response field.
constexpr std::array<OperationFields, 47> kOperations = [] {
  std::array<OperationFields, 47> t{};
  auto set = [&](Operation op, std::uint32_t request, std::uint32_t response, bool mutation) {
    t[op] = OperationFields{request, response, mutation};
  };
  set(1, 20, 21, false);
  set(2, 22, 23, false);
  set(3, 24, 25, true);
  set(4, 26, 27, false);
  set(5, 28, 39, true);
  set(6, 29, 30, false);
  set(7, 31, 39, true);
  set(8, 32, 39, true);
  set(9, 33, 39, false);
  set(10, 34, 39, false);
  set(11, 35, 39, false);
  set(12, 36, 41, true);
  set(13, 37, 39, true);
  set(14, 38, 39, true);
  set(15, 0, 39, false);  // events only
  set(16, 42, 44, true);
  set(17, 43, 44, false);
  set(18, 45, 46, false);
  set(19, 47, 0, true);
  set(20, 48, 49, false);
  set(21, 50, 39, true);
  set(22, 51, 52, true);
  set(23, 53, 52, false);
  set(24, 54, 39, true);
  set(26, 56, 57, false);
  set(29, 60, 61, false);
  set(30, 62, 39, true);
  set(32, 65, 67, true);
  set(34, 68, 0, true);
  set(35, 69, 70, false);
  set(36, 71, 72, false);
  set(37, 73, 74, false);
  set(38, 75, 0, true);
  set(39, 76, 77, false);
  for (Operation op = 40; op <= 45; ++op) set(op, 2 * op - 2, 2 * op - 1, true);
  set(46, 90, 91, false);
  return t;
}();

OperationFields fieldsOf(Operation op) {
  if (op < kOperations.size()) return kOperations[op];
  return OperationFields{};
}

Error malformed(std::string_view rule) {
  return Errorf("%w: %s", ErrMalformedEnvelope, rule);
}

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

Bytes copyBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

std::uint32_t requestPayloadField(Operation op) { return fieldsOf(op).request; }
std::uint32_t responsePayloadField(Operation op) { return fieldsOf(op).response; }
bool IsMutation(Operation op) { return fieldsOf(op).mutation; }
bool KnownOperation(Operation op) { return requestPayloadField(op) != 0; }

bool validPayloadField(std::uint32_t field) {
  return field == 0 || (field >= minimumPayloadField && field <= maximumPayloadField);
}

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

Error eachField(ByteView data, const std::function<Error(const wire::Field&)>& fn) {
  wire::FieldIterator it(data);
  while (true) {
    auto next = it.Next();
    if (!next) return ErrMalformedEnvelope;
    if (!*next) return {};
    QB_CHECK(fn(**next));
  }
}

// ---- Error

Error validateError(const std::optional<IPCError>& error) {
  if (!error || error->Category < ErrorValidation || error->Category > ErrorIncompatible ||
      error->Code.empty() || error->Code.size() > MaximumErrorCodeBytes ||
      error->MessageKey.empty() || error->Details.size() > MaximumErrorDetails) {
    return malformed("invalid error");
  }
  return {};
}

Bytes marshalError(const IPCError& error) {
  Bytes out;
  appendVarint(out, 1, error.Category);
  appendBytes(out, 2, error.Code);
  appendBytes(out, 3, error.MessageKey);
  if (error.Retryable) appendVarint(out, 4, 1);
  if (error.RetryAfterMilliseconds) appendVarint(out, 5, *error.RetryAfterMilliseconds);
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
    if (f.type != wire::WireType::Bytes) return ErrMalformedEnvelope;
    if (f.number == 1) detail.Key = encoding::ToString(f.bytes);
    if (f.number == 2) detail.Value = encoding::ToString(f.bytes);
    return {};
  }));
  if (detail.Key.empty()) return Fail(ErrMalformedEnvelope);
  return detail;
}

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
  if ((op == 44 || op == 45) && e.ProtocolMinor < WorkshopNativeProtocolMinor) {
    return ErrIncompatibleProtocol;
  }
  if (op >= 40 && op <= 45 && e.ProtocolMinor < WorkshopProtocolMinor) {
    return ErrIncompatibleProtocol;
  }
  if (e.ProtocolMajor != ProtocolMajor) return ErrIncompatibleProtocol;

  if (e.Kind == 0 || e.Kind > KindEvent) return malformed("invalid kind");
  if (e.CorrelationID.size() != 16) return malformed("correlation ID must be 16 bytes");

  switch (e.Kind) {
    case KindRequest:
      if (e.RequestID.size() != 16 || e.DeadlineUnixMilliseconds <= 0) {
        return malformed("request header is incomplete");
      }
      if (IsMutation(op) && e.ClientOperationID.size() != 16) {
        return malformed("mutation requires client operation ID");
      }
      if (KnownOperation(op) && e.PayloadField != requestPayloadField(op)) {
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
        if (KnownOperation(op) && e.PayloadField != responsePayloadField(op)) {
          return malformed("response payload does not match operation");
        }
      }
      break;
    case KindEvent:
      if (op != OperationServiceEvent || e.EventSequence == 0 ||
          e.PayloadField != EventPayloadField) {
        return malformed("event header is incomplete");
      }
      break;
  }
  if (!validPayloadField(e.PayloadField)) return malformed("invalid payload field");
  return {};
}

Result<Bytes> MarshalEnvelope(const Envelope& e) {
  QB_CHECK(ValidateEnvelope(e));
  Bytes out;
  out.reserve(64 + e.Payload.size());
  appendVarint(out, 1, e.ProtocolMajor);
  appendVarint(out, 2, e.ProtocolMinor);
  appendVarint(out, 3, e.Kind);
  appendVarint(out, 4, e.Operation);
  appendBytes(out, 5, e.RequestID);
  appendBytes(out, 6, e.CorrelationID);
  appendBytes(out, 7, e.ClientOperationID);
  if (e.DeadlineUnixMilliseconds != 0) {
    appendVarint(out, 8, static_cast<std::uint64_t>(e.DeadlineUnixMilliseconds));
  }
  if (e.EventSequence != 0) appendVarint(out, 9, e.EventSequence);
  if (e.Status != 0) appendVarint(out, 10, e.Status);
  if (e.Error) appendMessage(out, 11, marshalError(*e.Error));
  if (e.PayloadField != 0) appendMessage(out, e.PayloadField, e.Payload);
  return out;
}

Result<Envelope> UnmarshalEnvelope(ByteView data) {
  Envelope e;
  bool have_payload = false;
  QB_CHECK(eachField(data, [&](const wire::Field& f) -> Error {
    const bool varint = f.type == wire::WireType::Varint;
    const bool bytes = f.type == wire::WireType::Bytes;
    switch (f.number) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 8:
      case 9:
      case 10:
        if (!varint) return ErrMalformedEnvelope;
        switch (f.number) {
          case 1: e.ProtocolMajor = low32(f.value); break;
          case 2: e.ProtocolMinor = low32(f.value); break;
          case 3: e.Kind = low32(f.value); break;
          case 4: e.Operation = low32(f.value); break;
          case 8: e.DeadlineUnixMilliseconds = static_cast<std::int64_t>(f.value); break;
          case 9: e.EventSequence = f.value; break;
          case 10: e.Status = low32(f.value); break;
        }
        break;
      case 5:
      case 6:
      case 7:
        if (!bytes) return ErrMalformedEnvelope;
        (f.number == 5 ? e.RequestID : f.number == 6 ? e.CorrelationID : e.ClientOperationID) =
            copyBytes(f.bytes);
        break;
      case 11: {
        if (!bytes) return ErrMalformedEnvelope;
        auto error = unmarshalError(f.bytes);
        if (!error) return error.error();
        e.Error = std::move(*error);
        break;
      }
      default:
        if (decodedPayloadField(f.number)) {
          if (!bytes || have_payload) return ErrMalformedEnvelope;
          have_payload = true;
          e.PayloadField = f.number;
          e.Payload = copyBytes(f.bytes);
        }
        // Anything else was skipped by the iterator, groups included.
        break;
    }
    return {};
  }));
  QB_CHECK(ValidateEnvelope(e));
  return e;
}

}  // namespace qb::desktop::ipc
