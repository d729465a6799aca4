// The network of a test's loopback fakes of outside sources: every host
// name the test serves resolves to 127.0.0.1, and the connection for the
// URL's port 443 goes to the fake's own port. Only tests build it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "modmanager/providers/http.h"

namespace qb::modmanager::providers::testing {

// hosts maps each served name to the loopback port its fake listens on;
// a name outside it does not exist.
inline std::shared_ptr<const Network> LoopbackNetwork(std::map<std::string, uint16_t> hosts) {
  auto table = std::make_shared<const std::map<std::string, uint16_t>>(std::move(hosts));
  Network n;
  n.AdmitLoopbackForTests = true;
  n.Lookup = [table](const Context&, const std::string& host) -> Result<std::vector<netip::Addr>> {
    if (!table->contains(host)) return Fail(Error::New("no such host"));
    return std::vector<netip::Addr>{*netip::ParseAddr("127.0.0.1")};
  };
  n.ConnectPort = [table](const std::string& host, uint16_t port) {
    auto it = table->find(host);
    return it != table->end() ? it->second : port;
  };
  return std::make_shared<const Network>(std::move(n));
}

}  // namespace qb::modmanager::providers::testing
