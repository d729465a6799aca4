// For the tests of this folder: a network driver that records every call
// and can be told to fail at each of them, a fetcher that hands out a
// prepared bundle, and a schedule whose timers fire when the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/owned_routes.h"

namespace qb::desktop::service::testutil {

inline constexpr std::uint64_t kTunnelLUID = 0x0006000000000007;

// A record the data plane reports for a peer reached directly.
inline PeerPathMeasurement directMeasurement(std::string kind, std::string id, std::uint32_t bucket = 25) {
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

class FakeDriver : public NetworkDriver {
 public:
  Error Start(const Context&) override { return note("start"); }
  Result<std::vector<OwnedRoute>> Apply(const Context&, std::string_view, const SignedNetworkSnapshot& snapshot,
                                        const std::vector<OwnedRoute>&) override {
    if (Error err = note("apply " + std::to_string(snapshot.ConfigVersion)); err) return Fail(err);
    std::lock_guard lock(mu);
    if (applyRoutes) return *applyRoutes;
    return snapshotOwnedRoutes(snapshot.TargetDeviceID, kTunnelLUID, 5, snapshot);
  }
  Error HealthCheck(const Context&, const SignedNetworkSnapshot&, const std::vector<OwnedRoute>&) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      during = duringHealthCheck;
    }
    if (during) during();
    return note("health");
  }
  Result<std::vector<OwnedRoute>> Restore(const Context&, std::string_view, const SignedNetworkSnapshot* previous,
                                          const std::vector<OwnedRoute>&,
                                          const std::vector<OwnedRoute>& failedOwned) override {
    {
      std::lock_guard lock(mu);
      restoredOver = failedOwned;
    }
    if (Error err = note(previous ? "restore " + std::to_string(previous->ConfigVersion) : "restore none"); err) {
      return Fail(err);
    }
    if (previous == nullptr) return std::vector<OwnedRoute>{};
    return snapshotOwnedRoutes(previous->TargetDeviceID, kTunnelLUID, 5, *previous);
  }
  Error Remove(const Context&, const std::vector<OwnedRoute>& owned) override {
    {
      std::lock_guard lock(mu);
      removed.push_back(owned);
    }
    removedChanged.notify_all();
    return note("remove");
  }
  // Waits (in real time, up to limit) until Remove has been called n times.
  bool WaitRemoved(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return removedChanged.wait_for(lock, limit, [&] { return removed.size() >= n; });
  }
  Error Close() override { return note("close"); }
  // Answers with measure when set (on the caller's task), else with every
  // peer reached directly at bucket 25.
  Result<std::vector<PeerPathMeasurement>> MeasurePeers(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                                                        const std::vector<OwnedRoute>&) override {
    std::function<Result<std::vector<PeerPathMeasurement>>(const Context&, const SignedNetworkSnapshot&)> f;
    {
      std::lock_guard lock(mu);
      measuredSnapshots.push_back(snapshot);
      f = measure;
    }
    measuredChanged.notify_all();
    if (f) return f(ctx, snapshot);
    return directMeasurements(snapshot);
  }
  // Waits (in real time) until MeasurePeers has been called n times.
  bool WaitMeasured(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return measuredChanged.wait_for(lock, limit, [&] { return measuredSnapshots.size() >= n; });
  }
  std::vector<SignedNetworkSnapshot> Measured() {
    std::lock_guard lock(mu);
    return measuredSnapshots;
  }

  // The next calls whose name starts with op fail with err.
  void FailAt(const std::string& op, Error err) {
    std::lock_guard lock(mu);
    failures[op] = std::move(err);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::vector<OwnedRoute>> Removed() {
    std::lock_guard lock(mu);
    return removed;
  }
  void Reset() {
    std::lock_guard lock(mu);
    calls.clear();
    removed.clear();
    failures.clear();
  }

  std::mutex mu;
  std::condition_variable removedChanged;
  std::condition_variable measuredChanged;
  std::vector<SignedNetworkSnapshot> measuredSnapshots;  // guarded by mu
  std::function<Result<std::vector<PeerPathMeasurement>>(const Context&, const SignedNetworkSnapshot&)>
      measure;  // guarded by mu
  std::vector<std::string> calls;                   // guarded by mu
  std::vector<std::vector<OwnedRoute>> removed;     // guarded by mu
  std::vector<OwnedRoute> restoredOver;             // guarded by mu
  std::map<std::string, Error> failures;            // guarded by mu
  std::optional<std::vector<OwnedRoute>> applyRoutes;  // guarded by mu
  std::function<void()> duringHealthCheck;          // guarded by mu

 protected:
  Error note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    for (const auto& [op, err] : failures) {
      if (call.rfind(op, 0) == 0) return err;
    }
    return {};
  }
};

// The same driver with the in-place transport policy update.
class FakePolicyDriver final : public FakeDriver, public TransportPolicyDriver {
 public:
  std::uint64_t TransportGeneration() override {
    std::lock_guard lock(mu);
    return generation;
  }
  Error UpdateTransportPolicy(const Context&, std::string_view, const SignedNetworkSnapshot& snapshot,
                              std::uint64_t expected) override {
    return note("policy " + std::to_string(snapshot.ConfigVersion) + " at " + std::to_string(expected));
  }
  std::uint64_t generation = 4;  // guarded by mu
};

// Records every event; tests wait for the number they expect.
class RecordingPublisher final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // Waits (in real time, up to limit) until n events have arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<ipc::QueuedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ipc::EventType> Types() {
    std::lock_guard lock(mu_);
    std::vector<ipc::EventType> types;
    for (const auto& e : events_) types.push_back(e.Type);
    return types;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ipc::QueuedEvent> events_;  // guarded by mu_
};

class FakeFetcher final : public SnapshotFetcher {
 public:
  Result<SnapshotBundle> Fetch(const Context&, const DeviceIdentity&, std::string_view) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      ++fetches;
      during = duringFetch;
    }
    if (during) during();
    std::lock_guard lock(mu);
    if (err) return Fail(err);
    return next;
  }
  int Fetches() {
    std::lock_guard lock(mu);
    return fetches;
  }
  std::mutex mu;
  SnapshotBundle next;               // guarded by mu
  Error err;                         // guarded by mu
  int fetches = 0;                   // guarded by mu
  std::function<void()> duringFetch;  // guarded by mu; runs without it
};

// Timers that fire only when the test calls Fire, on the test's thread.
class FakeTimers {
 public:
  struct timer {
    Duration delay{};
    std::function<void()> callback;
    bool stopped = false;
  };

  ScheduleFunc Schedule() {
    return [this](Duration delay, std::function<void()> callback) -> StopFunc {
      auto t = std::make_shared<timer>(timer{.delay = delay, .callback = std::move(callback)});
      std::lock_guard lock(mu_);
      all_.push_back(t);
      return [this, t] {
        std::lock_guard lock(mu_);
        t->stopped = true;
      };
    };
  }
  std::vector<std::shared_ptr<timer>> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::shared_ptr<timer> Last() {
    std::lock_guard lock(mu_);
    return all_.empty() ? nullptr : all_.back();
  }
  bool Stopped(const std::shared_ptr<timer>& t) {
    std::lock_guard lock(mu_);
    return t->stopped;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<timer>> all_;  // guarded by mu_
};

}  // namespace qb::desktop::service::testutil
