// What a writer of the network event log offers the data plane: one event
// with its fields, handed on without waiting, and the opaque references that
// stand for room, device and game host identifiers. The asynchronous file
// writer (writer.h) plays it; a component given none drops its events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"

namespace qb::tunneltransport::netlog {

// "ROOM", "DEVICE" or "GAME_HOST".
using ResourceKind = std::string_view;

// 32 lower-case hexadecimal characters standing for an identifier; only a
// writer makes one, and a field whose rule is "reference" takes nothing
// else (a plain string is refused).
class Reference {
 public:
  Reference() = default;
  const std::string& String() const { return value_; }
  friend bool operator==(const Reference&, const Reference&) = default;

 private:
  friend class EventLog;
  explicit Reference(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A field's value as the caller has it; the catalogue's rule decides which
// types pass (no float or text passes as an integer).
using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Reference>;
using Fields = std::map<std::string, FieldValue>;

inline const Error ErrReferenceInvalid = Error::New("NETWORK_LOG_REFERENCE_INVALID");

class EventLog {
 public:
  virtual ~EventLog() = default;
  // True when the event was queued; the catalogue decides which fields pass.
  virtual bool Log(std::string_view event, const Fields& fields) = 0;
  // The reference of an identifier of the kind; ErrReferenceInvalid for an
  // identifier that is no UUID or a kind other than the three.
  virtual Result<Reference> MakeReference(ResourceKind kind, std::string_view id) const = 0;
  // Events lost so far (refused, dropped or failed to write).
  virtual std::uint64_t DroppedEvents() const = 0;

 protected:
  static Reference reference(std::string value) { return Reference(std::move(value)); }
};

}  // namespace qb::tunneltransport::netlog
