#include "cmd/service/network_roles.h"

namespace qb::cmd::service {
namespace {

// The network actor of this build does not yet follow the control channel,
// show the network state, measure peers or exchange endpoints.
const Error errNetworkEventsUnavailable = Error::New("network control events are not available in this build");
const Error errNetworkStateUnavailable = Error::New("network state view is not available in this build");
const Error errEndpointExchangeUnavailable = Error::New("endpoint exchange is not available in this build");
const Error errNetworkDiagnosticsUnavailable = Error::New("network diagnostics are not available in this build");

}  // namespace

Result<std::string> snapshotNetworkRoles::Resynchronize(const Context&, const svc::DeviceIdentity&) {
  return Fail(errNetworkEventsUnavailable);
}

svc::controlNetworkResult snapshotNetworkRoles::handleControlEvent(const Context&, const svc::DeviceIdentity&,
                                                                   const svc::ControlEvent&) {
  return svc::controlNetworkResult{.err = errNetworkEventsUnavailable};
}

Result<desktop::ipc::NetworkStateResponse> snapshotNetworkRoles::CurrentNetworkState(const Context&) {
  return Fail(errNetworkStateUnavailable);
}

Result<std::string> snapshotNetworkRoles::MeasurePeers(const Context&, const svc::peerMeasurementRequest&) {
  return Fail(svc::ErrMeasurementUnavailable);
}

Error snapshotNetworkRoles::applyPeerEndpointUpdate(const Context&, std::string_view,
                                                    const svc::PeerEndpointUpdate&) {
  return errEndpointExchangeUnavailable;
}

svc::LocalEndpointSubscription snapshotNetworkRoles::SubscribeLocalEndpointUpdates(std::string_view) {
  return svc::LocalEndpointSubscription{.Cancel = [] {}};
}

Result<std::vector<std::string>> snapshotNetworkRoles::DiagnosticSummary(const Context&, std::string_view,
                                                                         const std::vector<std::string>&) {
  return Fail(errNetworkDiagnosticsUnavailable);
}

Error snapshotNetworkRoles::RepairOwnedResources(const Context&, std::string_view) {
  return errNetworkDiagnosticsUnavailable;
}

}  // namespace qb::cmd::service
