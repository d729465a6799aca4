/*
 * Answers both diagnostics calls with one shared error, whatever the scope or targets, so no empty
 * summary can pass for a result.
 */
#include "cmd/service/network_roles.h"

namespace qb::cmd::service {
namespace {

const Error errNetworkDiagnosticsUnavailable = Error::New("network diagnostics are not available in this build");

}  // namespace

Result<std::vector<std::string>> unavailableDiagnosticNetwork::DiagnosticSummary(const Context&, std::string_view,
                                                                                 const std::vector<std::string>&) {
  return Fail(errNetworkDiagnosticsUnavailable);
}

// A default Error would read as success, so the refusal must be returned.
Error unavailableDiagnosticNetwork::RepairOwnedResources(const Context&, std::string_view) {
  return errNetworkDiagnosticsUnavailable;
}

}  // namespace qb::cmd::service
