// Path sessions and the local path profile: the logic that turns the
// driver's per-peer observations (taken every 5 s) into concluded path
// sessions (did a direct path appear, how fast, how was it learned) and path
// changes (direct, relayed, not determined). No input or output of its own;
// only the path telemetry sampler calls it, from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/time/time.h"

namespace qb::desktop::service {

// What the networking engine last reported about the local network.
struct PathNetInfo {
  std::optional<bool> UDP;  // not determined when absent
  bool HavePortMap = false;
  std::optional<bool> UPnP;
  std::optional<bool> PMP;
  std::optional<bool> PCP;
};

// The engine's last connectivity-check report.
struct PathConnectivityReport {
  Time At{};
  bool UDP = false;
  bool IPv4 = false;
  bool IPv6 = false;
  std::optional<bool> MappingVariesByDestIP;
  std::optional<bool> UPnP;
  std::optional<bool> PMP;
  std::optional<bool> PCP;
  std::size_t IPv4RegionLatencies = 0;  // relay regions measured over IPv4
  bool GlobalIPv6 = false;              // a valid global IPv6 address was seen
};

// The local network path at one sampling instant.
struct PathEnvironment {
  std::optional<PathNetInfo> NetInfo;
  std::optional<PathConnectivityReport> ConnectivityReport;
  bool PortMappingEnabled = false;
  bool ListenPortFixed = false;
  std::string FirewallStatus;  // "verified", "failed", "removed", "unverified"
  std::uint64_t LogDroppedEvents = 0;
};

// One peer at one sampling instant.
struct PathPeerObservation {
  std::string PeerID;
  std::string PeerKind;  // "DEVICE" or "GAME_HOST"
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  netip::AddrPort DirectAddr;  // invalid without a direct path
  std::string DirectCandidateSource;
};

struct localPathProfile {
  std::string MappingClass = "UNKNOWN";
  std::string UDP = "UNKNOWN";
  std::string PortMapping = "UNKNOWN";
  bool IPv6Global = false;
  bool ListenPortFixed = false;
  std::string FirewallRule = "UNKNOWN";

  friend bool operator==(const localPathProfile&, const localPathProfile&) = default;
};

// A concluded session, as uploaded.
struct pathSampleSession {
  std::string RoomID;
  std::string PeerID;
  std::string PeerKind;
  Time SessionStartedAt{};
  std::string Outcome;
  std::int64_t TimeToDirectBucketMS = 0;
  std::string DirectFamily = "NONE";
  std::string DirectSource = "NONE";
  std::string MappingClass;
  std::string UDP;
  std::string PortMapping;
  bool IPv6Global = false;
  bool ListenPortFixed = false;
  std::string FirewallRule;

  friend bool operator==(const pathSampleSession&, const pathSampleSession&) = default;
};

struct pathChangedObservation {
  std::string previousPath;
  std::string path;           // "DIRECT", "HOPX" or "UNKNOWN"
  std::string addressFamily;  // "IPV4", "IPV6" or "UNKNOWN"
  std::int64_t firstDirectMS = 0;
};

localPathProfile deriveLocalPathProfile(const PathEnvironment& environment);
// "NONE", "IPV6", "IPV4_PRIVATE" or "IPV4_PUBLIC".
std::string classifyDirectFamily(const netip::AddrPort& address);

class pathPeerTracker {
 public:
  explicit pathPeerTracker(std::string peerKind) : peerKind_(std::move(peerKind)) {}

  struct observed {
    std::optional<pathSampleSession> concluded;  // without RoomID
    std::optional<pathChangedObservation> change;
  };
  observed observe(Time now, const PathPeerObservation& observation, const localPathProfile& profile);
  pathSampleSession conclude(Time now, std::string_view peerID);

  const std::string& peerKind() const { return peerKind_; }
  bool sessionActive() const { return sessionActive_; }
  void forgetPath() { lastPath_ = "UNKNOWN"; }

 private:
  std::string peerKind_;
  Time lastTrafficAt_{};
  std::uint64_t lastTxBytes_ = 0;
  std::uint64_t lastRxBytes_ = 0;
  bool sessionActive_ = false;
  Time sessionStartedAt_{};
  localPathProfile sessionProfile_;
  Time firstDirectAt_{};
  std::string firstDirectFamily_ = "NONE";
  std::string firstDirectSource_ = "NONE";
  bool rxObserved_ = false;
  std::string lastPath_ = "UNKNOWN";
};

class pathSessionTracker {
 public:
  explicit pathSessionTracker(std::string roomID) : roomID_(std::move(roomID)) {}

  struct observed {
    std::vector<pathSampleSession> sessions;
    std::vector<pathChangedObservation> changes;
    int directPeers = 0;
    int relayPeers = 0;
  };
  observed observe(const std::vector<PathPeerObservation>& observations, Time now, const localPathProfile& profile);
  std::vector<pathSampleSession> concludeAll(Time now);

  const std::string& roomID() const { return roomID_; }

 private:
  std::string roomID_;
  std::map<std::string, pathPeerTracker> peers_;
};

}  // namespace qb::desktop::service
