/*
 * Turns each round of observations into a path state, taking the first that applies: a verified
 * direct path, an admitted relay, a lost control channel, the probing window. Unchanged rounds
 * leave Revision alone, since SetState returns early.
 */
#include "tunneltransport/peerfallback/peer_fallback.h"

namespace qb::tunneltransport {

void PeerFallback::SetState(std::string_view state, std::string_view reason) {
  if (State == state && Reason == reason) return;
  State = std::string(state);
  Reason = std::string(reason);
  ++Revision;
}

PeerFallback::outcome PeerFallback::Observe(Time now, bool directVerified, bool relayVerified, bool relayAllowed,
                                            bool controlUsable) {
  if (directVerified) {
    if (directSince == Time{}) directSince = now;
    SetState(kFallbackDirect, "");
    return {.relayWanted = false, .directHeld = now - directSince >= kDirectHoldWindow};
  }
  if (directSince != Time{}) {
    // The direct path was lost: the attempt is over.
    directSince = Time{};
    DirectAttemptCompleted = true;
    SetState(kFallbackRelayPending, "");
  }
  if (relayVerified && relayAllowed) {
    SetState(kFallbackRelay, "");
    return {.relayWanted = true};
  }
  if (!controlUsable) {
    SetState(kFallbackUnreachable, kFallbackControlUnavailable);
    return {};
  }
  if (now - startedAt < kDirectAttemptWindow && !DirectAttemptCompleted) {
    SetState(kFallbackDirectProbing, "");
    return {};
  }
  // Counted from the candidates, not the start: known at 4 s, the attempt completes at 7 s.
  // Revision is raised here because the state may stay the same.
  if (!DirectAttemptCompleted && candidatesAt != Time{} && now - candidatesAt >= kDirectAttemptWindow) {
    DirectAttemptCompleted = true;
    ++Revision;
  }
  // A denial is not listed, so it survives while a relay is still wanted.
  if (State == kFallbackDirectProbing || State == kFallbackRelay || Reason == kFallbackControlUnavailable) {
    SetState(kFallbackRelayPending, "");
  }
  return {.relayWanted = true};
}

}  // namespace qb::tunneltransport
