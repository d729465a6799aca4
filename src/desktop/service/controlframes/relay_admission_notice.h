// The relay admission notice that a "relay-admission-changed" control event
// carries, and the shape of the decoder that reads and checks it. The
// control frame decoder only compares the notice's room with the event's;
// the admission rules belong to the relay admission side, which supplies the
// decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::desktop::service {

struct relayAdmissionNotice {
  std::string roomID;
  std::string attemptID;
  std::string admissionID;
  std::string state;
  std::string reason;
  std::uint64_t version = 0;
  std::uint64_t policyRevision = 0;
  std::optional<std::uint64_t> epoch;

  friend bool operator==(const relayAdmissionNotice&, const relayAdmissionNotice&) = default;
};

// Decodes the bytes of one nested notice; its error reaches the caller of
// the frame decoder unchanged.
using relayAdmissionNoticeDecoder = std::function<Result<relayAdmissionNotice>(encoding::ByteView)>;

}  // namespace qb::desktop::service
