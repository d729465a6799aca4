// The network of a test's loopback fakes of outside sources.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "modmanager/providers/http.h"

namespace qb::modmanager::providers::testutil {

// hosts maps each served name to the loopback port its fake listens on.
inline std::shared_ptr<const Network> LoopbackNetwork(std::map<std::string, uint16_t> hosts) {
  return LoopbackTestNetwork(std::move(hosts));
}

}  // namespace qb::modmanager::providers::testutil
