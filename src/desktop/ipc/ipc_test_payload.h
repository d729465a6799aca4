// Test-only: a payload built field by field, without the encoders'
// written-when rules, for the codec tests' unusual and hostile inputs, and
// the request envelope the service's handler tests send.
//
//   Bytes b = ipctest::RawPayload{}.text(1, "ALL").varint(2, 5).fixed64(3, 1).b;
//   handler.Handle(ctx, caller, ipctest::request(OperationCancelJob, b));
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/encoding/bytes.h"
#include "base/wire/wire.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc::ipctest {

struct RawPayload {
  encoding::Bytes b;
  RawPayload& text(std::uint32_t n, std::string_view v) {
    wire::AppendStringField(b, n, v);
    return *this;
  }
  // len bytes of fill as a length-delimited field.
  RawPayload& bytes(std::uint32_t n, std::size_t len, std::uint8_t fill = 7) {
    wire::AppendBytesField(b, n, encoding::Bytes(len, fill));
    return *this;
  }
  RawPayload& varint(std::uint32_t n, std::uint64_t v) {
    wire::AppendVarintField(b, n, v);
    return *this;
  }
  RawPayload& fixed32(std::uint32_t n, std::uint32_t v) {
    wire::AppendFixed32Field(b, n, v);
    return *this;
  }
  RawPayload& fixed64(std::uint32_t n, std::uint64_t v) {
    wire::AppendFixed64Field(b, n, v);
    return *this;
  }
  // A group holding field 1 = 1.
  RawPayload& group(std::uint32_t n) {
    wire::AppendGroupStart(b, n);
    wire::AppendVarintField(b, 1, 1);
    wire::AppendGroupEnd(b, n);
    return *this;
  }
  // Bytes as they are, well formed or not.
  RawPayload& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  // The last byte cut off.
  RawPayload& cut() {
    b.pop_back();
    return *this;
  }
};

// A request of op at protocol 1.20 with fixed correlation and client
// operation identifiers.
inline Envelope request(Operation op, encoding::Bytes payload = {}) {
  Envelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = ProtocolMinor;
  e.Operation = op;
  e.CorrelationID = encoding::Bytes(16, 0xab);
  e.ClientOperationID = encoding::Bytes(16, 0x01);
  e.Payload = std::move(payload);
  return e;
}

}  // namespace qb::desktop::ipc::ipctest
