// The network actor's side of the observers that run under a snapshot lease:
// when each starts and stops, and what the relay admission runtime may ask
// of the actor.
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/snapshot_progress.h"

namespace qb::desktop::service {

// What the relay admission runtime asks of the actor, from its tick and
// without its own lock; each call takes the actor's lock itself.
class relayActorHost final : public relayRuntimeHost {
 public:
  // Keeps a plain reference. observersLocked stores this object inside the actor it refers to, so
  // the actor outlives it.
  explicit relayActorHost(SnapshotNetworkActor& actor) : actor_(actor) {}

  // Works on the copy that measurementResults returns and passes on the five fields the relay view
  // holds for each peer, together with the measurement times.
  relayMeasurementView relayMeasurements() override {
    const peerMeasurementResults results = actor_.measurementResults();
    relayMeasurementView view{.measuredAt = results.measuredAt, .peerMeasuredAt = results.peerMeasuredAt};
    for (const auto& m : results.measurements) {
      view.measurements.push_back(relayMeasurement{.PeerKind = m.PeerKind,
                                                   .PeerID = m.PeerID,
                                                   .Path = m.Path,
                                                   .DataPlaneState = m.DataPlaneState,
                                                   .HandshakeState = m.HandshakeState});
    }
    return view;
  }

  // Returns true when it has called startMeasurementsLocked. When a worker is still recorded it
  // starts nothing, even if a measurement is due: a finished worker is reset and a running one is
  // left alone, and both return false, so starting is left to a later tick.
  bool driveRelayMeasurement(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot,
                             bool due) override {
    sync::MutexLock lock(actor_.mutex_);
    // Checked once the lock is held, as the actor may have closed or the runtime stopped while
    // this call waited for it.
    if (actor_.closed_ || ctx.Err()) return false;
    if (due && !actor_.measurementDone_) {
      // A failed read only postpones the measurement to the next tick.
      auto routes = actor_.queryOwnedRoutes(ctx, profileID);
      if (!routes) return false;
      actor_.startMeasurementsLocked(snapshot, *routes);
      return true;
    }
    // The signal is tested first so that the reset is reached for a worker that has ended, not for
    // one still measuring.
    if (actor_.measurementDone_ && actor_.measurementDone_->Closed()) actor_.resetMeasurementWorkerLocked(false);
    return false;
  }

  // Works in two steps: the download runs without the actor's lock, so a slow device API does not
  // hold up other operations, and the prepared result is then applied under the lock.
  Error refreshRelaySnapshot(const Context& ctx, std::string_view profileID,
                             const SignedNetworkSnapshot& snapshot) override {
    const DeviceIdentity identity{.ProfileID = std::string(profileID),
                                  .DeviceID = snapshot.TargetDeviceID,
                                  .CredentialEpoch = snapshot.NetworkKeyRevision};
    // Both limits derive from `ctx`, not one from the other, so time spent on the download is not
    // taken from the 30 s for applying. Both follow the actor's clock.
    auto [downloadCtx, cancelDownload] = WithTimeout(ctx, std::chrono::seconds(5), actor_.now_);
    auto prepared = actor_.prepareSynchronization(downloadCtx, snapshot.RoomID, identity);
    cancelDownload();
    if (!prepared) return prepared.error();
    // Made before the lock is taken, so waiting for the lock counts towards the 30 s.
    auto [syncCtx, cancelSync] = WithTimeout(ctx, std::chrono::seconds(30), actor_.now_);
    sync::MutexLock lock(actor_.mutex_);
    // The runtime's context is cancelled under this lock when it stops.
    Error err = ctx.Err();
    // If the runtime stopped between the two steps, the downloaded snapshot is dropped and the
    // context's error is returned.
    if (!err) {
      err = actor_.synchronizePreparedLocked(syncCtx, snapshot.RoomID, prepared->start, identity, prepared->bundle);
    }
    cancelSync();
    return err;
  }

  // Passes an empty correlation, since no request caused this refresh. updateRelayRuntimeLocked
  // calls the same function with the actor's lock held, so that function must not take the lock.
  void publishRelayStateRefresh() override { actor_.publishMeasurementStateRefresh(actor_.events_, {}); }

 private:
  SnapshotNetworkActor& actor_;
};

// Makes whatever is absent and has its role, and leaves the rest as it is, so it can be called
// before each start. An observer without its role stays null, which is why callers test the
// pointer.
networkObservers& SnapshotNetworkActor::observersLocked() {
  networkObservers& o = observers_;
  const NetworkObserverRoles& roles = observerRoles_;
  // Made first, because the relay runtime below is given a reference to it.
  if (!o.host) o.host = std::make_unique<relayActorHost>(*this);
  if (!o.relay && roles.relayAdmissions != nullptr) {
    o.relay = std::make_unique<RelayAdmissionRuntime>(roles.relayAdmissions, *o.host, schedule_,
                                                      sameTunnelDataPlaneAuthorization, now_, logger_);
    // Hands over the control state the actor already holds, so a runtime made later does not start
    // without it.
    o.relay->SetControlOnline(relayControlProfile_, relayControlOnline_);
    // Stored last, when the runtime is complete, because readers of the view follow this pointer
    // without the actor's lock.
    observerViews_.relay.store(o.relay.get());
  }
  if (!o.latency && roles.relayLatency != nullptr) {
    o.latency = std::make_unique<RelayLatencyTelemetry>(*roles.relayLatency, now_, logger_);
  }
  // The relayRuntime role alone decides whether sampling exists. The reachability reporter and the
  // probe are passed on as they are and may be empty.
  if (!o.runtime && roles.relayRuntime != nullptr) {
    o.runtime = std::make_unique<RelayRuntimeSampling>(*roles.relayRuntime, roles.relayReachability,
                                                       roles.relayProbe, events_, now_, logger_);
    observerViews_.runtime.store(o.runtime.get());
  }
  if (!o.path && roles.pathTelemetry != nullptr) {
    o.path = std::make_unique<PathTelemetry>(*roles.pathTelemetry, roles.pathEvents, roles.pathSamples, now_,
                                             logger_, sameTunnelDataPlaneAuthorization);
  }
  return o;
}

// Reads observers_ directly, so that stopping does not create a runtime just to stop it. The drain
// and stop methods below do the same.
void SnapshotNetworkActor::stopPeerRelayLocked() {
  if (observers_.relay) observers_.relay->Stop();
}

// Update tells whether it changed something that readers should see, and a refresh is published in
// that case alone. On a closed actor the call stops the runtime instead of updating it.
void SnapshotNetworkActor::updateRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (closed_) {
    stopPeerRelayLocked();
    return;
  }
  auto& o = observersLocked();
  if (o.relay && o.relay->Update(profileID, snapshot)) publishMeasurementStateRefresh(events_, {});
}

// A closed actor must not get new observers, so this returns before observersLocked could make
// one. The two start methods below keep the same rule.
void SnapshotNetworkActor::startRelayTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (closed_) return;
  if (auto& o = observersLocked(); o.latency) o.latency->Start(profileID, snapshot);
}

void SnapshotNetworkActor::startRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (closed_) return;
  if (auto& o = observersLocked(); o.runtime) o.runtime->Start(profileID, snapshot);
}

void SnapshotNetworkActor::startPathTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (closed_) return;
  if (auto& o = observersLocked(); o.path) o.path->Start(profileID, snapshot);
}

// Pauses path telemetry, whereas stopPathTelemetryLocked stops it. With no observer, the drain and
// stop methods return an empty Error, which means success.
Error SnapshotNetworkActor::drainPathTelemetryLocked(const Context& ctx) {
  return observers_.path ? observers_.path->Pause(ctx) : Error();
}

Error SnapshotNetworkActor::drainRelayRuntimeLocked(const Context& ctx) {
  return observers_.runtime ? observers_.runtime->Drain(ctx) : Error();
}

Error SnapshotNetworkActor::stopPathTelemetryLocked(const Context& ctx) {
  return observers_.path ? observers_.path->Stop(ctx) : Error();
}

Error SnapshotNetworkActor::stopRelayRuntimeLocked(const Context& ctx) {
  return observers_.runtime ? observers_.runtime->Stop(ctx) : Error();
}

// Unlike the other two drains this one calls Stop; startRelayTelemetryLocked calls Start again for
// the next lease.
Error SnapshotNetworkActor::drainRelayTelemetryLocked(const Context& ctx) {
  return observers_.latency ? observers_.latency->Stop(ctx) : Error();
}

// False means the notice was not taken, either because there is no relay runtime or because the
// runtime refused it for this profile.
bool SnapshotNetworkActor::acceptRelayNoticeLocked(const std::optional<relayAdmissionNotice>& notice,
                                                   const DeviceIdentity& identity) {
  return observers_.relay && observers_.relay->AcceptNotice(notice, identity.ProfileID);
}

// Passes on whether the peer has candidates, not which ones: an empty list reports false and
// withdraws an earlier true. The peer is entered under the device kind.
void SnapshotNetworkActor::markRelayPeerCandidatesLocked(std::string_view profileID, const PeerEndpointUpdate& update) {
  if (!observers_.relay) return;
  observers_.relay->SetPeerCandidates(
      profileID, relayPeerIdentity{.Kind = std::string(kRelayPeerDevice), .ID = update.PeerDeviceID},
      !update.Candidates.empty());
}

}  // namespace qb::desktop::service
