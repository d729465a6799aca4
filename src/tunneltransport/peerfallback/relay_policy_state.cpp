/*
 * Checks a relay policy state and encodes it as JSON, or refuses it as a whole. The checks run
 * from the top-level identifiers and counters to each peer in turn, then to the summary flag,
 * which needs the count of reached peers. Encoding comes last, followed by the size limit. Each
 * refusal gives the same error, so a caller learns that the state is invalid but not which rule it
 * broke.
 */
#include "tunneltransport/peerfallback/relay_policy_state.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json/bind.h"
#include "base/uuid/uuid.h"
#include "tunneltransport/peerfallback/peer_fallback.h"

namespace qb::tunneltransport {

// The encoded form: the same fields, the peer list present.
struct encodedRelayPolicyState {
  std::string RoomID;
  std::uint64_t SessionGeneration = 0;
  std::uint64_t RuntimeGeneration = 0;
  std::uint64_t StateRevision = 0;
  bool PartiallyAvailable = false;
  std::vector<RelayPeerState> Peers;
};

QB_JSON_FIELDS(RelayPeerState, field("peer_kind", &RelayPeerState::PeerKind),
               field("peer_id", &RelayPeerState::PeerID), field("attempt_id", &RelayPeerState::AttemptID),
               field("state", &RelayPeerState::State), field("reason", &RelayPeerState::Reason),
               field("state_revision", &RelayPeerState::StateRevision),
               field("direct_attempt_completed", &RelayPeerState::DirectAttemptCompleted));

QB_JSON_FIELDS(encodedRelayPolicyState, field("room_id", &encodedRelayPolicyState::RoomID),
               field("session_generation", &encodedRelayPolicyState::SessionGeneration),
               field("runtime_generation", &encodedRelayPolicyState::RuntimeGeneration),
               field("state_revision", &encodedRelayPolicyState::StateRevision),
               field("partially_available", &encodedRelayPolicyState::PartiallyAvailable),
               field("peers", &encodedRelayPolicyState::Peers));

namespace {

// The largest integer a JSON number carries exactly (2^53 - 1).
constexpr std::uint64_t kLargestExactNumber = (std::uint64_t{1} << 53) - 1;

// The array size must follow the list. With fewer entries than the size, the rest would be empty
// views, and knownReason would then accept an empty reason.
constexpr std::array<std::string_view, 9> kRelayPolicyReasons = {
    "PEER_OFFLINE",        "FREE_RELAY_BUSY",     "CAPACITY_UNKNOWN",
    "NO_OFFICIAL_RELAY",   "RELAY_UNAVAILABLE",   "ROOM_UNAUTHORIZED",
    kFallbackControlUnavailable, "POLICY_SYNC_TIMEOUT", "CLIENT_UPGRADE_REQUIRED"};

// The nil identifier is well formed but names nothing, so it is refused separately.
bool canonicalID(std::string_view text) {
  return uuid::ValidCanonical(text) && text != "00000000-0000-0000-0000-000000000000";
}

// Zero is refused as well as anything above 9007199254740991, so a counter left at its default
// does not pass.
bool countable(std::uint64_t n) { return n >= 1 && n <= kLargestExactNumber; }

bool knownReason(std::string_view reason) {
  return std::find(kRelayPolicyReasons.begin(), kRelayPolicyReasons.end(), reason) != kRelayPolicyReasons.end();
}

// The state and reason rule; available says whether the peer is reached.
bool validStateAndReason(const RelayPeerState& peer, bool& available) {
  // A reached, probing or pending peer must carry no reason; an unreachable or denied one must
  // carry a listed reason, and an empty one is not listed. Any other state text is refused.
  const std::string_view state = peer.State;
  if (state == kFallbackDirect || state == kFallbackRelay) {
    available = true;
    return peer.Reason.empty();
  }
  available = false;
  if (state == kFallbackDirectProbing || state == kFallbackRelayPending) return peer.Reason.empty();
  if (state == kFallbackUnreachable || state == kFallbackRelayDenied) return knownReason(peer.Reason);
  return false;
}

}  // namespace

Result<std::string> MarshalRelayPolicyState(const RelayPolicyState& state) {
  if (!canonicalID(state.RoomID)) return Fail(ErrInvalidRelayPolicyObservation);
  if (!countable(state.SessionGeneration) || !countable(state.RuntimeGeneration) ||
      !countable(state.StateRevision)) {
    return Fail(ErrInvalidRelayPolicyObservation);
  }
  // An absent list is refused, while an empty one passes and then requires PartiallyAvailable to
  // be false.
  if (!state.Peers || state.Peers->size() > kRelayPolicyPeerLimit) return Fail(ErrInvalidRelayPolicyObservation);
  std::size_t available = 0;
  std::string previousKey;
  for (const RelayPeerState& peer : *state.Peers) {
    if ((peer.PeerKind != "DEVICE" && peer.PeerKind != "GAME_HOST") || !canonicalID(peer.PeerID)) {
      return Fail(ErrInvalidRelayPolicyObservation);
    }
    if (!canonicalID(peer.AttemptID) || !countable(peer.StateRevision)) return Fail(ErrInvalidRelayPolicyObservation);
    // The kind leads the key, so every device sorts before every game host.
    std::string key = peer.PeerKind + "/" + peer.PeerID;
    // Keys must rise strictly, which rules out duplicates as well as disorder. An empty
    // previousKey means the first peer, since a real key contains at least the slash.
    if (!previousKey.empty() && key <= previousKey) return Fail(ErrInvalidRelayPolicyObservation);
    previousKey = std::move(key);
    bool reached = false;
    if (!validStateAndReason(peer, reached)) return Fail(ErrInvalidRelayPolicyObservation);
    if (reached) ++available;
  }
  // True only for a mixture: 2 of 3 peers reached is partial, 0 of 3 and 3 of 3 are not. The
  // caller's flag has to agree; it is not corrected here.
  const bool partial = available > 0 && available < state.Peers->size();
  if (state.PartiallyAvailable != partial) return Fail(ErrInvalidRelayPolicyObservation);

  auto encoded = json::Marshal(encodedRelayPolicyState{.RoomID = state.RoomID,
                                                       .SessionGeneration = state.SessionGeneration,
                                                       .RuntimeGeneration = state.RuntimeGeneration,
                                                       .StateRevision = state.StateRevision,
                                                       .PartiallyAvailable = state.PartiallyAvailable,
                                                       .Peers = *state.Peers});
  // The length is known only after encoding. A document over the limit is refused, not shortened.
  if (!encoded || encoded->size() > kRelayPolicyDocumentLimit) return Fail(ErrInvalidRelayPolicyObservation);
  return std::move(*encoded);
}

}  // namespace qb::tunneltransport
