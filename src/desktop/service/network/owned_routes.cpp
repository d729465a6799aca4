/*
 * Turns a snapshot's allowed prefixes into route records and reads such records back from database
 * rows. snapshotOwnedRoutes gathers the prefixes of peers and game hosts, drops repeats, and gives
 * each route an ID hashed from its inputs, so the result does not depend on the order inside the
 * snapshot. scanOwnedRoutes keeps the order of the query it is given.
 */
#include "desktop/service/network/owned_routes.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"

namespace qb::desktop::service {

namespace {

// SHA-256 over the four parts, as 64 hex digits. The zero bytes mark where a part ends, so "ab"
// then "c" and "a" then "bc" hash differently. The metric is not part of the identity.
std::string routeID(std::string_view owner, std::string_view room, std::string_view destination,
                    std::uint64_t interfaceLUID) {
  std::string material;
  material.append(owner).push_back('\0');
  material.append(room).push_back('\0');
  material.append(destination).push_back('\0');
  material.append(std::to_string(interfaceLUID));
  auto digest = crypto::Sha256Sum(material);
  return encoding::HexEncode(encoding::ByteView(digest.data(), digest.size()));
}

}  // namespace

Result<std::vector<OwnedRoute>> snapshotOwnedRoutes(std::string_view owner, std::uint64_t interfaceLUID,
                                                    std::uint32_t metric, const SignedNetworkSnapshot& snapshot) {
  std::vector<const std::string*> sources;
  for (const auto& peer : snapshot.Peers) {
    for (const auto& prefix : peer.AllowedIPv4) sources.push_back(&prefix);
  }
  for (const auto& host : snapshot.GameHosts) {
    for (const auto& prefix : host.AllowedIPv4) sources.push_back(&prefix);
  }
  // Holds views into the snapshot's own strings, which outlive this call.
  std::set<std::string_view> seen;
  std::vector<OwnedRoute> routes;
  for (const std::string* destination : sources) {
    if (!canonicalIPv4Prefix(*destination)) return Fail(ErrSnapshotInvalid);
    // A prefix shared by a peer and a host gives one route.
    if (!seen.insert(*destination).second) continue;
    routes.push_back({.RouteID = routeID(owner, snapshot.RoomID, *destination, interfaceLUID),
                      .Destination = *destination,
                      .InterfaceLUID = interfaceLUID,
                      .Metric = metric});
  }
  std::sort(routes.begin(), routes.end(), [](const OwnedRoute& a, const OwnedRoute& b) { return a.RouteID < b.RouteID; });
  return routes;
}

Result<std::vector<OwnedRoute>> scanOwnedRoutes(sqlite::Statement& rows) {
  std::vector<OwnedRoute> routes;
  while (true) {
    auto more = rows.Step();
    if (!more) return Fail(Wrap(more.error(), "iterate route ownership: %w"));
    if (!*more) return routes;
    auto row = rows.Read<std::string, std::string, std::string, std::int64_t, std::int64_t>();
    if (!row) return Fail(Wrap(row.error(), "scan route ownership: %w"));
    auto& [id, destination, nextHop, luid, metric] = *row;
    // Checked before the narrowing cast below: 4294967296 would otherwise become metric 0.
    if (metric < 0 || metric > static_cast<std::int64_t>(UINT32_MAX)) {
      return Fail(Wrap(sqlite::ErrParamRange, "scan route ownership: %w"));
    }
    routes.push_back({.RouteID = std::move(id),
                      .Destination = std::move(destination),
                      .NextHop = std::move(nextHop),
                      .InterfaceLUID = static_cast<std::uint64_t>(luid),
                      .Metric = static_cast<std::uint32_t>(metric)});
  }
}

}  // namespace qb::desktop::service
