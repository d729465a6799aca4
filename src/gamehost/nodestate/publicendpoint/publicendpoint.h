// Where an instance's ports were observed from the internet: the observation
// record, the test for a public IPv4 address, the canonical bytes the host
// key signs and the payload of the public endpoint observation frame
// (kind 13).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/time/time.h"

namespace qb::gamehost::publicendpoint {

inline const Error ErrInvalidObservation = Error::New("invalid public observation");
inline const Error ErrInvalidPort = Error::New("invalid public port");
inline const Error ErrSignatureMissing = Error::New("public observation signature missing");
inline const Error ErrListenLeaseMissing = Error::New("public observation listen lease missing");

inline constexpr std::string_view canonicalSchema = "quillbrook/gamehosting/public-endpoint-observation/v1";

struct Port {
  std::string PurposeKey;  // 1 to 128 bytes
  std::string Protocol;    // "TCP" or "UDP"
  std::uint16_t Port = 0;  // the public (join) port observed
  // The local listen port of the matching port lease; not signed.
  std::uint16_t ListenPort = 0;
};

struct Observation {
  std::string InstanceID;  // exactly 36 bytes
  std::int64_t EndpointRevision = 0;
  netip::Addr IPv4;
  std::vector<publicendpoint::Port> Ports;  // 1 to 64
  Time ObservedAt{};
  std::string ObserverID;  // 1 to 64 bytes
  encoding::Bytes Nonce;   // 16 to 64 bytes
  encoding::Bytes HostSignature;
};

// What the control server hands out to be observed.
struct Challenge {
  publicendpoint::Observation Observation;
  Time ExpiresAt{};
};

// A valid IPv4 address (not an IPv4-mapped one) that is global unicast and
// in none of the reserved, private, shared or documentation ranges.
bool IsPublicIPv4(const netip::Addr& addr);

// The bytes the host key signs: the schema tag, the instance, revision,
// address, the ports in canonical order (without listen ports), observer,
// nonce and time, with big-endian integers and 4-byte lengths.
Result<encoding::Bytes> Canonical(const Observation& observation);

// The kind-13 payload of a signed observation, its ports in their own order.
Result<encoding::Bytes> Marshal(const Observation& observation);

}  // namespace qb::gamehost::publicendpoint
