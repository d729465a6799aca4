// The endpoint candidates of the network data plane as the control channel
// hands them on: an IP address and port, and how the address was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::desktop::service {

// How a candidate address was learnt; one of the four texts below.
using CandidateSource = std::string;

inline constexpr std::string_view CandidateSourcePortMapping = "PORT_MAPPING";
inline constexpr std::string_view CandidateSourceSTUN = "STUN";
inline constexpr std::string_view CandidateSourceLAN = "LAN";
inline constexpr std::string_view CandidateSourceOther = "OTHER";

struct Candidate {
  netip::AddrPort Address;
  std::vector<CandidateSource> Sources;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

inline const Error ErrCandidateInvalid = Error::New("invalid typed endpoint candidate");
inline constexpr std::size_t maximumTypedCandidates = 32;

// Candidates as the networking engine takes them, and how many were cut off
// beyond the limit or rejected.
struct NormalizedCandidates {
  std::vector<Candidate> Candidates;
  std::size_t Truncated = 0;
  std::size_t Rejected = 0;
};

// ErrCandidateInvalid for more than 32 candidates or one with no address,
// port 0, no sources, an unknown source, or an unspecified, loopback,
// multicast or link-local address. IPv4-mapped addresses become IPv4; equal
// address and port merge with the union of their sources; the result is
// ordered by first source (port mapping, STUN, LAN on a global non-private
// IPv6 address, other LAN, the rest), then by address text, at most 32.
Result<NormalizedCandidates> NormalizeTypedCandidates(const std::vector<Candidate>& candidates);

// One endpoint as the networking engine reported it, with the source its
// type stands for.
struct ReportedEndpoint {
  netip::AddrPort Address;
  std::string_view Source;  // one of the four; any other counts as OTHER
};

// The engine's endpoints as candidates: an invalid address or port 0 is
// counted in Rejected (routability is not checked here); the rest merge,
// order and truncate as NormalizeTypedCandidates does.
NormalizedCandidates SelectCandidates(const std::vector<ReportedEndpoint>& reported);

}  // namespace qb::desktop::service
