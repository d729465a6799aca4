// The networking engine the network driver starts: our WireGuard tunnel
// behind the driver's engine interface. It reads and writes the driver's
// packet device, binds the UDP port it is given (another free one when that
// is taken), takes its private key and peers through Reconfig and the peer
// lookups, applies the inbound packet filter, watches the host's links and
// addresses on rtnetlink, reports status, session states and per-peer
// counters, and answers in-tunnel pings.
//
//   engine::Factory factory = wgengine::NewFactory(clock);
//   auto eng = QB_TRY(factory(options));
//
// STUN binding requests go from the WireGuard socket itself to the STUN
// node of every region of the relay map (at a new relay map, on ReSTUN and
// every 30 seconds), so the address they report is the NAT's mapping of
// that socket. Not built yet: discovery pings and relays. The relay map and
// home region are kept and reported, and a discovery ping fails with an
// error saying so.
#pragma once

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/wireguard/device.h"

namespace qb::tunneltransport::wgengine {

using wireguard::ByteView;

// The engine's own version, reported to relay servers after "quillbrook/".
inline constexpr std::string_view kEngineVersion = "0.1.0";

struct Settings {
  wireguard::Timing timing;
  std::size_t workers = 0;  // encryption workers; 0: one per two cores
};

Result<std::unique_ptr<engine::Engine>> Start(const Clock& clock, engine::Options options, Settings settings = {});

// A factory for the driver; clock must outlive every engine it starts.
engine::Factory NewFactory(const Clock& clock, Settings settings = {});

// Whether the inbound filter lets the IP packet through; exposed for tests.
bool FilterAccepts(const engine::PacketFilter& filter, ByteView packet);

}  // namespace qb::tunneltransport::wgengine
