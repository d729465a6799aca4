// A relay server for tests: TLS on a port of its own with a certificate of
// the test CA, the greeting that makes each client prove its node key, and
// forwarding of datagrams between registered clients by node key. It
// counts what it forwarded, so a test can tell traffic went through it.
//
//   qb::test::TestCA ca;
//   auto relay = qb::test::RelayServer::Start(ca, "127.0.0.1");      // port chosen by the kernel
//   node.CertName = "sha256-raw:" + relay->LeafSHA256();
//   node.RelayPort = relay->Port();
//
// Start binds in the calling thread's network namespace (NetNamespace::Within).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "support/test_ca.h"
#include "tunneltransport/relay/frame.h"

namespace qb::test {

// How a relay misbehaves, for the tests of its clients; the default speaks
// the protocol.
struct RelayServerBehaviour {
  // Sent in place of the 101 that switches to the relay protocol, whatever
  // the request; the protocol goes on after an answer of status 101, and the
  // connection ends after any other.
  std::string upgradeAnswer;
  // Sent in place of the accept that ends the greeting (the server's
  // information); the connection stays open.
  std::optional<tunneltransport::relay::Bytes> afterHello;
  // Answers no ping.
  bool silent = false;
};

class RelayServer {
 public:
  // address: the IPv4 or IPv6 address to listen on (the certificate names
  // it); port 0 lets the kernel choose.
  static Result<std::unique_ptr<RelayServer>> Start(const TestCA& ca, const std::string& address,
                                                    std::uint16_t port = 0, RelayServerBehaviour behaviour = {});
  ~RelayServer();  // Stop
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Lower-case hex of the leaf certificate's SHA-256 (DER).
  const std::string& LeafSHA256() const { return leafSHA256_; }
  std::uint64_t Forwarded() const { return forwarded_.load(); }
  std::size_t Registered() const;
  // Whether a client with that node key is registered now.
  bool HasClient(const tunneltransport::relay::Key& key) const;
  // The application names of the hellos received, in order.
  std::vector<std::string> ApplicationNames() const;
  // Drops every connection and listens no more.
  void Stop();

 private:
  struct Conn;
  RelayServer() = default;
  void acceptLoop() EXCLUDES(mu_);
  void serve(std::shared_ptr<Conn> conn, int fd) EXCLUDES(mu_);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::string leafSHA256_;
  void* tls_ = nullptr;  // SSL_CTX
  RelayServerBehaviour behaviour_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  mutable sync::Mutex mu_;
  std::map<tunneltransport::relay::Key, std::shared_ptr<Conn>> clients_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::string> applicationNames_ GUARDED_BY(mu_);
  std::thread acceptThread_;
};

}  // namespace qb::test
