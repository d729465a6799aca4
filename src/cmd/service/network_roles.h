// The diagnostics manager's network role while the network actor does not
// play it yet: the network summary of a diagnostics job and the repair of
// the owned network resources are refused with a clear error, never
// answered as done.
#pragma once

#include "desktop/service/stateactor/network_roles.h"

namespace qb::cmd::service {

class unavailableDiagnosticNetwork final : public desktop::service::DiagnosticNetwork {
 public:
  Result<std::vector<std::string>> DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                     const std::vector<std::string>& targetIDs) override;
  Error RepairOwnedResources(const Context& ctx, std::string_view scope) override;
};

}  // namespace qb::cmd::service
