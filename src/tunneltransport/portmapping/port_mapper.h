// The engine's port mapper: keeps one UDP mapping of the tunnel's local port
// on the gateway, made in the background by PCP, then NAT-PMP, then UPnP
// (unless the engine disabled it), and announces each mapping on the engine's
// event bus. What RegisterPortMapper installs in the engines' hook.
#pragma once

#include <memory>

#include "base/time/clock.h"
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport::portmapping {

inline constexpr Duration kMappingLifetime = std::chrono::hours(2);
// How long Close waits for the mapping in progress once it is cancelled.
// The exchanges and the search of our own see the cancel within 50 ms, and
// the cancel ends a request to the gateway's IGD in progress; a mapping the
// gateway may already hold is then deleted (at most kMappingDeleteWait). A
// worker still busy after this wait no longer touches the mapper, its bus,
// monitor or clock, maps nothing more, and is joined as soon as it ends by a
// joiner that lives with the process.
inline constexpr Duration kPortMapperCloseWait = std::chrono::seconds(2);

// How often, between renewals, the gateway of a NAT-PMP mapping is asked
// its epoch, so that a restart that lost the mapping is seen.
inline constexpr Duration kGatewayEpochCheck = std::chrono::minutes(1);

// All mapping is off when the engine may only use TCP port 443. view: the
// engine's public view (STUN), which a NAT-PMP mapping's external address
// must agree with to be published; without one, or before STUN answered,
// NAT-PMP publishes nothing (PCP's nonce and UPnP's connection to the
// gateway stand on their own).
std::unique_ptr<engine::PortMapper> newPortMapper(engine::EventBus& bus, engine::Monitor& monitor,
                                                  const engine::PublicView* view, bool upnpDisabled, bool onlyTCP443,
                                                  const Clock& clock);

}  // namespace qb::tunneltransport::portmapping
