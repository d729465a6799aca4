#include "gamehost/adapter/capabilities.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qb::gamehost::adapter {
namespace {

constexpr std::string_view kDistributionV2 = "DISTRIBUTION_V2";

// Kept in byte order here, and sorted again on use, so an entry added out of
// place cannot change the advertised order.
constexpr std::array<std::string_view, 11> kNodePrimitiveCapabilities = {
    "ARCHIVE_V1",      "CONFIG_RENDER_V1", "CONFIG_RENDER_V2", "DISTRIBUTION_V1",
    kDistributionV2,   "HEALTH_QUERY_V1",  "MOD_V1",           "PLAYER_ACTION_V1",
    "PROCESS_V1",      "PROCESS_V2",       "SAVE_V1",
};

}  // namespace

std::vector<std::string> PrimitiveCapabilityNames() {
  std::vector<std::string> names(kNodePrimitiveCapabilities.begin(), kNodePrimitiveCapabilities.end());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PrimitiveCapabilityNamesForDistribution(bool distribution_ready) {
  std::vector<std::string> names = PrimitiveCapabilityNames();
  if (!distribution_ready) std::erase(names, kDistributionV2);
  return names;
}

}  // namespace qb::gamehost::adapter
