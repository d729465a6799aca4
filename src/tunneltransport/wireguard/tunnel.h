// A running WireGuard tunnel: a Device joined to a TUN device and a UDP
// socket, with the reader threads, the decryption workers and the timer
// thread. Each queue of the TUN device has its pipeline: its reader and a
// sender thread encrypt a batch between them and the sender sends it with
// one sendmmsg while the reader reads the next. The UDP reader receives:
// a large batch goes in runs to the workers, which decrypt them side by
// side while it receives the next, and the runs are delivered in the
// order they were received, one at a time (the replay windows check the
// counters there), by whichever worker finished the run at the front; a
// small batch with nothing ahead of it the reader decrypts and delivers
// itself, without a hand-over. The delivery writes each flow by one queue
// of the TUN device: itself where that queue's writer is idle, else
// through the writer, so that several flows' packets enter the kernel at
// once. Buffers are made at start and reused.
//
//   auto tunnel = QB_TRY(Tunnel::Start(clock, {.private_key = key, .listen_port = 51820}));
//   QB_CHECK(tunnel->device().SetPeer(peer));
//   ...
//   QB_CHECK(tunnel->Close());
//
// The interface's addresses, routes and MTU are the caller's to set.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "tunneltransport/wireguard/device.h"

namespace qb::tunneltransport::wireguard {

// What the tunnel reads IP packets from and writes them to: a TUN device of
// its own, or one its owner made.
class PacketPort {
 public:
  virtual ~PacketPort() = default;
  // How many queues the port has: each is read by a reader of its own, and
  // the packets of one flow come by one queue.
  virtual std::size_t Queues() const { return 1; }
  // Waits for packets on the queue and reads up to slots.size() of them,
  // each after kHeadroom in its slot. ErrTransportClosed after Close. One
  // reader a queue.
  virtual Result<std::size_t> Read(std::size_t queue, std::span<TunPacket> slots) = 0;
  // Writes the packets, in order, by the queue (a queue takes any packet;
  // the tunnel writes each flow's by one). One writer a queue.
  virtual void Write(std::size_t queue, std::span<const ByteView> packets) = 0;
  // Wakes a blocked Read for good.
  virtual void Close() = 0;
};

// The queues a tunnel's TUN device gets: one a core, up to four (beyond
// that the one UDP reader, which receives every flow, and the delivery in
// the order of receipt are what the others wait for).
std::size_t DefaultTunQueues();

struct TunnelConfig {
  // All zero: set later through the device (no handshakes until then).
  Key private_key{};
  // The packet port; none: a TUN device of the tunnel's own named tun_name
  // (empty lets the kernel choose a name).
  std::shared_ptr<PacketPort> port;
  std::string tun_name;
  // The queues of the tunnel's own TUN device; 0: DefaultTunQueues().
  std::size_t queues = 0;
  // Packets flow only from StartPacketFlow on.
  bool start_paused = false;
  // The UDP port; 0 lets the kernel choose.
  std::uint16_t listen_port = 0;
  // When the port is taken, bind another one instead of failing.
  bool port_fallback = false;
  Timing timing;
  std::size_t mtu = 1420;
  // Decryption workers beside the UDP reader; 0: one per two cores.
  std::size_t workers = 0;
  // Where datagrams to an IPv6 address go instead of the socket (which is
  // IPv4 alone): the engine's relayed paths, whose endpoints are addresses
  // of its own in that family. None: they are sent (and fail) as any other.
  // Called on any thread that sends; must not block.
  std::function<void(const Outgoing&)> divert;
};

// What a tunnel carried since its start, by way: the packet port, the
// socket, and the diversion and injection of relayed datagrams.
struct TunnelCounters {
  std::uint64_t packets_read = 0;     // from the packet port
  std::uint64_t packets_written = 0;  // to the packet port
  std::uint64_t datagrams_sent = 0;   // from the socket
  std::uint64_t datagrams_diverted = 0;
  std::uint64_t datagrams_received = 0;  // by the socket, segments counted apart
  std::uint64_t datagrams_injected = 0;
};

class Tunnel {
 public:
  static Result<std::unique_ptr<Tunnel>> Start(const Clock& clock, TunnelConfig config);
  ~Tunnel();  // closes
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  Device& device();
  // Starts reading the packet port (a tunnel started paused); an error when
  // it was started already.
  Error StartPacketFlow();
  bool PacketFlowStarted() const;
  // Sees every decrypted batch before the packet port does and appends to
  // passed the packets the port gets; the rest are dropped (the inbound
  // packet filter, replies the engine waits for itself). A batch at a time,
  // so that what the hook reads for all packets it reads once.
  using InboundHook = std::function<void(std::span<const ByteView> packets, std::vector<ByteView>& passed)>;
  void SetInboundHook(InboundHook hook);
  // Encrypts and sends packets as if read from the packet port (a ping the
  // engine makes itself). Each buffer as for TunPacket.
  void Inject(std::span<TunPacket> packets);
  // Sends one datagram from the tunnel's socket (a STUN request, whose
  // answer shows the NAT's mapping of that very socket), or through the
  // diversion for an IPv6 address.
  void SendDatagram(const netip::AddrPort& to, ByteView data);
  // Handles datagrams that arrived another way (through a relay) as if the
  // socket had read them; taken in turn with the socket's reader.
  void InjectDatagrams(std::span<Datagram> datagrams);
  std::uint16_t ListenPort() const;
  // The name of the tunnel's own TUN device; empty with a given port.
  const std::string& TunName() const;
  TunnelCounters Counters() const;
  // The device's counters; once closed, what they were when its last
  // pipeline ended (the device itself is gone).
  DeviceCounters DeviceCounts() const;
  // The packet port's queues, each with its pipeline.
  std::size_t Queues() const;
  // Whether the socket took UDP GSO and GRO.
  bool Gso() const;
  bool Gro() const;

  // Stops the threads and closes the device and the socket; the first
  // failure of a reader thread, if any.
  Error Close();

  struct Impl;

 private:
  explicit Tunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::tunneltransport::wireguard
