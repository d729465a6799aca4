/*
 * Hands the heartbeat's virtual call to the tunneltransport encoder and returns its result
 * unchanged.
 */
#include "gamehost/protocol/control/relay_policy_heartbeat.h"

namespace qb::gamehost {

Result<std::string> RelayPolicyHeartbeatState::MarshalRelayPolicyState() const {
  return tunneltransport::MarshalRelayPolicyState(state_);
}

}  // namespace qb::gamehost
