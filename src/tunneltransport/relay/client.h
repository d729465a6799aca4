// The engine's connection to one relay node: TLS over TCP to the node's
// relay port, over IPv4 or IPv6 (RelayAddresses), the server checked by the
// node's TLS identity, the node key
// proven to the server, then WireGuard datagrams to and from peers by their
// node keys. It connects on a thread of its own, reconnects with backoff
// when the connection drops, pings the server every 5 seconds to measure
// the round trip and to find a dead connection, and hands every received
// datagram to its owner.
//
// The server's certificate is checked as the node's CertName says:
//   "sha256-raw:<64 hex digits>"  the leaf certificate's SHA-256 must be
//                                 that (either case), within its validity;
//                                 the chain is not consulted;
//   ""                            the chain must lead to a trusted
//                                 authority (the system's, or the trust
//                                 anchors given) and name the host: an
//                                 IP address when HostName is one (a
//                                 trailing dot aside), else the DNS name.
// Any other CertName is refused, and so is an unverified connection:
// InsecureForTests is not honoured.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/relay/frame.h"
#include "tunneltransport/resolve/resolver.h"

namespace qb::tunneltransport::relay {

class FramedStream;

inline constexpr auto kPingInterval = std::chrono::seconds(5);
// A ping unanswered this long ends the connection.
inline constexpr auto kPingDeadline = std::chrono::seconds(15);
inline constexpr auto kConnectLimit = std::chrono::seconds(5);
inline constexpr auto kMaximumBackoff = std::chrono::seconds(15);

struct ClientOptions {
  engine::RelayNode node;
  // The WireGuard private key, held by its one owner (the engine's key);
  // the client keeps no copy of its own.
  engine::PrivateKeyRef nodePrivateKey;
  std::string applicationName;         // at most 64 bytes
  // PEM file of trust anchors for a node checked against authorities; empty:
  // the system's.
  std::string trustAnchorsFile;
  // On the client's thread, for every datagram a peer sent through the relay.
  std::function<void(const Key& from, std::span<std::uint8_t> datagram)> onPacket;
  // On the client's thread, for every frame the server sent once registered.
  std::function<void()> onFrame;
  // Where the node's host name is looked up.
  resolve::Config resolver;
};

// How long the node's host name may take to resolve.
inline constexpr auto kResolveLimit = std::chrono::seconds(5);

class Client {
 public:
  // Starts connecting at once.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a datagram to the peer; false (dropped) when not registered with
  // the server or when the queue is full.
  bool Send(const Key& to, ByteView datagram);
  // Registered with the server now.
  bool Connected() const;
  // The latest round trip of a ping, none before the first pong.
  std::optional<Duration> Latency() const;
  // Why the last connection attempt or connection ended, "" when none did.
  std::string LastError() const;
  int RegionID() const { return options_.node.RegionID; }

  // Ends the connection and joins the thread; idempotent. Returns within
  // about 100 ms, also while the node's host name is being looked up.
  void Close();

 private:
  void run();
  Error session();

  const ClientOptions options_;
  std::atomic<bool> stop_{false};
  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::shared_ptr<FramedStream> stream_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::optional<Duration> latency_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Whether the node's TLS identity is one the client can check (above).
Error CheckNodeIdentity(const engine::RelayNode& node);

// The addresses the client connects to, in the order it tries them. Each
// family comes from its own field: an address there is used as it stands,
// "none" means that family is never tried, and "" takes the family's
// addresses from HostName (the literal itself, or its lookup). A node of a
// fixed IPv4 address with IPv6 "none" is thus reached over IPv4 alone. Both
// families are interleaved, IPv6 first (RFC 8305), and ConnectTCP gives each
// a head start of kConnectAttemptDelay over the next. A failed lookup fails
// the call only when no address is left.
Result<std::vector<netip::AddrPort>> RelayAddresses(const engine::RelayNode& node, const resolve::Config& resolver,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::atomic<bool>& stop);

}  // namespace qb::tunneltransport::relay
