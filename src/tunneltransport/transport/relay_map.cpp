/*
 * Adds STUN servers to a relay map as regions of their own, picks the region to use as home, and
 * sets how a relay node's certificate is checked. The parts meet in the map: AddSTUNRegions
 * validates each server, derives its region ID from a hash and marks its node STUNOnly, and
 * RelayHomeRegion passes over regions that have no other kind of node. No state is kept between
 * calls. ConfigureRelayTLS is the one function that writes to its argument, and it does so after
 * its checks have passed.
 */
#include "tunneltransport/transport/relay_map.h"

#include <fmt/format.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/netip/netip.h"
#include "base/uuid/uuid.h"

namespace qb::tunneltransport {
namespace {

bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > 253 || netip::ParseAddr(name)) return false;
  // One trailing dot is allowed. With "a.." a dot remains after this, the last label is empty and
  // the name is refused; "." alone fails the same way.
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

}  // namespace

int regionIDOf(std::string_view id) {
  const auto sum = crypto::Sha256Sum(id);
  // Bytes 0x12 and 0x34 give 4660. The result lies in 1 to 65535, the range RelayHomeRegion
  // accepts, and 0 stays free to mean no region.
  const int v = (sum[2] << 8) | sum[3];
  return v == 0 ? 1 : v;
}

bool validSTUNServer(std::string_view id, std::string_view kind, std::string_view endpoint, int udpPort) {
  if (!uuid::ValidCanonical(id) || id == "00000000-0000-0000-0000-000000000000") return false;
  if (udpPort < 1 || udpPort > 65535) return false;
  if (kind == "IPV4") {
    auto addr = netip::ParseAddr(endpoint);
    return addr && addr->Is4() && addr->IsGlobalUnicast();
  }
  // Kinds are compared exactly, so "IPV6" or a lower-case spelling is refused.
  if (kind == "DOMAIN") return validDomain(endpoint);
  return false;
}

Result<engine::RelayMap> AddSTUNRegions(const engine::RelayMap* relays, const std::vector<STUNServer>& servers) {
  if (servers.size() > 4) return Fail(ErrSTUNConfigInvalid);
  engine::RelayMap out = relays != nullptr ? *relays : engine::RelayMap{};
  for (const auto& s : servers) {
    if (!validSTUNServer(s.ID, s.EndpointKind, s.Endpoint, s.UDPPort)) return Fail(ErrSTUNConfigInvalid);
    const int id = stunRegionID(s.ID);
    // The copy grows with the loop, so this catches a clash with a given region as well as with an
    // earlier server of the same list.
    if (out.Regions.contains(id)) return Fail(ErrRegionCollision);
    engine::RelayNode node;
    // ID 4660 gives "qb-stun-00001234-a".
    node.Name = fmt::format("qb-stun-{:08x}-a", id);
    node.RegionID = id;
    node.HostName = s.Endpoint;
    node.STUNPort = s.UDPPort;
    node.STUNOnly = true;
    if (s.EndpointKind == "IPV4") {
      node.IPv4 = s.Endpoint;
      node.IPv6 = "none";
    }
    out.Regions[id] = engine::RelayRegion{
        .RegionID = id, .RegionCode = fmt::format("qb-stun-{:08x}", id), .RegionName = "QuillBrook STUN",
        .Nodes = {node}};
    out.HomeScores[id] = kSTUNRegionScore;
  }
  return out;
}

int RelayHomeRegion(const engine::RelayMap* relays, int desired) {
  if (relays == nullptr) return 0;
  // A home needs a map key equal to the region's own ID and at least one node of that region that
  // does more than STUN.
  auto qualifies = [&](int id) {
    auto it = relays->Regions.find(id);
    if (it == relays->Regions.end() || id < 1 || id > 65535 || it->second.RegionID != id) return false;
    if (it->second.NoMeasureNoHome) return false;
    for (const auto& n : it->second.Nodes) {
      if (n.RegionID == id && !n.STUNOnly) return true;
    }
    return false;
  };
  if (qualifies(desired)) return desired;
  // The first hit is returned, so getting the lowest region depends on Regions iterating in
  // ascending ID order.
  for (const auto& [id, region] : relays->Regions) {
    if (qualifies(id)) return id;
  }
  return 0;
}

Error ConfigureRelayTLS(engine::RelayNode* node, const RelayTLSIdentity& identity) {
  if (node == nullptr) return Error::New("relay TLS node is missing");
  if (identity.Mode.empty() || identity.Mode == "LEAF_SHA256") {
    // 32 bytes are 64 hex digits. The decoded form serves the check alone; CertName keeps the
    // digits as they were given.
    auto digest = encoding::HexDecode(identity.CertificateIdentity);
    if (!digest || digest->size() != 32) return Error::New("relay certificate identity is not a SHA-256 fingerprint");
    node->CertName = "sha256-raw:" + identity.CertificateIdentity;
    node->InsecureForTests = false;
    return {};
  }
  if (identity.Mode == "WEBPKI_IP") {
    // The address must be in its normal spelling, and host name, server name and IPv4 must be the
    // same text.
    auto addr = netip::ParseAddr(node->IPv4);
    if (!addr || !addr->Is4() || addr->String() != node->IPv4 || node->HostName != node->IPv4 ||
        identity.ServerNameOrIP != node->IPv4 || node->IPv6 != "none" || !identity.CertificateIdentity.empty()) {
      return Error::New("relay IP trust identity does not match the fixed IPv4 endpoint");
    }
    // The dot makes HostName differ from IPv4, so a second call on the same node is refused by the
    // check above.
    node->HostName = node->IPv4 + ".";
    node->CertName.clear();
    node->InsecureForTests = false;
    return {};
  }
  return ErrRelayTLSModeUnsupported;
}

}  // namespace qb::tunneltransport
