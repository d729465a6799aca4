// A snapshot network actor for tests: it records every call in order and
// answers what the test set. Shared by the tests of the state actor and of
// the request dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sync/mutex.h"
#include "desktop/service/stateactor/network_roles.h"

namespace qb::desktop::service::testutil {

// Records every call in order; answers are set by the test.
class FakeNetwork final : public SnapshotNetworkRole {
 public:
  Error Start(const Context&) override { return note("start", startErr); }
  Error Drain(const Context&) override { return note("drain network", drainErr); }
  chan::Channel<Error> Errors() override { return errors; }
  Result<std::string> ForegroundSIDChanged(const Context&, const std::string& sid) override {
    // Runs before the call is noted and without mu held, so the hook may itself use Calls() or
    // call back into the actor under test.
    if (duringCall) duringCall();
    (void)note("foreground " + sid, {});
    // The call is already noted here, so a failed one still shows in Calls().
    if (foregroundErr) return Fail(foregroundErr);
    return disconnectedProfile;
  }
  void setRelayControlOnline(std::string_view profileID, bool online) override {
    (void)note("relay " + std::string(profileID) + (online ? " online" : " offline"), {});
  }
  Result<std::string> Resynchronize(const Context&, const DeviceIdentity& identity) override {
    (void)note("resync " + identity.ProfileID, {});
    if (resyncErr) return Fail(resyncErr);
    return activeRoom;
  }
  controlNetworkResult handleControlEvent(const Context&, const DeviceIdentity&, const ControlEvent& event) override {
    (void)note("event " + event.EventID, {});
    // The room is returned even together with eventErr, as the role's result allows.
    return controlNetworkResult{.change = eventChange, .activeRoomID = activeRoom, .err = eventErr};
  }
  Error RevokeIdentity(const Context&, const DeviceIdentity& identity) override {
    return note("revoke " + identity.ProfileID, revokeErr);
  }
  Result<ipc::NetworkStateResponse> CurrentNetworkState(const Context&) override {
    // Not noted in calls, so reading the state does not disturb a test's expected sequence.
    if (stateErr) return Fail(stateErr);
    return state;
  }
  Result<std::string> MeasurePeers(const Context&, const peerMeasurementRequest& request) override {
    sync::MutexLock lock(mu);
    // Kept in measured instead of calls, and before the error check, so a test can inspect a
    // refused request too.
    measured.push_back(request);
    if (measureErr) return Fail(measureErr);
    return std::string("job-1");
  }
  void adoptMeasurementGate(std::shared_ptr<manualMeasurementGate> g) override {
    sync::MutexLock lock(mu);
    // The same object the state actor shows, so a job a test admits through it appears in the
    // actor's network state.
    gate = std::move(g);
  }
  Error applyPeerEndpointUpdate(const Context&, std::string_view profileID, const PeerEndpointUpdate& update) override {
    return note("peer endpoints " + std::string(profileID) + " " + update.PeerDeviceID, {});
  }
  LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view) override { return {}; }

  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so the test can compare it while other threads go on
    // calling.
    sync::MutexLock lock(mu);
    return calls;
  }

  std::function<void()> duringCall;
  // An error left empty means that call succeeds.
  Error startErr, drainErr, foregroundErr, resyncErr, eventErr, stateErr, measureErr, revokeErr;
  std::string disconnectedProfile, activeRoom;
  controlNetworkChange eventChange = controlNetworkUnchanged;
  ipc::NetworkStateResponse state;
  // Room for one error, the capacity the role promises, so a test can queue a failure before
  // anyone receives.
  chan::Channel<Error> errors{1};
  sync::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<peerMeasurementRequest> measured GUARDED_BY(mu);
  std::shared_ptr<manualMeasurementGate> gate GUARDED_BY(mu);

  // Takes mu itself, so the caller must not hold it. The answer comes back unchanged, which lets a
  // method record and reply in one expression.
  Error note(std::string call, Error err) {
    sync::MutexLock lock(mu);
    calls.push_back(std::move(call));
    return err;
  }
};

}  // namespace qb::desktop::service::testutil
