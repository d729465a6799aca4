// The address forms a download of the node must refuse, each where a forged
// DNS answer for an allowed host could lead (the PC, its LAN, the overlay, a
// local proxy, or through a translator to any of them), and a trap that sees
// any connection to one: a network namespace of the test's own whose
// loopback holds every form the kernel lets it hold, with one listener on
// all of them that takes each connection and closes it.
//
//   auto trap = test::AddressTrap::Make(test::ForgedDownloadAddresses());
//   if (!trap) GTEST_SKIP() << trap.error();
//   auto got = (*trap)->Within([&] { return client.Do(ctx, request); });
//   EXPECT_EQ((*trap)->Accepted(), 0u);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace qb::test {

// Special-purpose IPv4 blocks, IPv6 outside the global unicast range, and
// IPv6 forms carrying a private IPv4 address (10.1.2.3, 127.0.0.1,
// 192.168.1.1): IPv4-mapped, SIIT, IPv4-compatible, NAT64 (both prefixes),
// 6to4 and Teredo.
const std::vector<std::string>& ForgedDownloadAddresses();

class AddressTrap {
 public:
  // The namespace with the addresses given on its loopback (those the
  // kernel refuses there are left out) and the listener, or why there is
  // none (not root, no `ip`), for GTEST_SKIP.
  static std::expected<std::unique_ptr<AddressTrap>, std::string> Make(const std::vector<std::string>& addresses);
  ~AddressTrap();
  AddressTrap(const AddressTrap&) = delete;
  AddressTrap& operator=(const AddressTrap&) = delete;

  // The listener's port, on every address of the namespace.
  uint16_t port() const { return port_; }
  // Connections taken so far.
  std::size_t Accepted() const { return accepted_.load(); }
  // Waits until n connections were taken (false after a minute without).
  bool WaitAccepted(std::size_t n) const;

  // Runs f on the calling thread inside the namespace.
  template <typename F>
  auto Within(F&& f) const {
    return ns_.Within(std::forward<F>(f));
  }

 private:
  explicit AddressTrap(NetNamespace ns) : ns_(std::move(ns)) {}
  void serve();

  NetNamespace ns_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace qb::test
