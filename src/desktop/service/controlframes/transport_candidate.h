// The endpoint candidates of the network data plane as the control channel
// hands them on: an IP address and port, and how the address was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qb::desktop::service
