/*
 * Picks the home region from the relay map by weighing measured latency with a per-region score,
 * where lower is better. ChooseHomeRegion considers only regions that pass CanBeHome and returns 0
 * when none does, which cannot be mistaken for a region because valid IDs start at 1.
 */
#include "tunneltransport/relay/home.h"

#include <algorithm>
#include <limits>

namespace qb::tunneltransport::relay {

bool CanBeHome(const engine::RelayMap& relays, int regionID) {
  auto it = relays.Regions.find(regionID);
  if (it == relays.Regions.end() || regionID < 1 || regionID > 65535) return false;
  const auto& r = it->second;
  if (r.NoMeasureNoHome || r.RegionID != regionID) return false;
  return std::any_of(r.Nodes.begin(), r.Nodes.end(),
                     [&](const engine::RelayNode& n) { return n.RegionID == regionID && !n.STUNOnly; });
}

int ChooseHomeRegion(const engine::RelayMap& relays, const std::map<int, Duration>& latency) {
  auto score = [&](int id) {
    auto it = relays.HomeScores.find(id);
    return it == relays.HomeScores.end() || it->second <= 0 ? 1.0 : it->second;
  };
  int best = 0;
  double bestValue = std::numeric_limits<double>::infinity();
  bool measured = false;
  for (const auto& [id, region] : relays.Regions) {
    if (!CanBeHome(relays, id)) continue;
    auto l = latency.find(id);
    const bool has = l != latency.end();
    // A measured region beats every unmeasured one.
    if (measured && !has) continue;
    const double value = has ? std::chrono::duration<double>(l->second).count() * score(id) : score(id);
    // The first measured region wins whatever its value, since unmeasured values are bare scores,
    // not seconds. Among measured ones, 30 ms at score 1 (0.030) beats 20 ms at score 2 (0.040).
    if ((has && !measured) || value < bestValue) {
      best = id;
      bestValue = value;
      measured = measured || has;
    }
  }
  return best;
}

}  // namespace qb::tunneltransport::relay
