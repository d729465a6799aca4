// The per-peer path state of the tunnel transport: whether a peer is reached
// directly, through an admitted relay, is still being probed, waits for a
// relay, or cannot be helped because the control channel is unusable. The
// relay admission runtime drives one per peer with each round of
// observations and reads whether a relay is wanted and whether a direct path
// has held long enough to give an admission back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/time.h"

namespace qb::tunneltransport {

inline constexpr std::string_view kFallbackDirectProbing = "DIRECT_PROBING";
inline constexpr std::string_view kFallbackDirect = "DIRECT";
inline constexpr std::string_view kFallbackRelayPending = "RELAY_PENDING";
inline constexpr std::string_view kFallbackRelay = "RELAY";
inline constexpr std::string_view kFallbackRelayDenied = "RELAY_DENIED";
inline constexpr std::string_view kFallbackUnreachable = "UNREACHABLE";
inline constexpr std::string_view kFallbackControlUnavailable = "CONTROL_UNAVAILABLE";

// How long a direct attempt runs before a relay is wanted, and how long a
// verified direct path must hold before an admission is given back.
inline constexpr Duration kDirectAttemptWindow = std::chrono::seconds(3);
inline constexpr Duration kDirectHoldWindow = std::chrono::seconds(30);

struct PeerFallback {
  std::string State;
  std::string Reason;
  std::uint64_t Revision = 0;  // raised by one at every change of state or reason
  bool DirectAttemptCompleted = false;
  Time startedAt{};
  Time candidatesAt{};  // zero until connection candidates are known
  Time directSince{};   // zero while no direct path is verified

  struct outcome {
    bool relayWanted = false;
    bool directHeld = false;  // a verified direct path for 30 s
  };
  outcome Observe(Time now, bool directVerified, bool relayVerified, bool relayAllowed, bool controlUsable);

  // Records when candidates were first known; later calls change nothing.
  void Candidates(Time now) {
    if (candidatesAt == Time{}) candidatesAt = now;
  }

  // Sets state and reason, raising Revision when either changes: also an
  // outcome the owner learnt elsewhere (a relay denied, a peer offline).
  void SetState(std::string_view state, std::string_view reason);
};

// A fallback that starts probing the direct path now.
inline PeerFallback NewPeerFallback(Time now) {
  return PeerFallback{.State = std::string(kFallbackDirectProbing), .Revision = 1, .startedAt = now};
}

}  // namespace qb::tunneltransport
