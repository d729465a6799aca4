// What the engine reports: its status (local and mapped addresses, the home
// region's code, each peer's path and counters) to the status callback,
// the peers' session states to theirs, the network check (STUN rounds over
// the WireGuard socket to every region's STUN node, with the lookups of
// STUN hosts known by name) to the network-info callback, and the data
// path's and the tunnel's counters to the metrics registry.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/stun/stun.h"
#include "tunneltransport/wgengine/configuration.h"
#include "tunneltransport/wgengine/lifetime.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {

class EngineStatus {
 public:
  // mapper: the engine's port mapper; null: none. view: where each STUN
  // round's public address goes (the port mapper's view).
  EngineStatus(const Clock& clock, const engine::Options& options, const Settings& settings, wireguard::Tunnel& tunnel,
               const Lifetime& lifetime, const Configuration& config, engine::PortMapper* mapper,
               engine::PublicView& view)
      : clock_(clock),
        options_(options),
        settings_(settings),
        tunnel_(tunnel),
        lifetime_(lifetime),
        config_(config),
        mapper_(mapper),
        view_(view) {}

  void SetStatusCallback(std::function<void(const engine::Status&, const Error&)> cb);
  void SetPeerSessionStateCallback(std::function<void(const engine::Key&, int)> cb);
  void SetNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> cb);

  // A status for the callback at the next housekeeping pass.
  void Request() { status_wanted_ = true; }
  engine::Status Current() const;
  engine::WireGuardPeer Peer(const engine::Key& peer) const;

  // A STUN round at the next housekeeping pass.
  void ReSTUN() { restun_ = true; }
  std::optional<engine::NetCheckReport> LastReport() const;
  // The round trips the last report measured to each region.
  std::map<int, Duration> RegionLatency() const;
  std::optional<Duration> ReportedLatency(int region) const;
  // A STUN binding response on the WireGuard socket. On the tunnel's
  // receive thread.
  void OnStun(const wireguard::Datagram& d);

  // The housekeeping thread's passes.
  void SessionStates();
  void StunRound();
  void NotifyIfWanted();
  // Adds what the tunnel, the device and the data path (filtered: the
  // packets its filter refused) counted since the last call to the
  // engine's metrics. The housekeeping thread's, and Stop's once that
  // thread has ended.
  void PublishMetrics(std::uint64_t filtered);
  // The session states forget every peer.
  void ClearSessionStates();

  // The lookup thread: resolves the STUN hosts the rounds ask for, one at a
  // time, again once an answer is older than a STUN interval. A stop ends a
  // lookup in progress, so Stop never waits out a silent name server.
  void Lookups(std::stop_token st) EXCLUDES(lookup_mu_);

 private:
  struct HostLookup {
    bool wanted = false;
    std::optional<netip::Addr> addr;              // the latest answer
    std::chrono::steady_clock::time_point due{};  // when to look it up again
  };
  struct StunPending {
    int region = 0;
    std::chrono::steady_clock::time_point sent;
  };
  struct StunResult {
    int region = 0;
    netip::AddrPort mapped;
    Duration rtt{};
  };

  std::vector<netip::Addr> interfaceAddresses() const;
  std::optional<netip::AddrPort> stunTarget(const engine::RelayNode& n) EXCLUDES(lookup_mu_);
  void finishStunRound() EXCLUDES(mu_);

  const Clock& clock_;
  const engine::Options& options_;
  const Settings& settings_;
  wireguard::Tunnel& tunnel_;
  const Lifetime& lifetime_;
  const Configuration& config_;
  engine::PortMapper* const mapper_;
  engine::PublicView& view_;

  mutable sync::Mutex mu_;
  std::function<void(const engine::Status&, const Error&)> status_cb_ GUARDED_BY(mu_);
  std::function<void(const engine::Key&, int)> session_cb_ GUARDED_BY(mu_);
  std::function<void(const engine::NetworkInfo&)> netinfo_cb_ GUARDED_BY(mu_);
  std::map<engine::Key, int> states_ GUARDED_BY(mu_);
  std::map<stun::TransactionID, StunPending> stun_pending_ GUARDED_BY(mu_);
  std::vector<StunResult> round_results_ GUARDED_BY(mu_);
  std::optional<engine::NetCheckReport> report_ GUARDED_BY(mu_);
  std::atomic<bool> status_wanted_{false};
  std::atomic<bool> restun_{false};

  // Of the housekeeping thread alone (and of Stop once it has ended).
  bool round_open_ = false;
  std::chrono::steady_clock::time_point round_started_{};
  std::chrono::steady_clock::time_point next_stun_{};
  // The counts PublishMetrics has added to the metrics so far.
  struct Published {
    std::uint64_t read = 0, written = 0, sent = 0, diverted = 0, received = 0, injected = 0;
    std::uint64_t handshakes = 0, cookies = 0, replay = 0, invalid = 0, noRoute = 0, filtered = 0;
  } published_;

  sync::Mutex lookup_mu_;
  sync::StoppableCondVar lookup_cv_;
  std::map<std::string, HostLookup> hosts_ GUARDED_BY(lookup_mu_);
};

}  // namespace qb::tunneltransport::wgengine
