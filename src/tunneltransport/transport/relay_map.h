// The transport rules of the relay map that need no running engine: the
// STUN-only regions made from a snapshot's STUN servers, the choice of a
// home relay region, and the TLS identity a relay node is checked by.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport {

inline const Error ErrRelayTLSModeUnsupported =
    Error::New("CLIENT_UPGRADE_REQUIRED: relay TLS verification mode is unsupported");
inline const Error ErrSTUNConfigInvalid = Error::New("invalid STUN configuration");
inline const Error ErrRegionCollision = Error::New("relay region ID collides with another region");

struct STUNServer {
  std::string ID;
  std::string EndpointKind;  // "IPV4" or "DOMAIN"
  std::string Endpoint;
  int UDPPort = 0;
};

struct RelayTLSIdentity {
  std::string Mode;  // "", "LEAF_SHA256" or "WEBPKI_IP"
  std::string ServerNameOrIP;
  std::string CertificateIdentity;
};

inline constexpr double kSTUNRegionScore = 1000000;

// The region ID of a relay or STUN server ID: bytes 2 and 3 of its SHA-256,
// big-endian, 0 becoming 1.
int regionIDOf(std::string_view id);
inline int stunRegionID(std::string_view id) { return regionIDOf(id); }

bool validSTUNServer(std::string_view id, std::string_view kind, std::string_view endpoint, int udpPort);

// A copy of relays (a new map without default regions when null) with one
// STUN-only region per server; at most 4 servers.
Result<engine::RelayMap> AddSTUNRegions(const engine::RelayMap* relays, const std::vector<STUNServer>& servers);

// The desired region when it can be home, else the lowest region that can,
// else 0.
int RelayHomeRegion(const engine::RelayMap* relays, int desired);

Error ConfigureRelayTLS(engine::RelayNode* node, const RelayTLSIdentity& identity);

}  // namespace qb::tunneltransport
