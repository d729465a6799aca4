// The room's relay policy state as the game host's node heartbeat carries
// it: one entry per peer with its PeerFallback state, checked whole before
// it is encoded, so that a heartbeat never carries a document the control
// server would have to reject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::tunneltransport {

inline const Error ErrInvalidRelayPolicyObservation = Error::New("invalid relay policy observation");

// Most peers one document may list, and its longest encoding.
inline constexpr std::size_t kRelayPolicyPeerLimit = 1000;
inline constexpr std::size_t kRelayPolicyDocumentLimit = 262144;

struct RelayPeerState {
  std::string PeerKind;   // "DEVICE" or "GAME_HOST"
  std::string PeerID;     // canonical lower-case UUID, not nil
  std::string AttemptID;  // the current admission attempt; canonical, not nil
  std::string State;      // a PeerFallback state
  std::string Reason;     // empty unless State is "UNREACHABLE" or "RELAY_DENIED"
  std::uint64_t StateRevision = 0;
  bool DirectAttemptCompleted = false;
};

struct RelayPolicyState {
  std::string RoomID;
  std::uint64_t SessionGeneration = 0;
  std::uint64_t RuntimeGeneration = 0;
  std::uint64_t StateRevision = 0;
  // True when some peers but not all are "DIRECT" or "RELAY".
  bool PartiallyAvailable = false;
  // Required (an empty list is fine); strictly ascending by kind "/" ID.
  std::optional<std::vector<RelayPeerState>> Peers;
};

// The document's JSON: keys in the order of the records above, no white
// space. Any broken rule fails the whole document with
// ErrInvalidRelayPolicyObservation and no bytes.
Result<std::string> MarshalRelayPolicyState(const RelayPolicyState& state);

}  // namespace qb::tunneltransport
