/*
 * Builds a network namespace with the wanted addresses on its loopback, opens one listener there
 * and counts what connects from a thread. Make prepares addresses, socket and stop pipe before the
 * thread starts, so the thread sees finished members. The atomic count is what the thread shares
 * with the test, and a byte on the stop pipe ends it.
 */
#include "support/address_trap.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/run_command.h"

namespace qb::test {

const std::vector<std::string>& ForgedDownloadAddresses() {
  static const std::vector<std::string> forms = {
      "0.1.2.3",          "100.64.0.1",        "198.18.0.1",       "192.0.0.170",
      "192.0.2.1",        "240.0.0.1",         "255.255.255.255",  "::ffff:10.1.2.3",
      "::ffff:0:a01:203", "::a01:203",         "::7f00:1",         "64:ff9b::a01:203",
      "64:ff9b::c0a8:101", "64:ff9b:1::a01:203", "2002:a01:203::1",
      "2001:0:4136:e378:8000:63bf:f5fe:fdfc",  // Teredo, its client 10.1.2.3 inverted
      "fec0::1",          "2001:db8::1",       "100::1",
  };
  return forms;
}

std::expected<std::unique_ptr<AddressTrap>, std::string> AddressTrap::Make(const std::vector<std::string>& addresses) {
  auto ns = NetNamespace::Make("qbtrap");
  if (!ns) return std::unexpected(ns.error());
  std::unique_ptr<AddressTrap> trap(new AddressTrap(std::move(*ns)));
  for (const std::string& a : addresses) {
    const bool v6 = a.find(':') != std::string::npos;
    (void)RunCommand(trap->ns_.Ip() + (v6 ? "-6 addr add " + a + "/128 dev lo nodad" : "addr add " + a + "/32 dev lo") +
                     " 2>/dev/null");
  }
  const std::string made = trap->ns_.Within([&]() -> std::string {
    // A socket stays in the namespace it was created in, so it is made inside Within while the
    // serving thread can accept from outside.
    trap->listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (trap->listener_ < 0) return std::string("socket: ") + std::strerror(errno);
    int off = 0, on = 1;
    (void)::setsockopt(trap->listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    (void)::setsockopt(trap->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    socklen_t len = sizeof any;
    if (::bind(trap->listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(trap->listener_, 64) != 0 ||
        ::getsockname(trap->listener_, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
      return std::string("listen: ") + std::strerror(errno);
    }
    trap->port_ = ntohs(any.sin6_port);
    return "";
  });
  if (!made.empty()) return std::unexpected(made);
  if (::pipe2(trap->stop_, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // Started last: after an earlier return the thread is not joinable and the destructor just
  // closes what was opened. The raw pointer stays valid when the unique_ptr moves, as the object
  // itself does not.
  trap->thread_ = std::thread([t = trap.get()] { t->serve(); });
  return trap;
}

void AddressTrap::serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ::close(c);
      // Counted after the close, so a client may see its connection end before the count rises;
      // WaitAccepted bridges that gap.
      ++accepted_;
    }
  }
}

bool AddressTrap::WaitAccepted(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

AddressTrap::~AddressTrap() {
  if (thread_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  // The descriptors are closed after the join, since the thread still polls them until then.
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qb::test
