/*
 * Turns byte counters and direct addresses, observed peer by peer, into concluded sessions and
 * path changes. pathSessionTracker keeps one pathPeerTracker per peer ID, feeds it each
 * observation, fills in the room ID and concludes sessions of peers that vanish. A peer tracker
 * opens a session on traffic, remembers the first direct endpoint and concludes once 120 s have
 * passed. Observations must arrive in time order, since each is compared with the counters and
 * times the one before left behind. deriveLocalPathProfile supplies the local network facts that a
 * session copies when it opens.
 */
#include "desktop/service/relay/path_sessions.h"

#include <array>
#include <set>

namespace qb::desktop::service {

namespace {

// Upper bounds in milliseconds. They must stay ascending, because conclude takes the first one
// that is not below the elapsed time.
constexpr std::array<std::int64_t, 10> kTimeToDirectBuckets = {5000,  10000, 15000, 20000, 25000,
                                                               30000, 45000, 60000, 90000, 120000};
constexpr Duration kPathSessionLength = std::chrono::seconds(120);
constexpr Duration kPathSessionSilence = std::chrono::seconds(120);

bool isZero(Time t) { return t == Time{}; }

bool hasDirect(const PathPeerObservation& o) { return o.DirectAddr.IsValid(); }

}  // namespace

localPathProfile deriveLocalPathProfile(const PathEnvironment& env) {
  localPathProfile p;
  const auto& report = env.ConnectivityReport;
  // One region can't show whether the mapping varies by destination, so fewer than two leave
  // MappingClass at UNKNOWN.
  if (report && report->IPv4RegionLatencies >= 2 && report->MappingVariesByDestIP) {
    p.MappingClass = *report->MappingVariesByDestIP ? "EDM" : "EIM";
  }
  if (env.NetInfo && env.NetInfo->UDP) p.UDP = *env.NetInfo->UDP ? "OK" : "BLOCKED";
  // The order sets the precedence: a disabled setting hides a held mapping, and a held mapping
  // outranks what the report says is available.
  if (!env.PortMappingEnabled) {
    p.PortMapping = "DISABLED";
  } else if (env.NetInfo && env.NetInfo->HavePortMap) {
    p.PortMapping = "ACTIVE";
  } else if (report && (report->UPnP || report->PMP || report->PCP)) {
    // An absent answer counts as false once some protocol has been answered. With all three absent
    // this branch isn't reached and PortMapping stays UNKNOWN.
    const bool any = report->UPnP.value_or(false) || report->PMP.value_or(false) || report->PCP.value_or(false);
    p.PortMapping = any ? "AVAILABLE" : "NONE";
  }
  p.IPv6Global = report && report->GlobalIPv6;
  p.ListenPortFixed = env.ListenPortFixed;
  if (env.FirewallStatus == "failed" || env.FirewallStatus == "removed") {
    p.FirewallRule = "MISSING";
  } else if (env.FirewallStatus == "verified") {
    p.FirewallRule = "PRESENT";
  }
  return p;
}

std::string classifyDirectFamily(const netip::AddrPort& address) {
  if (!address.IsValid()) return "NONE";
  netip::Addr a = address.addr();
  if (a.Is4In6()) a = a.Unmap();
  if (a.Is6()) return "IPV6";
  const auto o = a.As4();
  // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16 and so private, while 32 & 0xf0 is 32 and so
  // public.
  const bool priv = o[0] == 10 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168) || o[0] == 127;
  return priv ? "IPV4_PRIVATE" : "IPV4_PUBLIC";
}

pathPeerTracker::observed pathPeerTracker::observe(Time now, const PathPeerObservation& o,
                                                   const localPathProfile& profile) {
  observed out;
  // 1. A counter that fell (the data plane restarted) only resets the
  // baseline.
  const bool fell = o.TxBytes < lastTxBytes_ || o.RxBytes < lastRxBytes_;
  // A fall in either counter voids the whole step, even if the other rose. Going from 100/100 to
  // 5/5 gives no traffic, and the next step to 6/5 does.
  const bool traffic = !fell && o.TxBytes + o.RxBytes > lastTxBytes_ + lastRxBytes_;
  const bool rxGrew = !fell && o.RxBytes > lastRxBytes_;
  lastTxBytes_ = o.TxBytes;
  lastRxBytes_ = o.RxBytes;

  // 2. Traffic after silence opens a session.
  if (traffic) {
    // Traffic that never pauses moves lastTrafficAt_ forward at each step, so after a session
    // concludes no second one opens until 120 s pass without traffic.
    if (!sessionActive_ && (isZero(lastTrafficAt_) || now - lastTrafficAt_ >= kPathSessionSilence)) {
      sessionActive_ = true;
      sessionStartedAt_ = now;
      // Copied at the start, so a profile that changes during the session does not alter the
      // sample.
      sessionProfile_ = profile;
      firstDirectAt_ = Time{};
      firstDirectFamily_ = "NONE";
      firstDirectSource_ = "NONE";
      rxObserved_ = false;
    }
    lastTrafficAt_ = now;
  }

  // 3. The first direct endpoint of the session.
  if (sessionActive_) {
    if (hasDirect(o) && isZero(firstDirectAt_)) {
      firstDirectAt_ = now;
      firstDirectFamily_ = classifyDirectFamily(o.DirectAddr);
      const std::string& s = o.DirectCandidateSource;
      firstDirectSource_ = (s == "LAN" || s == "STUN" || s == "PORT_MAPPING") ? s : "PEER_DISCOVERED";
    }
    if (rxGrew) rxObserved_ = true;
  }

  // 4, 5. The path and its change.
  const std::string path = hasDirect(o) ? "DIRECT" : (sessionActive_ ? "HOPX" : "UNKNOWN");
  if (path != lastPath_) {
    pathChangedObservation change{.previousPath = lastPath_, .path = path, .addressFamily = "UNKNOWN"};
    if (hasDirect(o)) {
      const netip::Addr a = o.DirectAddr.addr();
      change.addressFamily = (a.Is4() || a.Is4In6()) ? "IPV4" : "IPV6";
    }
    if (sessionActive_ && !isZero(firstDirectAt_)) {
      change.firstDirectMS =
          std::chrono::duration_cast<std::chrono::milliseconds>(firstDirectAt_ - sessionStartedAt_).count();
    }
    lastPath_ = path;
    out.change = std::move(change);
  }

  // 6. A session lasts 120 s.
  if (sessionActive_ && now - sessionStartedAt_ >= kPathSessionLength) out.concluded = conclude(now, o.PeerID);
  return out;
}

// Call this only while a session is active; the callers check. It clears the session's state but
// keeps the counters, lastTrafficAt_ and lastPath_, which the next observation compares against.
pathSampleSession pathPeerTracker::conclude(Time, std::string_view peerID) {
  pathSampleSession s{.PeerID = std::string(peerID),
                      .PeerKind = peerKind_,
                      .SessionStartedAt = sessionStartedAt_,
                      .MappingClass = sessionProfile_.MappingClass,
                      .UDP = sessionProfile_.UDP,
                      .PortMapping = sessionProfile_.PortMapping,
                      .IPv6Global = sessionProfile_.IPv6Global,
                      .ListenPortFixed = sessionProfile_.ListenPortFixed,
                      .FirewallRule = sessionProfile_.FirewallRule};
  if (!isZero(firstDirectAt_)) {
    const Duration elapsed = firstDirectAt_ - sessionStartedAt_;
    s.Outcome = elapsed > std::chrono::seconds(30) ? "DIRECT_AFTER_30S" : "DIRECT_WITHIN_30S";
    // Stands when a gap between observations puts the first direct endpoint past the last bound:
    // 130 s is stored as 120000, while 5001 ms becomes 10000.
    s.TimeToDirectBucketMS = kTimeToDirectBuckets.back();
    for (std::int64_t bound : kTimeToDirectBuckets) {
      if (elapsed <= std::chrono::milliseconds(bound)) {
        s.TimeToDirectBucketMS = bound;
        break;
      }
    }
    s.DirectFamily = firstDirectFamily_;
    s.DirectSource = firstDirectSource_;
  } else {
    s.Outcome = rxObserved_ ? "RELAY_ONLY" : "UNREACHABLE";
  }
  sessionActive_ = false;
  firstDirectAt_ = Time{};
  firstDirectFamily_ = "NONE";
  firstDirectSource_ = "NONE";
  rxObserved_ = false;
  return s;
}

pathSessionTracker::observed pathSessionTracker::observe(const std::vector<PathPeerObservation>& observations,
                                                         Time now, const localPathProfile& profile) {
  observed out;
  std::set<std::string> seen;
  for (const auto& o : observations) {
    if (o.PeerID.empty() || (o.PeerKind != "DEVICE" && o.PeerKind != "GAME_HOST")) continue;
    seen.insert(o.PeerID);
    auto it = peers_.find(o.PeerID);
    if (it == peers_.end() || it->second.peerKind() != o.PeerKind) {
      // A peer whose kind changed starts over; its open session is dropped.
      it = peers_.insert_or_assign(o.PeerID, pathPeerTracker(o.PeerKind)).first;
    }
    auto result = it->second.observe(now, o, profile);
    if (result.concluded) {
      result.concluded->RoomID = roomID_;
      out.sessions.push_back(std::move(*result.concluded));
    }
    if (result.change) out.changes.push_back(std::move(*result.change));
    // Counted after the tracker has run, so a peer without a direct address whose session has just
    // concluded falls in neither count.
    if (o.DirectAddr.IsValid()) {
      ++out.directPeers;
    } else if (it->second.sessionActive()) {
      ++out.relayPeers;
    }
  }
  for (auto& [peerID, tracker] : peers_) {
    if (seen.contains(peerID)) continue;
    if (tracker.sessionActive()) {
      auto s = tracker.conclude(now, peerID);
      s.RoomID = roomID_;
      out.sessions.push_back(std::move(s));
    }
    // The tracker stays in the map with its counters, but a returning peer reports its path as a
    // change from UNKNOWN.
    tracker.forgetPath();
  }
  return out;
}

// Flushes sessions that are still open, however short. Trackers remain, so a second call returns
// nothing until new sessions open.
std::vector<pathSampleSession> pathSessionTracker::concludeAll(Time now) {
  std::vector<pathSampleSession> out;
  for (auto& [peerID, tracker] : peers_) {
    if (!tracker.sessionActive()) continue;
    auto s = tracker.conclude(now, peerID);
    s.RoomID = roomID_;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qb::desktop::service
