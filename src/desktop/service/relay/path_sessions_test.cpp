/*
 * Checks the profile rules, the address classes and the life of a session with hand-made
 * observations and fixed times. peer() builds one observation, and its counters drive the
 * trackers: a rise is traffic, equal values are silence and a fall is a restart. Time is passed in
 * as kStart plus an offset, so two minutes of sampling run without waiting. Some tests use
 * pathPeerTracker directly to see whether a session is open; the others go through
 * pathSessionTracker, which adds room IDs, peer counts and vanished peers.
 */
#include "desktop/service/relay/path_sessions.h"

#include <gtest/gtest.h>

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Must not be zero, because the trackers read a zero Time as "not set".
const Time kStart = Time(std::chrono::seconds(1735689600));

// Dereferences the parse result unchecked, so pass well-formed literals only.
netip::AddrPort addr(std::string_view text) { return *netip::ParseAddrPort(text); }

// The defaults describe one device without a direct path, so most tests give just the two
// counters. An empty direct text leaves DirectAddr invalid, which is how the trackers recognise a
// missing direct path.
PathPeerObservation peer(std::uint64_t tx, std::uint64_t rx, std::string_view direct = "",
                         std::string_view source = "", std::string_view id = "peer-a",
                         std::string_view kind = "DEVICE") {
  PathPeerObservation o{.PeerID = std::string(id), .PeerKind = std::string(kind), .TxBytes = tx, .RxBytes = rx};
  if (!direct.empty()) o.DirectAddr = addr(direct);
  o.DirectCandidateSource = std::string(source);
  return o;
}

TEST(LocalPathProfile, FollowsTheRules) {
  PathEnvironment env;
  // With nothing reported, PortMapping is still known: the setting defaults to off, which gives
  // DISABLED rather than UNKNOWN.
  EXPECT_EQ(deriveLocalPathProfile(env),
            (localPathProfile{.MappingClass = "UNKNOWN", .UDP = "UNKNOWN", .PortMapping = "DISABLED"}));

  env.PortMappingEnabled = true;
  // UDP here is present and false, which gives BLOCKED; an absent value would leave UNKNOWN. In
  // the same way the single answer UPnP = false is enough for NONE.
  env.NetInfo = PathNetInfo{.UDP = false, .HavePortMap = false};
  env.ConnectivityReport = PathConnectivityReport{.MappingVariesByDestIP = true, .UPnP = false,
                                                  .IPv4RegionLatencies = 1, .GlobalIPv6 = true};
  env.ListenPortFixed = true;
  env.FirewallStatus = "removed";
  // One measured region: the mapping answer counts for nothing.
  EXPECT_EQ(deriveLocalPathProfile(env), (localPathProfile{.MappingClass = "UNKNOWN",
                                                           .UDP = "BLOCKED",
                                                           .PortMapping = "NONE",
                                                           .IPv6Global = true,
                                                           .ListenPortFixed = true,
                                                           .FirewallRule = "MISSING"}));
  env.ConnectivityReport->IPv4RegionLatencies = 2;
  // One protocol answering yes outweighs the no from UPnP.
  env.ConnectivityReport->PCP = true;
  env.FirewallStatus = "verified";
  auto p = deriveLocalPathProfile(env);
  EXPECT_EQ(p.MappingClass, "EDM");
  EXPECT_EQ(p.PortMapping, "AVAILABLE");
  EXPECT_EQ(p.FirewallRule, "PRESENT");
  env.NetInfo->HavePortMap = true;
  EXPECT_EQ(deriveLocalPathProfile(env).PortMapping, "ACTIVE");
  env.PortMappingEnabled = false;  // off wins over a held mapping
  EXPECT_EQ(deriveLocalPathProfile(env).PortMapping, "DISABLED");
  env.FirewallStatus = "unverified";
  EXPECT_EQ(deriveLocalPathProfile(env).FirewallRule, "UNKNOWN");
}

TEST(DirectFamily, ClassesAddresses) {
  // The cases sit on the edges of the private ranges: 172.16 is inside and 172.32 outside.
  // Link-local 169.254 and shared 100.64 addresses count as public, and a mapped IPv4 address is
  // classed by the IPv4 address within it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3:1", "IPV4_PRIVATE"},     {"172.16.0.1:1", "IPV4_PRIVATE"},    {"172.32.0.1:1", "IPV4_PUBLIC"},
      {"192.168.1.1:1", "IPV4_PRIVATE"},  {"127.0.0.1:1", "IPV4_PRIVATE"},     {"169.254.1.1:1", "IPV4_PUBLIC"},
      {"100.64.0.1:1", "IPV4_PUBLIC"},    {"8.8.8.8:53", "IPV4_PUBLIC"},       {"[::ffff:192.168.0.9]:5", "IPV4_PRIVATE"},
      {"[2001:db8::1]:7", "IPV6"},        {"[fe80::1]:7", "IPV6"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classifyDirectFamily(addr(text)), want) << text;
  EXPECT_EQ(classifyDirectFamily(netip::AddrPort()), "NONE");
}

// A peer observed every 5 s; the direct endpoint appears at the given offset.
pathSampleSession sessionWithDirectAt(Duration at) {
  pathSessionTracker tracker("room");
  std::vector<pathSampleSession> out;
  // Steps by 1 ms so that an offset off the 5 s grid, such as 5001 ms, is hit exactly. The loop
  // ends when the session concludes, at the 120 s sample, so the offset must come before that.
  for (Duration t = 0s; out.empty(); t += 1ms) {
    // Traffic grows every millisecond-step only at the 5 s grid and at `at`.
    const bool sample = t % 5s == 0s || t == at;
    if (!sample) continue;
    // The added 1 makes the counters rise from 0 to 1 at the first sample, which opens the session
    // at kStart.
    const auto n = static_cast<std::uint64_t>(t / 1ms) + 1;
    // The source is LAN even before the address appears, which has no effect: the tracker reads it
    // only with a valid direct address.
    auto r = tracker.observe({peer(n, n, t >= at ? "192.168.1.2:41641" : "", "LAN")}, kStart + t, {});
    out = r.sessions;
  }
  return out[0];
}

// Bounds are inclusive on both scales. Exactly 5 s stays in bucket 5000 and 5001 ms moves to
// 10000; exactly 30 s is still WITHIN, while 30001 ms is AFTER and falls in bucket 45000.
TEST(PathSessions, TimeToDirectBuckets) {
  const std::vector<std::tuple<Duration, std::string, std::int64_t>> cases = {
      {0s, "DIRECT_WITHIN_30S", 5000},      {5s, "DIRECT_WITHIN_30S", 5000},
      {5001ms, "DIRECT_WITHIN_30S", 10000}, {30s, "DIRECT_WITHIN_30S", 30000},
      {30001ms, "DIRECT_AFTER_30S", 45000}, {119s, "DIRECT_AFTER_30S", 120000},
  };
  for (const auto& [at, outcome, bucket] : cases) {
    auto s = sessionWithDirectAt(at);
    EXPECT_EQ(s.Outcome, outcome) << at.count();
    EXPECT_EQ(s.TimeToDirectBucketMS, bucket) << at.count();
    EXPECT_EQ(s.DirectFamily, "IPV4_PRIVATE");
    EXPECT_EQ(s.DirectSource, "LAN");
    EXPECT_EQ(s.RoomID, "room");
    EXPECT_EQ(s.SessionStartedAt, kStart);
  }
}

TEST(PathSessions, OutcomesWithoutADirectPath) {
  // Received bytes grew: relayed. Only sent bytes grew: unreachable.
  for (const auto& [rxGrows, want] : std::vector<std::pair<bool, std::string>>{{true, "RELAY_ONLY"},
                                                                                 {false, "UNREACHABLE"}}) {
    pathSessionTracker tracker("room");
    std::vector<pathSampleSession> sessions;
    // Observation 24 comes at 24 * 5 = 120 s and concludes the session, so exactly one sample is
    // expected.
    for (int i = 0; i <= 24; ++i) {
      auto r = tracker.observe({peer(10 + i, rxGrows ? 20 + i : 0)}, kStart + i * 5s, {});
      sessions.insert(sessions.end(), r.sessions.begin(), r.sessions.end());
    }
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Outcome, want);
    EXPECT_EQ(sessions[0].DirectFamily, "NONE");
    EXPECT_EQ(sessions[0].DirectSource, "NONE");
    EXPECT_EQ(sessions[0].TimeToDirectBucketMS, 0);
  }
}

TEST(PathSessions, CandidateSourcesOtherThanTheThreeArePeerDiscovered) {
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::string>>{
           {"STUN", "STUN"}, {"PORT_MAPPING", "PORT_MAPPING"}, {"OTHER", "PEER_DISCOVERED"}, {"", "PEER_DISCOVERED"}}) {
    pathSessionTracker tracker("room");
    (void)tracker.observe({peer(1, 1, "8.8.8.8:41641", source)}, kStart, {});
    // Concluding after 1 s is enough, since the source was fixed by the first observation.
    auto s = tracker.concludeAll(kStart + 1s);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].DirectSource, want);
    EXPECT_EQ(s[0].DirectFamily, "IPV4_PUBLIC");
  }
}

TEST(PathSessions, FallingCountersResetTheBaselineOnly) {
  pathPeerTracker tracker("DEVICE");
  (void)tracker.observe(kStart, peer(100, 100), {});
  ASSERT_TRUE(tracker.sessionActive());
  (void)tracker.conclude(kStart + 1s, "peer-a");
  // 130 s later the counters restarted lower: no traffic, no session.
  (void)tracker.observe(kStart + 130s, peer(5, 5), {});
  // The last traffic was 130 s ago, long enough for a new session, so the fall from 100 to 5 is
  // the one thing that prevents it.
  EXPECT_FALSE(tracker.sessionActive());
  // The next rise counts again.
  (void)tracker.observe(kStart + 135s, peer(6, 5), {});
  // The sum went from 10 to 11 against the lowered baseline. The fall did not count as traffic, so
  // the silence still runs from kStart.
  EXPECT_TRUE(tracker.sessionActive());
}

TEST(PathSessions, ANewSessionNeedsTwoMinutesOfSilence) {
  pathSessionTracker tracker("room");
  int sessions = 0;
  // Continuous traffic for 10 minutes: one session at the first traffic.
  for (Duration t = 0s; t <= 600s; t += 5s) {
    const auto n = static_cast<std::uint64_t>(t / 5s) + 1;
    sessions += static_cast<int>(tracker.observe({peer(n, n)}, kStart + t, {}).sessions.size());
  }
  // The session concludes at 120 s. Traffic goes on every 5 s after that, so the silence needed
  // for a second one never builds up.
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(tracker.concludeAll(kStart + 601s).size(), 0u);

  // A pause of exactly 120 s opens a new one.
  pathPeerTracker single("DEVICE");
  (void)single.observe(kStart, peer(1, 1), {});
  (void)single.observe(kStart + 120s, peer(1, 1), {});  // concluded, no traffic
  // The session length alone ends it; the counters did not move at 120 s.
  EXPECT_FALSE(single.sessionActive());
  (void)single.observe(kStart + 240s, peer(2, 2), {});
  EXPECT_TRUE(single.sessionActive());
}

TEST(PathSessions, PathChanges) {
  pathSessionTracker tracker("room");
  // Traffic without a direct endpoint: HOPX while the session is open.
  auto r = tracker.observe({peer(1, 1)}, kStart, {});
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].previousPath, "UNKNOWN");
  EXPECT_EQ(r.changes[0].path, "HOPX");
  EXPECT_EQ(r.changes[0].addressFamily, "UNKNOWN");
  EXPECT_EQ(r.relayPeers, 1);

  // A direct endpoint 10 s later, an IPv4-mapped one.
  r = tracker.observe({peer(2, 2, "[::ffff:10.0.0.2]:41641", "LAN")}, kStart + 10s, {});
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].path, "DIRECT");
  EXPECT_EQ(r.changes[0].addressFamily, "IPV4");
  // The session opened at kStart and the address came 10 s later, hence 10000 ms.
  EXPECT_EQ(r.changes[0].firstDirectMS, 10000);
  EXPECT_EQ(r.directPeers, 1);

  // The peer vanishes: its session concludes, and it comes back from UNKNOWN
  // without a change being reported for the vanishing.
  r = tracker.observe({}, kStart + 15s, {});
  // The session is only 15 s old, but a vanished peer concludes at once. Its tracker forgets the
  // path silently, so no change comes with it.
  EXPECT_EQ(r.sessions.size(), 1u);
  EXPECT_TRUE(r.changes.empty());
  r = tracker.observe({peer(2, 2, "[2001:db8::2]:41641")}, kStart + 20s, {});
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].previousPath, "UNKNOWN");
  EXPECT_EQ(r.changes[0].addressFamily, "IPV6");
  // The counters are still 2/2, so there is no traffic and no session to measure from, though the
  // direct address alone makes a path change.
  EXPECT_EQ(r.changes[0].firstDirectMS, 0);  // no open session

  // Traffic that never pauses: HOPX during the session, UNKNOWN after it.
  pathSessionTracker relayed("room");
  std::vector<std::string> paths;
  for (Duration t = 0s; t <= 125s; t += 5s) {
    const auto n = static_cast<std::uint64_t>(t / 5s) + 1;
    for (const auto& c : relayed.observe({peer(n, n)}, kStart + t, {}).changes) paths.push_back(c.path);
  }
  // At 120 s the path is set before the session concludes, so it is still HOPX. The sample at 125
  // s finds no session and reports UNKNOWN; the loop runs to 125 s to include it.
  EXPECT_EQ(paths, (std::vector<std::string>{"HOPX", "UNKNOWN"}));
}

TEST(PathSessions, IgnoredObservationsAndKindChanges) {
  pathSessionTracker tracker("room");
  auto r = tracker.observe({peer(1, 1, "", "", ""), peer(1, 1, "", "", "x", "RELAY")}, kStart, {});
  // An empty ID and a kind other than DEVICE or GAME_HOST are both skipped before a tracker is
  // made.
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.relayPeers, 0);

  (void)tracker.observe({peer(1, 1)}, kStart, {});
  // Same ID, other kind: a new tracker; the old open session is dropped.
  r = tracker.observe({peer(2, 2, "", "", "peer-a", "GAME_HOST")}, kStart + 5s, {});
  // The replacement starts with counters at zero, so 2/2 counts as traffic and opens its own
  // session at 5 s. That is why the flush below finds one GAME_HOST session and none for DEVICE.
  EXPECT_TRUE(r.sessions.empty());
  auto all = tracker.concludeAll(kStart + 10s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].PeerKind, "GAME_HOST");
  EXPECT_EQ(all[0].SessionStartedAt, kStart + 5s);
}

}  // namespace
}  // namespace qb::desktop::service
