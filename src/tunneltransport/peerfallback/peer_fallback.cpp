#include "tunneltransport/peerfallback/peer_fallback.h"

namespace qb::tunneltransport {

void PeerFallback::set(std::string_view state, std::string_view reason) {
  if (State == state && Reason == reason) return;
  State = std::string(state);
  Reason = std::string(reason);
  ++Revision;
}

PeerFallback::outcome PeerFallback::Observe(Time now, bool directVerified, bool relayVerified, bool relayAllowed,
                                            bool controlUsable) {
  if (directVerified) {
    if (directSince == Time{}) directSince = now;
    set(kFallbackDirect, "");
    return {.relayWanted = false, .directHeld = now - directSince >= kDirectHoldWindow};
  }
  if (directSince != Time{}) {
    // The direct path was lost: the attempt is over.
    directSince = Time{};
    DirectAttemptCompleted = true;
    set(kFallbackRelayPending, "");
  }
  if (relayVerified && relayAllowed) {
    set(kFallbackRelay, "");
    return {.relayWanted = true};
  }
  if (!controlUsable) {
    set(kFallbackUnreachable, kFallbackControlUnavailable);
    return {};
  }
  if (now - startedAt < kDirectAttemptWindow && !DirectAttemptCompleted) {
    set(kFallbackDirectProbing, "");
    return {};
  }
  if (!DirectAttemptCompleted && candidatesAt != Time{} && now - candidatesAt >= kDirectAttemptWindow) {
    DirectAttemptCompleted = true;
    ++Revision;
  }
  if (State == kFallbackDirectProbing || State == kFallbackRelay || Reason == kFallbackControlUnavailable) {
    set(kFallbackRelayPending, "");
  }
  return {.relayWanted = true};
}

}  // namespace qb::tunneltransport
