// One ICMP echo through the system's own IP stack, from the tunnel address
// and bound to the tunnel device: proof that the PC, not only the engine,
// reaches a peer over the overlay.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/time/time.h"

namespace qb::desktop::service {

// The round trip of one echo of 32 zero bytes, or an error when no
// successful reply came within the time-out.
Result<Duration> systemICMPEcho(const Context& ctx, netip::Addr source, netip::Addr destination,
                                std::string_view device, Duration timeout);

}  // namespace qb::desktop::service
