// Name servers for tests of name lookups, in the calling thread's network
// namespace (NetNamespace::Within) or on loopback:
//   - NameServer: Debian's dnsmasq answering fixed A and AAAA records and
//     nothing else (no upstream, no hosts file);
//   - SilentNameServer: a UDP socket that takes queries and never answers,
//     so a lookup against it blocks until it gives up or is stopped.
//
//   auto dns = NameServer::Start("127.0.0.1", {{"relay.test", "fd00::1"}});
//   if (!dns) GTEST_SKIP() << dns.error();
//   config.servers = {dns->Address()};
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qb::test {

class NameServer {
 public:
  // records: (name, address) pairs; address is IPv4 or IPv6 text. listen:
  // the address dnsmasq binds (an IPv6 address without brackets). Why
  // there is none (dnsmasq missing or failing) comes back for GTEST_SKIP or
  // an assertion.
  static std::expected<std::unique_ptr<NameServer>, std::string> Start(
      const std::string& listen, const std::vector<std::pair<std::string, std::string>>& records);
  ~NameServer();  // stops dnsmasq
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // "address:port" ("[v6]:port") as a resolver's server list takes it.
  std::string Address() const;

 private:
  NameServer() = default;
  pid_t pid_ = -1;
  std::string listen_;
  static std::expected<std::unique_ptr<NameServer>, std::string> startOnce(
      const std::string& listen, const std::vector<std::pair<std::string, std::string>>& records);
  std::uint16_t port_ = 0;
  std::string dir_;
};

class SilentNameServer {
 public:
  // Binds a UDP port of the kernel's choice on the address.
  static std::expected<std::unique_ptr<SilentNameServer>, std::string> Start(const std::string& listen);
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  std::string Address() const;
  // Waits until a query has arrived (it stays unanswered); false when none
  // came within the limit.
  bool WaitForQuery(std::chrono::milliseconds limit) const;

 private:
  SilentNameServer() = default;
  int fd_ = -1;
  std::string listen_;
  std::uint16_t port_ = 0;
};

}  // namespace qb::test
