// The networking engine the network driver starts: our WireGuard tunnel
// behind the driver's engine interface. It reads and writes the driver's
// packet device, binds the UDP port it is given (another free one when that
// is taken), takes its private key and peers through Reconfig and the peer
// lookups, applies the inbound packet filter, watches the host's links and
// addresses on rtnetlink, reports status, session states and per-peer
// counters, and answers in-tunnel pings. What it carries and drops is
// counted in the metrics registry it is given ("engine_tun_packets_read_total",
// "engine_datagrams_sent_total" by path, "engine_packets_dropped_total" by
// reason and the others), added from the data path's own counters on each
// housekeeping pass and at stop, so the packet path itself only bumps
// atomics.
//
//   engine::Factory factory = wgengine::NewFactory(clock);
//   auto eng = QB_TRY(factory(options));
//
// STUN binding requests go from the WireGuard socket itself to the STUN
// node of every region of the relay map (at a new relay map, on ReSTUN and
// every 30 seconds), so the address they report is the NAT's mapping of
// that socket. The socket is IPv4, so STUN asks over IPv4; a STUN host
// known by name is looked up on a thread of the engine's own (resolve), which
// a stop interrupts.
//
// Paths: every 2 seconds each peer's direct endpoints get a discovery ping;
// a pong from a direct address makes that address the peer's WireGuard
// endpoint. A peer whose direct attempt had its 3 seconds without a pong,
// and whose home relay region is in the relay map, is carried through that
// region's relay instead (the per-peer fallback state decides), and moves
// back once a direct pong arrives again. The engine keeps one relay
// connection per region in use: its home region (the one the driver forces,
// else its own choice by the home scores and the measured round trips; none
// while homeless) and the peers' home regions. Relay connections go over
// IPv4 or IPv6 as each relay node's addresses allow (relay::RelayAddresses).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/resolve/resolver.h"
#include "tunneltransport/wireguard/device.h"

namespace qb::tunneltransport::wgengine {

using wireguard::ByteView;

// The engine's own version, reported to relay servers after "quillbrook/".
inline constexpr std::string_view kEngineVersion = "0.1.0";

struct Settings {
  wireguard::Timing timing;
  std::size_t workers = 0;  // decryption workers; 0: one per two cores
  // PEM file of the authorities that relays checked against authorities
  // must chain to; empty: the system's.
  std::string relayTrustAnchors;
  // Where relay and STUN host names are looked up; empty: resolv.conf's.
  resolve::Config resolver;
  // Makes each engine's mapping of its port on the gateway; none, or while
  // nothing is installed in it: the engines map no ports.
  std::shared_ptr<engine::PortMapperHook> portMapper;
};

Result<std::unique_ptr<engine::Engine>> Start(const Clock& clock, engine::Options options, Settings settings = {});

// A factory for the driver; clock must outlive every engine it starts.
engine::Factory NewFactory(const Clock& clock, Settings settings = {});

// Whether the inbound filter lets the IP packet through; exposed for tests.
bool FilterAccepts(const engine::PacketFilter& filter, ByteView packet);

}  // namespace qb::tunneltransport::wgengine
