// The node's primitive capabilities: what game adapter manifests may require
// of this node, and the names advertised to the control server. Signed game
// distribution ("DISTRIBUTION_V2") is offered only once it is ready.
#pragma once

#include <string>
#include <vector>

namespace qb::gamehost::adapter {

// All eleven primitive names in ascending byte order. A fresh list on every
// call; callers may change their copy.
std::vector<std::string> PrimitiveCapabilityNames();

// The same list, without "DISTRIBUTION_V2" unless distribution is ready;
// the order is kept.
std::vector<std::string> PrimitiveCapabilityNamesForDistribution(bool distribution_ready);

}  // namespace qb::gamehost::adapter
