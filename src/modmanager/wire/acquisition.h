// The events that report a Workshop acquisition (command type 27) step by
// step until the content is sealed into the host's store, fails or is
// revoked; the reasons each stage may carry; and the failure reasons a peer
// without download diagnostics is given instead of the detailed ones.
// Every refusal is ErrInvalidValue or CapabilityUnavailable, without detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::modwire {

inline constexpr std::size_t kMaxAcquisitionEventBytes = 4096;

struct AcquisitionEvent {
  std::uint64_t ObservationVersion = 0;  // of the sealed content; 0 but at SEALED
  modwire::Binding Binding;
  std::uint64_t EventSeq = 0;
  std::string Stage;
  std::string Reason;
  std::string ItemID;
  std::string Manifest;  // empty but at SEALED
  Bytes SealedSHA256;    // 32 bytes at SEALED, else empty
  std::uint64_t FileCount = 0;
  std::uint64_t TotalBytes = 0;

  // The stage and reason rules; needs no features, so events read back from
  // the journal are checked alike.
  Error Validate() const;
  friend bool operator==(const AcquisitionEvent&, const AcquisitionEvent&) = default;
};

// Check progress (the CHECK_RULES_VERIFIED stage): acquisition and minor 34.
Error RequireWorkshopCheckProgress(std::uint32_t minor, const Features& features);

// One of the eighteen reasons a FAILED event may carry.
bool ValidAcquisitionFailureReason(std::string_view reason);

// The reason to report to a peer: a download diagnostic is mapped to its
// base reason unless the peer negotiated diagnostics.
std::string WorkshopFailureForPeer(std::string_view reason, bool diagnostics);

// Shape "bvbbbbbvvv": every field written, so an event has one encoding.
Result<Bytes> EncodeAcquisitionEvent(std::uint32_t minor, const AcquisitionEvent& event, const Features& features);

// The decoded event and its Validate result; an empty event and the error
// when it does not parse.
std::pair<AcquisitionEvent, Error> ParseAcquisitionEvent(ByteView data);

}  // namespace qb::modmanager::modwire
