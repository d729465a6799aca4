// A loopback DNS-over-TLS resolver for tests of lookups that bypass the
// local resolver: it terminates TLS with a test certificate and relays each
// length-prefixed query, unchanged, to a real name server over TCP (the
// dnsmasq of NameServer), returning its answer unchanged. It can instead
// stall every query after the handshake. Connections are counted.
//
//   auto dns = NameServer::Start("127.0.0.1", {{"api.steampowered.com", "203.0.113.9"}});
//   DoTServer dot(ca.IssueServer({.common_name = "dns.test", .dns_names = {"dns.test"}}), dns->Address());
//   resolver.Address = dot.Address();   // "127.0.0.1:<port>"
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/test_ca.h"

namespace qb::test {

class DoTServer {
 public:
  // upstream: "127.0.0.1:<port>" of a name server answering over TCP.
  // Throws std::runtime_error when it cannot listen.
  DoTServer(const IssuedCert& cert, std::string upstream);
  ~DoTServer();
  DoTServer(const DoTServer&) = delete;
  DoTServer& operator=(const DoTServer&) = delete;

  std::string Address() const;
  // Hold every later query unanswered until the client leaves or the server stops.
  void SetStalled(bool stalled) { stalled_ = stalled; }
  // TCP connections accepted so far.
  std::size_t Connections() const { return connections_; }

 private:
  void serve();
  void handle(int fd);

  std::string upstream_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace qb::test
