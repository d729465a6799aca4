// The engine's own choice of its home relay region when the driver forces
// none: among the regions that can carry relayed traffic, the one whose
// measured round trip times its home score is smallest (so a smaller score
// makes a region more preferred, and a region 100 times the score must be
// 100 times faster to win); before any round trip is known, the smallest
// score, and among equal ones the lowest region ID.
#pragma once

#include <map>

#include "base/time/time.h"
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport::relay {

// Whether a region of the map can be home: listed under its own ID (1 to
// 65535), not marked never to be used as home, and with a node of that
// region that is not STUN-only.
bool CanBeHome(const engine::RelayMap& relays, int regionID);

// 0 when no region can be home. latency: the measured round trips by region.
int ChooseHomeRegion(const engine::RelayMap& relays, const std::map<int, Duration>& latency);

}  // namespace qb::tunneltransport::relay
