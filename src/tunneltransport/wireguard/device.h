// A WireGuard device without its sockets: the peers with their allowed IPs
// and endpoints, the handshakes, the sessions and their timers. The data
// path hands it batches of packets (from the TUN device) and datagrams (from
// the UDP socket) in buffers it encrypts and decrypts in place; it answers
// through DeviceIo. The transport of the running engine (batched UDP and
// TUN I/O) and the tests (two devices wired back to back) both drive it.
//
//   Device dev(clock, io, {.private_key = key});
//   dev.SetPeer({.public_key = pub, .allowed_ips = {prefix}, .endpoint = ep});
//   dev.HandleTunPackets(slots);      // reader thread of the TUN device
//   dev.HandleDatagrams(datagrams);   // reader thread of the UDP socket
//   dev.RunTimers();                  // every tick of the clock
//
// HandleTunPackets and HandleDatagrams may run at the same time on two
// threads, but each on one thread at a time (each keeps its own scratch);
// HandleTunPackets with a TxScratch of the caller's runs beside them, on
// as many threads as there are scratches (the readers of a multi-queue
// TUN device). HandleDatagrams is OpenDatagrams then DeliverDatagrams: a
// transport may open several batches at once, each with an RxScratch of
// its own, and deliver them one at a time in the order they came. The
// device calls DeviceIo without holding its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/time/clock.h"
#include "tunneltransport/wireguard/messages.h"
#include "tunneltransport/wireguard/noise.h"

namespace qb::tunneltransport::wireguard {

// The protocol's timing constants. The defaults are the protocol's own; a
// test may shorten them to see a rekey without waiting two minutes.
struct Timing {
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  // A retry waits rekey_timeout plus a random part below this, and so does
  // the new handshake after unanswered data, so that peers which lost their
  // sessions together do not keep retrying in lock step.
  Duration rekey_timeout_jitter = std::chrono::milliseconds(333);
  Duration keepalive_timeout = std::chrono::seconds(10);
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};
  std::vector<netip::Prefix> allowed_ips;
  std::optional<netip::AddrPort> endpoint;
  Duration persistent_keepalive{0};
};

struct DeviceConfig {
  // All zero: no key yet (SetPrivateKey); until then the device neither
  // starts nor answers a handshake. Wiped once the device took it.
  Key private_key{};
  Timing timing;
  // Inner MTU; packets are padded to a multiple of 16 bytes up to it.
  std::size_t mtu = 1420;
  // Handshake messages per second above which initiations and responses
  // must carry a valid MAC2 (else they get a cookie reply). 0: always.
  std::size_t under_load_threshold = 128;
  crypto::RandomSource* rng = nullptr;  // SystemRandom() when not set
};

// Bytes reserved before a TUN packet for the transport header, and after it
// for the padding and the tag.
inline constexpr std::size_t kHeadroom = kTransportHeaderSize;
inline constexpr std::size_t kTailroom = 15 + kTagSize;

// One packet read from the TUN device: the IP packet starts at
// buffer[kHeadroom] and is `length` bytes long; buffer has room for the
// tail. After HandleTunPackets, `datagram` is what was sent, or is to be
// sent once sealed (DeviceIo::SealsLater); empty: the packet was dropped or
// held until a handshake completes.
struct TunPacket {
  std::span<std::uint8_t> buffer;
  std::size_t length = 0;
  std::span<const std::uint8_t> datagram;
};

// One datagram read from the UDP socket, decrypted in place.
struct Datagram {
  netip::AddrPort from;
  std::span<std::uint8_t> data;
};

struct Outgoing {
  netip::AddrPort to;
  ByteView data;
};

// A packet HandleTunPackets readied for a transport that seals it later:
// its header written and its padding zeroed, with its counter and a copy
// of its session's send key (wiped with this object), so that the sealing
// needs neither the device nor its lock.
struct UnsealedPacket {
  TunPacket* packet = nullptr;
  netip::AddrPort to;
  std::size_t padded = 0;  // the padded plaintext's length
  std::uint64_t counter = 0;
  SecretKey key;
};

// Seals each packet in its buffer, as HandleTunPackets does itself, and
// appends its datagram to sends; one that fails to seal is dropped. On any
// thread.
void SealPackets(std::span<const UnsealedPacket> packets, std::vector<Outgoing>& sends);

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // Sends datagrams, each to its endpoint, in order.
  virtual void Send(std::span<const Outgoing> datagrams) = 0;
  // Sends the datagrams HandleTunPackets sealed in its packets' buffers.
  // Their bytes stay valid as long as the caller of HandleTunPackets keeps
  // those buffers, so a transport may send them later, from another
  // thread, while its reader fills other buffers.
  virtual void SendSealed(std::span<const Outgoing> datagrams) { Send(datagrams); }
  // Whether the packets HandleTunPackets readies on the calling thread go
  // to SendUnsealed unsealed, for the transport to seal (SealPackets) and
  // send later, on another thread, while that thread reads on.
  virtual bool SealsLater() const { return false; }
  // Takes the packets readied when SealsLater; their buffers stay the
  // caller's of HandleTunPackets, as for SendSealed. The default seals and
  // sends them at once.
  virtual void SendUnsealed(std::span<const UnsealedPacket> packets) {
    std::vector<Outgoing> sends;
    SealPackets(packets, sends);
    if (!sends.empty()) SendSealed(sends);
  }
  // Hands decrypted IP packets to the TUN device.
  virtual void Deliver(std::span<const ByteView> packets) = 0;
};

struct PeerStatus {
  Key public_key{};
  std::optional<netip::AddrPort> endpoint;
  std::vector<netip::Prefix> allowed_ips;
  std::optional<Time> last_handshake;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool has_session = false;
  bool handshaking = false;  // an initiation of ours waits for its response
  int handshake_attempts = 0;
};

struct DeviceCounters {
  std::uint64_t handshakes_completed = 0;
  std::uint64_t cookie_replies_sent = 0;
  std::uint64_t dropped_replay = 0;
  std::uint64_t dropped_invalid = 0;  // failed decryption, bad MACs, bad inner source
  std::uint64_t dropped_no_route = 0;
};

class Device {
 public:
  static Result<std::unique_ptr<Device>> New(const Clock& clock, DeviceIo& io, DeviceConfig config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Key PublicKey() const;
  // Replaces the device's key; every session and handshake ends, since
  // they were made with the old one.
  Error SetPrivateKey(const Key& private_key);

  // Adds the peer or replaces its settings (its sessions stay).
  Error SetPeer(const PeerConfig& peer);
  void RemovePeer(const Key& public_key);
  std::vector<PeerStatus> Peers() const;
  std::optional<PeerStatus> Peer(const Key& public_key) const;
  DeviceCounters Counters() const;

  // The greatest initiation timestamp this device took from each peer key
  // (its replay floor), kept past the peer's removal; a device that replaces
  // this one raises its own to them, so that an initiation answered here is
  // not answered there.
  std::map<Key, Timestamp> TimestampFloors() const;
  // Raises the floor of each key given to its timestamp; a floor never
  // goes down.
  void RaiseTimestampFloors(const std::map<Key, Timestamp>& floors);

  // Sees each datagram that is no WireGuard message (a STUN answer on the
  // same socket), after the batch and outside the device's lock.
  void SetOtherDatagramHook(std::function<void(const Datagram&)> hook);

  // The scratch of one thread that hands the device TUN packets, reused
  // batch after batch.
  class TxScratch {
   public:
    TxScratch();
    ~TxScratch();
    TxScratch(const TxScratch&) = delete;
    TxScratch& operator=(const TxScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
  };

  // On one thread at a time (the device's own scratch).
  void HandleTunPackets(std::span<TunPacket> packets);
  // On any number of threads at once, each with a scratch of its own.
  void HandleTunPackets(std::span<TunPacket> packets, TxScratch& scratch);
  // Opens and delivers the datagrams, with the device's own scratch: on one
  // thread at a time, and not beside a DeliverDatagrams.
  void HandleDatagrams(std::span<Datagram> datagrams);

  // The scratch of one batch of datagrams from its opening to its
  // delivery.
  class RxScratch {
   public:
    RxScratch();
    ~RxScratch();
    RxScratch(const RxScratch&) = delete;
    RxScratch& operator=(const RxScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
  };
  // Authenticates and decrypts the batch's transport messages in place and
  // sorts out the rest; on any number of threads at once, each batch with
  // a scratch of its own. Nothing is accepted yet: the counters are
  // checked at the delivery.
  void OpenDatagrams(std::span<Datagram> datagrams, RxScratch& scratch);
  // The opened batch, in the order the batches were received and one at a
  // time: each counter against its session's replay window (a counter is
  // taken once), the peer's roaming, the packets to DeviceIo::Deliver, the
  // handshake messages answered. The datagrams and the scratch as opened.
  void DeliverDatagrams(std::span<Datagram> datagrams, RxScratch& scratch);

  // Runs the timers due at the clock's current time: handshake retries,
  // rekeying, keepalives and the expiry of old sessions.
  void RunTimers();

  // Starts a handshake with the peer now (unless one was just sent).
  void Handshake(const Key& public_key);

  struct State;

 private:
  explicit Device(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace qb::tunneltransport::wireguard
