// The routes a snapshot grants, with identifiers that the same snapshot,
// owner and interface always reproduce, and their read-back from the
// route_ownership table of the service database.
//
//   auto routes = QB_TRY(snapshotOwnedRoutes(snapshot.TargetDeviceID, luid, 5, snapshot));
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "desktop/service/network/network_driver.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline constexpr std::string_view kAllOwnedRoutesQuery =
    "SELECT route_id,destination,coalesce(next_hop,''),interface_luid,metric FROM route_ownership ORDER BY route_id";
inline constexpr std::string_view kProfileOwnedRoutesQuery =
    "SELECT route_id,destination,coalesce(next_hop,''),interface_luid,metric FROM route_ownership WHERE "
    "profile_id=? ORDER BY route_id";

// One route per distinct allowed IPv4 prefix of the peers and game hosts,
// sorted by RouteID. A prefix that is not canonical IPv4 text refuses the
// whole snapshot with ErrSnapshotInvalid.
Result<std::vector<OwnedRoute>> snapshotOwnedRoutes(std::string_view owner, std::uint64_t interfaceLUID,
                                                    std::uint32_t metric, const SignedNetworkSnapshot& snapshot);

// Reads route_id, destination, next hop, interface and metric rows of a
// prepared and bound query, in their order.
Result<std::vector<OwnedRoute>> scanOwnedRoutes(sqlite::Statement& rows);

template <typename... A>
Result<std::vector<OwnedRoute>> queryOwnedRoutes(sqlite::Connection& conn, std::string_view query,
                                                 const A&... args) {
  auto rows = conn.Query(query, args...);
  if (!rows) return Fail(Wrap(rows.error(), "read route ownership: %w"));
  return scanOwnedRoutes(*rows);
}

}  // namespace qb::desktop::service
