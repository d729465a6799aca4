// For the tests of this folder: a network driver that records every call
// and can be told to fail at each of them, a fetcher that hands out a
// prepared bundle, and a schedule whose timers fire when the test says.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync/mutex.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/owned_routes.h"

namespace qb::desktop::service::testutil {

// Shared with the tests, so that the routes they compute equal those the fake driver reports.
inline constexpr std::uint64_t kTunnelLUID = 0x0006000000000007;

// A record the data plane reports for a peer reached directly.
inline PeerPathMeasurement directMeasurement(std::string kind, std::string id, std::uint32_t bucket = 25) {
  // The states are the words that appendMeasurementLines counts as direct, available and
  // established, so a test needs to change just the field it is about.
  return PeerPathMeasurement{.PeerKind = std::move(kind),
                             .PeerID = std::move(id),
                             .Path = "DIRECT",
                             .RTTBucketMilliseconds = bucket,
                             .DiscoveryPath = "DIRECT",
                             .DataPlaneState = "AVAILABLE",
                             .HandshakeState = "ESTABLISHED",
                             .DiagnosticCode = "OK",
                             .TxObserved = true,
                             .RxObserved = true,
                             .SystemStackState = "AVAILABLE",
                             .SystemDiagnosticCode = "OK"};
}

// What a driver reports for a snapshot: peers as devices, then game hosts.
inline std::vector<PeerPathMeasurement> directMeasurements(const SignedNetworkSnapshot& snapshot,
                                                           std::uint32_t bucket = 25) {
  std::vector<PeerPathMeasurement> all;
  for (const auto& p : snapshot.Peers) all.push_back(directMeasurement("DEVICE", p.DeviceID, bucket));
  for (const auto& h : snapshot.GameHosts) all.push_back(directMeasurement("GAME_HOST", h.HostID, bucket));
  return all;
}

// Lifecycle calls and policy updates go through note, which records a call before it looks for a
// failure, so failed calls are listed too. MeasurePeers is kept apart in measuredSnapshots and
// fails only through measure. Hooks are copied under mu and run without it, so they may call back
// into the driver.
class FakeDriver : public NetworkDriver {
 public:
  Error Start(const Context&) override { return note("start"); }
  Result<std::vector<OwnedRoute>> Apply(const Context&, std::string_view, const SignedNetworkSnapshot& snapshot,
                                        const std::vector<OwnedRoute>&) override {
    // note takes mu itself, so the lock may only follow it.
    if (Error err = note("apply " + std::to_string(snapshot.ConfigVersion)); err) return Fail(err);
    sync::MutexLock lock(mu);
    // Lets a test report routes that don't match the snapshot, such as a duplicate that the
    // database will reject.
    if (applyRoutes) return *applyRoutes;
    return snapshotOwnedRoutes(snapshot.TargetDeviceID, kTunnelLUID, 5, snapshot);
  }
  Error HealthCheck(const Context&, const SignedNetworkSnapshot&, const std::vector<OwnedRoute>&) override {
    std::function<void()> during;
    {
      sync::MutexLock lock(mu);
      during = duringHealthCheck;
    }
    // The hook runs before the call is noted, so whatever it does, such as cancelling a context,
    // has happened by the time the failure is returned.
    if (during) during();
    return note("health");
  }
  Result<std::vector<OwnedRoute>> Restore(const Context&, std::string_view, const SignedNetworkSnapshot* previous,
                                          const std::vector<OwnedRoute>&,
                                          const std::vector<OwnedRoute>& failedOwned) override {
    {
      sync::MutexLock lock(mu);
      // Kept even when the restore then fails. Only the last call's routes remain.
      restoredOver = failedOwned;
    }
    if (Error err = note(previous ? "restore " + std::to_string(previous->ConfigVersion) : "restore none"); err) {
      return Fail(err);
    }
    if (previous == nullptr) return std::vector<OwnedRoute>{};
    // applyRoutes has no effect here: a restore reports the routes that follow from the snapshot,
    // even if Apply was told to report others.
    return snapshotOwnedRoutes(previous->TargetDeviceID, kTunnelLUID, 5, *previous);
  }
  Error Remove(const Context&, const std::vector<OwnedRoute>& owned) override {
    {
      sync::MutexLock lock(mu);
      // Recorded and announced before note adds "remove". WaitRemoved therefore vouches for
      // Removed(), but not yet for Calls().
      removed.push_back(owned);
    }
    removedChanged.NotifyAll();
    return note("remove");
  }
  // Waits (in real time, up to limit) until Remove has been called n times.
  bool WaitRemoved(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    sync::UniqueLock lock(mu);
    // Counts from construction or the last Reset, so calls made before the wait began are
    // included.
    return removedChanged.WaitFor(lock, limit, [&]() REQUIRES(mu) { return removed.size() >= n; });
  }
  Error Close() override { return note("close"); }
  // Answers with measure when set (on the caller's task), else with every
  // peer reached directly at bucket 25.
  Result<std::vector<PeerPathMeasurement>> MeasurePeers(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                                                        const std::vector<OwnedRoute>&) override {
    std::function<Result<std::vector<PeerPathMeasurement>>(const Context&, const SignedNetworkSnapshot&)> f;
    {
      sync::MutexLock lock(mu);
      measuredSnapshots.push_back(snapshot);
      f = measure;
    }
    // Waiters are woken before f runs, so a test can wait for a measurement to begin and act while
    // f still blocks.
    measuredChanged.NotifyAll();
    if (f) return f(ctx, snapshot);
    return directMeasurements(snapshot);
  }
  // Waits (in real time) until MeasurePeers has been called n times.
  bool WaitMeasured(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    sync::UniqueLock lock(mu);
    // Counts from construction, since Reset doesn't clear measuredSnapshots.
    return measuredChanged.WaitFor(lock, limit, [&]() REQUIRES(mu) { return measuredSnapshots.size() >= n; });
  }
  std::vector<SignedNetworkSnapshot> Measured() {
    sync::MutexLock lock(mu);
    return measuredSnapshots;
  }

  // The next calls whose name starts with op fail with err.
  void FailAt(const std::string& op, Error err) {
    // The failure stays until Reset or until another one replaces it under the same op. "apply"
    // fails every version, while "apply 8" lets "apply 7" pass.
    sync::MutexLock lock(mu);
    failures[op] = std::move(err);
  }
  std::vector<std::string> Calls() {
    sync::MutexLock lock(mu);
    return calls;
  }
  std::vector<std::vector<OwnedRoute>> Removed() {
    sync::MutexLock lock(mu);
    return removed;
  }
  void Reset() {
    // Hooks, applyRoutes, restoredOver and measuredSnapshots survive a reset; a test that has set
    // them must clear them itself.
    sync::MutexLock lock(mu);
    calls.clear();
    removed.clear();
    failures.clear();
  }

  sync::Mutex mu;
  sync::CondVar removedChanged;
  sync::CondVar measuredChanged;
  std::vector<SignedNetworkSnapshot> measuredSnapshots GUARDED_BY(mu);
  std::function<Result<std::vector<PeerPathMeasurement>>(const Context&, const SignedNetworkSnapshot&)> measure
      GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::vector<OwnedRoute>> removed GUARDED_BY(mu);
  std::vector<OwnedRoute> restoredOver GUARDED_BY(mu);
  std::map<std::string, Error> failures GUARDED_BY(mu);
  std::optional<std::vector<OwnedRoute>> applyRoutes GUARDED_BY(mu);
  std::function<void()> duringHealthCheck GUARDED_BY(mu);

 protected:
  Error note(std::string call) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    calls.push_back(call);
    for (const auto& [op, err] : failures) {
      // Position 0 anchors the search, so this tests for a prefix. When several match, the map's
      // order decides: "apply" comes before "apply 8".
      if (call.rfind(op, 0) == 0) return err;
    }
    return {};
  }
};

// The same driver with the in-place transport policy update.
class FakePolicyDriver final : public FakeDriver, public TransportPolicyDriver {
 public:
  std::uint64_t TransportGeneration() override {
    sync::MutexLock lock(mu);
    return generation;
  }
  Error UpdateTransportPolicy(const Context&, std::string_view, const SignedNetworkSnapshot& snapshot,
                              std::uint64_t expected) override {
    // expected is only recorded, not compared with generation, and generation doesn't change. A
    // refusal has to be set up with FailAt("policy", ...).
    return note("policy " + std::to_string(snapshot.ConfigVersion) + " at " + std::to_string(expected));
  }
  std::uint64_t generation GUARDED_BY(mu) = 4;
};

// Records every event; tests wait for the number they expect.
class RecordingPublisher final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    {
      sync::MutexLock lock(mu_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter can take mu_ at once.
    changed_.NotifyAll();
  }
  // Waits (in real time, up to limit) until n events have arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    sync::UniqueLock lock(mu_);
    return changed_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return events_.size() >= n; });
  }
  std::vector<ipc::QueuedEvent> Events() {
    sync::MutexLock lock(mu_);
    return events_;
  }
  std::vector<ipc::EventType> Types() {
    sync::MutexLock lock(mu_);
    std::vector<ipc::EventType> types;
    for (const auto& e : events_) types.push_back(e.Type);
    return types;
  }
  void Clear() {
    sync::MutexLock lock(mu_);
    events_.clear();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar changed_;
  std::vector<ipc::QueuedEvent> events_ GUARDED_BY(mu_);
};

class FakeFetcher final : public SnapshotFetcher {
 public:
  Result<SnapshotBundle> Fetch(const Context&, const DeviceIdentity&, std::string_view) override {
    std::function<void()> during;
    {
      sync::MutexLock lock(mu);
      // Counted before the hook and the error check, so running and failed fetches are included.
      ++fetches;
      during = duringFetch;
    }
    if (during) during();
    // next and err are read after the hook, so a hook that changes them affects this same fetch.
    // err wins over next and stays until the test clears it.
    sync::MutexLock lock(mu);
    if (err) return Fail(err);
    return next;
  }
  int Fetches() {
    sync::MutexLock lock(mu);
    return fetches;
  }
  sync::Mutex mu;
  SnapshotBundle next GUARDED_BY(mu);
  Error err GUARDED_BY(mu);
  int fetches GUARDED_BY(mu) = 0;
  std::function<void()> duringFetch GUARDED_BY(mu);  // runs without the lock
};

// Timers that fire only when the test calls Fire, on the test's thread.
class FakeTimers {
 public:
  // Held by the list and by the stop function together, so a test's handle stays valid after the
  // actor has dropped its own.
  struct timer {
    Duration delay{};
    std::function<void()> callback;
    bool stopped = false;  // guarded by the timers' mu_
  };

  ScheduleFunc Schedule() {
    // Both this function and the stop function it returns keep a pointer to the FakeTimers, which
    // must outlive the actor using them.
    return [this](Duration delay, std::function<void()> callback) -> StopFunc {
      auto t = std::make_shared<timer>(timer{.delay = delay, .callback = std::move(callback)});
      sync::MutexLock lock(mu_);
      all_.push_back(t);
      return [this, t] {
        sync::MutexLock lock(mu_);
        // Stopping sets a flag and leaves the timer in the list, so All() is the full history of
        // armings. Stopping twice does no harm.
        t->stopped = true;
      };
    };
  }
  std::vector<std::shared_ptr<timer>> All() {
    sync::MutexLock lock(mu_);
    return all_;
  }
  std::shared_ptr<timer> Last() {
    sync::MutexLock lock(mu_);
    // Null before the first arming, and Stopped dereferences its argument, so check the handle
    // first. The newest timer may itself be stopped.
    return all_.empty() ? nullptr : all_.back();
  }
  bool Stopped(const std::shared_ptr<timer>& t) {
    sync::MutexLock lock(mu_);
    return t->stopped;
  }

 private:
  sync::Mutex mu_;
  std::vector<std::shared_ptr<timer>> all_ GUARDED_BY(mu_);
};

}  // namespace qb::desktop::service::testutil
