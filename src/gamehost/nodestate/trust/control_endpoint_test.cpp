/*
 * Runs ControlEndpointOrigin over a table of endpoints and compares the whole optional, so a
 * refusal and a wrong origin both show up. The first five entries are accepted; each of the rest
 * departs from the accepted form in scheme, authority, path or characters.
 */
#include "gamehost/nodestate/trust/control_endpoint.h"

#include <gtest/gtest.h>

namespace qb::gamehost::trust {
namespace {

TEST(ControlEndpointOrigin, GivesTheHttpsOriginOfExactlyTheControlURL) {
  struct Case {
    std::string_view endpoint;
    // Holds nullopt where the endpoint must be refused.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"wss://control.example.com/game-host-control/v1/connect", "https://control.example.com"},
      {"wss://control.example.com:8443/game-host-control/v1/connect", "https://control.example.com:8443"},
      {"WSS://control.example.com/game-host-control/v1/connect", "https://control.example.com"},
      {"wss://[::1]:8443/game-host-control/v1/connect", "https://[::1]:8443"},
      {"wss://127.0.0.1/game-host-control/v1/connect", "https://127.0.0.1"},
      {"ws://control.example.com/game-host-control/v1/connect", std::nullopt},
      {"https://control.example.com/game-host-control/v1/connect", std::nullopt},
      {"wss:///game-host-control/v1/connect", std::nullopt},
      {"wss://[]/game-host-control/v1/connect", std::nullopt},
      {"wss://[::1/game-host-control/v1/connect", std::nullopt},
      {"wss://[::1]x/game-host-control/v1/connect", std::nullopt},
      {"wss://user@control.example.com/game-host-control/v1/connect", std::nullopt},
      {"wss://control.example.com:8x/game-host-control/v1/connect", std::nullopt},
      {"wss://control.example.com/game-host-control/v1/connect?", std::nullopt},
      {"wss://control.example.com/game-host-control/v1/connect?x=1", std::nullopt},
      {"wss://control.example.com/game-host-control/v1/connect#f", std::nullopt},
      {"wss://control.example.com\\game-host-control/v1/connect", std::nullopt},
      {"wss://control.example.com/game-host-control/v1/connect/", std::nullopt},
      {"wss://control.example.com/other", std::nullopt},
      {"wss://control.example.com", std::nullopt},
      {"wss://control .example.com/game-host-control/v1/connect", std::nullopt},
      {"wss://control.example.com/game-host-control/v1/connect\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the endpoint in a failure, since all entries share one expectation.
    SCOPED_TRACE(std::string(c.endpoint));
    EXPECT_EQ(ControlEndpointOrigin(c.endpoint), c.origin);
  }
}

}  // namespace
}  // namespace qb::gamehost::trust
