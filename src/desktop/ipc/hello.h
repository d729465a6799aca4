// The Hello exchange that opens every session: the desktop application's
// HelloRequest (payload field 20) and the service's HelloResponse (field 21),
// and the capability test that switches the Workshop acquisition operations
// on for a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t maximumHelloVersionBytes = 128;
inline constexpr std::size_t maximumHelloChannelBytes = 32;
inline constexpr std::size_t maximumHelloCapabilities = 32;
inline constexpr std::size_t maximumHelloCapabilityBytes = 64;
inline constexpr std::size_t maximumHelloResponseCapabilities = 160;

inline constexpr std::string_view WorkshopAcquisitionCapability = "MOD_WORKSHOP_ACQUISITION_V1";

struct HelloRequest {
  std::string UIVersion;     // 1 to 128 bytes
  std::string BuildChannel;  // 1 to 32 bytes
  std::uint32_t MinimumProtocolMajor = 0;
  std::uint32_t MaximumProtocolMajor = 0;
  std::uint32_t NetworkRevision = 0;
  std::vector<std::string> Capabilities;  // at most 32, each 1 to 64 bytes

  // Whether major lies in [MinimumProtocolMajor, MaximumProtocolMajor].
  bool SupportsProtocol(std::uint32_t major) const {
    return major >= MinimumProtocolMajor && major <= MaximumProtocolMajor;
  }
};

struct HelloResponse {
  std::string ServiceVersion;
  std::uint32_t ProtocolMajor = 0;
  std::uint32_t ProtocolMinor = 0;
  std::uint32_t NetworkRevision = 0;
  Bytes SessionID;  // 16 bytes
  std::vector<std::string> Capabilities;

  friend bool operator==(const HelloResponse&, const HelloResponse&) = default;
};

// Failures wrap ErrMalformedEnvelope: a wire failure is the sentinel itself,
// a rule failure "%w: invalid Hello fields" or "%w: invalid Hello capability".
Result<HelloRequest> UnmarshalHelloRequest(ByteView data);
// The client's side of the request, for the test client (fields written
// when not empty or not 0, capabilities in order).
Bytes MarshalHelloRequest(const HelloRequest& request);

// Every failure is ErrMalformedEnvelope itself.
Result<HelloResponse> UnmarshalHelloResponse(ByteView data);
Bytes MarshalHelloResponse(const HelloResponse& response);

// Nothing when minor is at least WorkshopProtocolMinor, there are at most 256
// capabilities and exactly one is "MOD_WORKSHOP_ACQUISITION_V1";
// ErrIncompatibleProtocol for a low minor or too many entries,
// ErrUnsupportedOperation for the capability missing or listed twice.
Error RequireWorkshopAcquisition(std::uint32_t minor, const std::vector<std::string>& capabilities);

}  // namespace qb::desktop::ipc
