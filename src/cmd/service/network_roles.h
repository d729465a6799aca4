// The snapshot network actor in the roles the state actor and the
// diagnostics manager drive. What the actor does is handed to it; what this
// build's actor cannot do yet (control events and resynchronisation, the
// network state view, peer measurement, the endpoint exchange, the
// diagnostic summary and repairs) is refused with a clear error, never
// answered as done.
#pragma once

#include <memory>

#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/stateactor/network_roles.h"

namespace qb::cmd::service {

namespace svc = desktop::service;

class snapshotNetworkRoles final : public svc::SnapshotNetworkRole, public svc::DiagnosticNetwork {
 public:
  explicit snapshotNetworkRoles(std::shared_ptr<svc::SnapshotNetworkActor> actor) : actor_(std::move(actor)) {}

  Error Start(const Context& ctx) override { return actor_->Start(ctx); }
  Error Drain(const Context& ctx) override { return actor_->Drain(ctx); }
  chan::Channel<Error> Errors() override { return actor_->Errors(); }
  Result<std::string> ForegroundSIDChanged(const Context& ctx, const std::string& sid) override {
    return actor_->ForegroundSIDChanged(ctx, sid);
  }
  Error RevokeIdentity(const Context& ctx, const svc::DeviceIdentity& identity) override {
    return actor_->RevokeIdentity(ctx, identity);
  }
  void adoptMeasurementGate(std::shared_ptr<svc::manualMeasurementGate> gate) override {
    actor_->adoptMeasurementGate(std::move(gate));
  }

  // No relay admission runtime runs in this build, so there is nothing the
  // control connection's state would switch.
  void setRelayControlOnline(std::string_view, bool) override {}
  Result<std::string> Resynchronize(const Context& ctx, const svc::DeviceIdentity& identity) override;
  svc::controlNetworkResult handleControlEvent(const Context& ctx, const svc::DeviceIdentity& identity,
                                               const svc::ControlEvent& event) override;
  Result<desktop::ipc::NetworkStateResponse> CurrentNetworkState(const Context& ctx) override;
  Result<std::string> MeasurePeers(const Context& ctx, const svc::peerMeasurementRequest& request) override;
  Error applyPeerEndpointUpdate(const Context& ctx, std::string_view profileID,
                                const svc::PeerEndpointUpdate& update) override;
  // No endpoint broker runs: the subscription never delivers.
  svc::LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view profileID) override;

  Result<std::vector<std::string>> DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                     const std::vector<std::string>& targetIDs) override;
  Error RepairOwnedResources(const Context& ctx, std::string_view scope) override;

  svc::SnapshotNetworkActor& actor() { return *actor_; }

 private:
  const std::shared_ptr<svc::SnapshotNetworkActor> actor_;
};

}  // namespace qb::cmd::service
