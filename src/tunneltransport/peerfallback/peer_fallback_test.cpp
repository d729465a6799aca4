/*
 * Drives the per-peer path state with times counted from one fixed start, so the 3-second and
 * 30-second windows pass through the time argument and nothing sleeps. The four flags of Observe
 * are, in order: direct verified, relay verified, relay allowed, control usable.
 */
#include "tunneltransport/peerfallback/peer_fallback.h"

#include <gtest/gtest.h>

namespace qb::tunneltransport {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time(std::chrono::seconds(1735689600));

PeerFallback fresh() { return NewPeerFallback(kStart); }

TEST(PeerFallback, ProbesThenWantsARelay) {
  auto m = fresh();
  auto o = m.Observe(kStart + 1s, false, false, false, true);
  EXPECT_FALSE(o.relayWanted);
  EXPECT_EQ(m.State, kFallbackDirectProbing);
  EXPECT_EQ(m.Revision, 1u);
  // The window check is strict, so a round at exactly 3 s already lies outside it.
  o = m.Observe(kStart + 3s, false, false, false, true);
  EXPECT_TRUE(o.relayWanted);
  EXPECT_EQ(m.State, kFallbackRelayPending);
  EXPECT_EQ(m.Revision, 2u);
  EXPECT_FALSE(m.DirectAttemptCompleted);  // no candidates were known

  // Candidates known for 3 s complete the attempt, with a revision.
  m.Candidates(kStart + 4s);
  m.Candidates(kStart + 5s);  // the first time counts
  (void)m.Observe(kStart + 6s, false, false, false, true);
  EXPECT_FALSE(m.DirectAttemptCompleted);
  (void)m.Observe(kStart + 7s, false, false, false, true);
  // Known at 4 s and complete at 7 s. The state stays pending throughout, so the third revision
  // comes from the completed attempt alone.
  EXPECT_TRUE(m.DirectAttemptCompleted);
  EXPECT_EQ(m.Revision, 3u);
}

TEST(PeerFallback, DirectHoldsAfterThirtySecondsAndLosingItEndsTheAttempt) {
  auto m = fresh();
  auto o = m.Observe(kStart + 1s, true, false, false, true);
  EXPECT_EQ(m.State, kFallbackDirect);
  EXPECT_FALSE(o.directHeld);
  // The hold counts from the first verified round at 1 s: this is 29 s, and the round at 31 s
  // reaches the full 30.
  o = m.Observe(kStart + 30s, true, false, false, true);
  EXPECT_FALSE(o.directHeld);
  o = m.Observe(kStart + 31s, true, false, false, true);
  EXPECT_TRUE(o.directHeld);
  EXPECT_FALSE(o.relayWanted);

  // One round without the direct path ends the attempt for good; the probing window is not started
  // again.
  o = m.Observe(kStart + 32s, false, false, false, true);
  EXPECT_TRUE(m.DirectAttemptCompleted);
  EXPECT_EQ(m.State, kFallbackRelayPending);
  EXPECT_TRUE(o.relayWanted);
  EXPECT_EQ(m.directSince, Time{});
}

TEST(PeerFallback, RelayOnlyWhenAllowedAndControlDecidesTheRest) {
  auto m = fresh();
  auto o = m.Observe(kStart + 5s, false, true, false, true);  // relayed but not admitted
  EXPECT_EQ(m.State, kFallbackRelayPending);
  o = m.Observe(kStart + 6s, false, true, true, true);
  EXPECT_EQ(m.State, kFallbackRelay);
  EXPECT_TRUE(o.relayWanted);

  o = m.Observe(kStart + 7s, false, false, false, false);
  EXPECT_EQ(m.State, kFallbackUnreachable);
  EXPECT_EQ(m.Reason, kFallbackControlUnavailable);
  EXPECT_FALSE(o.relayWanted);
  // Control back: the unreachable state for lack of control becomes pending.
  o = m.Observe(kStart + 8s, false, false, false, true);
  EXPECT_EQ(m.State, kFallbackRelayPending);
  EXPECT_EQ(m.Reason, "");
  EXPECT_TRUE(o.relayWanted);

  // A denial stays as it is while a relay is still wanted.
  m.SetState(kFallbackRelayDenied, "FREE_RELAY_BUSY");
  // Taken after the denial, which raised the revision itself.
  const auto revision = m.Revision;
  o = m.Observe(kStart + 9s, false, false, false, true);
  EXPECT_EQ(m.State, kFallbackRelayDenied);
  EXPECT_EQ(m.Revision, revision);
  EXPECT_TRUE(o.relayWanted);
}

}  // namespace
}  // namespace qb::tunneltransport
