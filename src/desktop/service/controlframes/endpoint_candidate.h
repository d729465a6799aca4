// The endpoint candidate as the device control frames carry it (field 17):
// an address text and source numbers. Its strict parser, and the
// conversions to and from the data plane's transport candidates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/service/controlframes/transport_candidate.h"

namespace qb::desktop::service {

inline const Error ErrEndpointCandidateTag = Error::New("endpoint candidate has an invalid tag");
inline const Error ErrEndpointCandidateAddress = Error::New("endpoint candidate has an invalid address");
inline const Error ErrEndpointCandidateSource = Error::New("endpoint candidate has an invalid source");
inline const Error ErrEndpointCandidateUnknownField = Error::New("endpoint candidate has an unknown field");
inline const Error ErrEndpointCandidateIncomplete = Error::New("endpoint candidate is incomplete");
inline const Error ErrEndpointCandidateUnmappedSource = Error::New("endpoint candidate has an unmapped source");
inline const Error ErrPeerEndpointCandidateAddress =
    Error::New("peer endpoint update contains an invalid candidate address");
inline const Error ErrPeerEndpointCandidateSource =
    Error::New("peer endpoint update contains an invalid candidate source");

// Bounds of one wire candidate.
inline constexpr std::size_t maximumDesktopControlCandidateAddress = 128;

// Source numbers on the wire: 1 LAN, 2 STUN, 3 PORT_MAPPING, 4 OTHER.
inline constexpr std::uint64_t desktopControlSourceLAN = 1;
inline constexpr std::uint64_t desktopControlSourceSTUN = 2;
inline constexpr std::uint64_t desktopControlSourcePortMapping = 3;
inline constexpr std::uint64_t desktopControlSourceOther = 4;

struct desktopControlEndpointCandidate {
  std::string Address;                 // "ip:port" text, not interpreted on the wire
  std::vector<std::uint64_t> Sources;  // source numbers in order of arrival

  friend bool operator==(const desktopControlEndpointCandidate&, const desktopControlEndpointCandidate&) = default;
};

// The bytes of one nested candidate: field 1 the address (1 to 128 bytes,
// once), field 2 the sources (1 to 4, each at most once, at least one), no
// other field.
Result<desktopControlEndpointCandidate> parseDesktopControlEndpointCandidate(encoding::ByteView data);

// The nested message of one candidate: the address, then each source.
void appendDesktopControlEndpointCandidate(encoding::Bytes& out, const desktopControlEndpointCandidate& candidate);

// Transport candidates (already normalised, so valid and at most 32) to
// wire candidates: the standard address text and the source numbers.
Result<std::vector<desktopControlEndpointCandidate>> desktopControlCandidatesFromSelection(
    const std::vector<Candidate>& candidates);

// Wire candidates from a peer endpoint update to transport candidates; the
// address must be the standard "ipv4:port" or "[ipv6]:port" text.
Result<std::vector<Candidate>> desktopControlCandidatesToTyped(
    const std::vector<desktopControlEndpointCandidate>& candidates);

}  // namespace qb::desktop::service
