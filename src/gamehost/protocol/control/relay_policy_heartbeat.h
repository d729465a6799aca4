// The room's relay policy state as the node heartbeat carries it: the
// document is checked whole and encoded when the heartbeat is built, so a
// state that breaks a rule refuses the heartbeat instead of reaching the
// control server.
#pragma once

#include <string>

#include "gamehost/protocol/control/node_frames.h"
#include "tunneltransport/peerfallback/relay_policy_state.h"

namespace qb::gamehost {

class RelayPolicyHeartbeatState final : public HeartbeatRelayPolicyState {
 public:
  explicit RelayPolicyHeartbeatState(tunneltransport::RelayPolicyState state) : state_(std::move(state)) {}
  Result<std::string> MarshalRelayPolicyState() const override;

 private:
  const tunneltransport::RelayPolicyState state_;
};

}  // namespace qb::gamehost
