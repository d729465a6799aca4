// Port bundles: a port plan (a base port and per-purpose offsets) turned into
// a canonical list of leases whose identifier is the SHA-256 of its contents,
// so a stored or received bundle can be checked against itself; and the
// firewall ownership record derived from a bundle, under which the platform
// adapter creates its firewall rules and recognises them again. Pure
// functions: neither the network nor the journal is touched.
//
//   PortBundle bundle = QB_TRY(BuildPortBundle(8211, {{"GAME", "UDP", 0}, {"RCON", "TCP", 2}}));
//   FirewallOwnership owner = QB_TRY(FirewallOwnershipFor(instance_id, bundle));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"

namespace qb::gamehost::runtime {

// "TCP" or "UDP", upper case.
using PortProtocol = std::string;
inline constexpr std::string_view kPortProtocolTCP = "TCP";
inline constexpr std::string_view kPortProtocolUDP = "UDP";

// Who may reach a port, from the adapter manifest's port entry: "PUBLIC"
// (every network), "ROOM" (the overlay network's tunnel device and this
// host) or "INSTANCE_LOCAL" (this host only). A bundle holds no other
// value, an empty one neither.
using PortExposure = std::string;
inline constexpr std::string_view kPortExposurePublic = "PUBLIC";
inline constexpr std::string_view kPortExposureRoom = "ROOM";
inline constexpr std::string_view kPortExposureInstanceLocal = "INSTANCE_LOCAL";

// One planned port: a purpose name (upper-case ASCII letter first, then
// upper-case letters, digits and single underscores, 1 to 64 bytes), its
// protocol and its distance from the base port.
struct PortRequirement {
  std::string Purpose;
  PortProtocol Protocol;
  std::uint16_t Offset = 0;
  // A port whose reach nobody named is kept to this host.
  PortExposure Exposure = PortExposure(kPortExposureInstanceLocal);
  friend bool operator==(const PortRequirement&, const PortRequirement&) = default;
};

// One port of a bundle. ExternalPort, the port announced to players, always
// equals ListenPort.
struct PortLease {
  std::string Purpose;
  PortProtocol Protocol;
  std::uint16_t ListenPort = 0;
  std::uint16_t ExternalPort = 0;
  // Not part of BundleID: bundles stored before it existed keep their digest
  // and, read back without one, are kept to this host.
  PortExposure Exposure = PortExposure(kPortExposureInstanceLocal);
  friend bool operator==(const PortLease&, const PortLease&) = default;
};

// A canonical port bundle: 1 to 64 leases ordered by protocol, port and
// purpose, BundleID the digest of BasePort and the leases in that order.
struct PortBundle {
  std::string BundleID;  // 64 lower-case hexadecimal digits
  std::uint16_t BasePort = 0;
  std::vector<PortLease> Leases;
  friend bool operator==(const PortBundle&, const PortBundle&) = default;

  // Checks a stored or received bundle: digest, canonical order, distinct
  // purposes and ports. A PORT_CONFLICT failure "verify_port_bundle" whose
  // cause names the first broken rule.
  Error Validate() const;
};

// Ties firewall rules to one instance and one bundle.
struct FirewallOwnership {
  std::string InstanceID;
  std::string Marker;        // "qb-" + 16 hex digits of the instance + "-" + 16 of the bundle
  std::string ExpectedHash;  // 64 lower-case hexadecimal digits
  std::string OpaqueID;      // filled by the platform adapter when it applies the rules
  friend bool operator==(const FirewallOwnership&, const FirewallOwnership&) = default;
};

// The bundle of a plan: a PORT_CONFLICT failure "validate_port_bundle" for a
// base below 1024, no or more than 64 requirements, a bad purpose or
// protocol, a port above 65535, or a repeated purpose or protocol and port.
// The same set of requirements in any order gives the same bundle.
Result<PortBundle> BuildPortBundle(std::uint16_t base_port, const std::vector<PortRequirement>& requirements);

// The ownership record of an instance's bundle, with an empty OpaqueID; a
// FIREWALL_APPLY_FAILED failure "build_firewall_ownership" without cause for
// an instance identifier that is empty or over 128 bytes, or an invalid
// bundle.
Result<FirewallOwnership> FirewallOwnershipFor(std::string_view instance_id, const PortBundle& bundle);

// The stored forms: JSON objects keyed by the field names.
QB_JSON_FIELDS(PortLease, field("Purpose", &PortLease::Purpose), field("Protocol", &PortLease::Protocol),
               field("ListenPort", &PortLease::ListenPort), field("ExternalPort", &PortLease::ExternalPort),
               field("Exposure", &PortLease::Exposure, json::omitempty));
QB_JSON_FIELDS(PortBundle, field("BundleID", &PortBundle::BundleID), field("BasePort", &PortBundle::BasePort),
               field("Leases", &PortBundle::Leases));
QB_JSON_FIELDS(FirewallOwnership, field("InstanceID", &FirewallOwnership::InstanceID),
               field("Marker", &FirewallOwnership::Marker), field("ExpectedHash", &FirewallOwnership::ExpectedHash),
               field("OpaqueID", &FirewallOwnership::OpaqueID));

}  // namespace qb::gamehost::runtime
