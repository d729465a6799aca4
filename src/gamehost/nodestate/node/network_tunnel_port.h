// The UDP port the node selected for its network tunnel, kept so that the
// same port survives restarts and the time it was first chosen is known.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

struct NetworkTunnelPortState {
  std::uint16_t UDPPort = 0;
  Time SelectedAt{};  // when this port was first selected
  Time UpdatedAt{};   // when the selection was last confirmed
  friend bool operator==(const NetworkTunnelPortState&, const NetworkTunnelPortState&) = default;
};

// True exactly for the ports 41,821 to 41,899.
bool ValidNetworkTunnelPort(std::uint16_t port);

// The stored selection; ErrRecordNotFound (unwrapped) when none,
// ErrJournalCorrupt for a row that breaks the rules.
Result<NetworkTunnelPortState> LoadNetworkTunnelPortState(Journal& journal, const Context& ctx);

// Records a selection: the same port keeps its first selection time (the
// update time raised to it if need be); another port, or a damaged row,
// starts over from the candidate. Returns what was written, in whole
// milliseconds. A bad candidate is "%w: network tunnel port state is
// invalid" (ErrInvalidCommand).
Result<NetworkTunnelPortState> SaveNetworkTunnelPortState(Journal& journal, const Context& ctx,
                                                          const NetworkTunnelPortState& candidate);

}  // namespace qb::gamehost
