// The one check of a node's control endpoint for the clients that talk to
// the control server's https origin (trust manifests, adapter bundles and
// evidence, source descriptors, public observations).
//
//   std::optional<std::string> origin = trust::ControlEndpointOrigin(pair.ControlEndpoint);
//   if (!origin) return Fail(...);  // each caller keeps its own error
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::gamehost::trust {

// The path every control endpoint carries.
inline constexpr std::string_view kControlConnectPath = "/game-host-control/v1/connect";

// The https origin ("https://" host[:port]) of a control endpoint that is
// exactly "wss://" host[:port] "/game-host-control/v1/connect": the scheme
// in any letter case, a non-empty host, a port of digits only, no user
// information, and none of backslash, "?", "#", a control character or a
// space anywhere in the text (so no query or fragment either). Nothing
// otherwise.
std::optional<std::string> ControlEndpointOrigin(std::string_view endpoint);

}  // namespace qb::gamehost::trust
