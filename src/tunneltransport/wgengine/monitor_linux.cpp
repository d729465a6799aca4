/*
 * Watches the kernel's link, address and route changes on a thread of its own and looks up the
 * default gateway on request. Start opens and binds the socket before the thread runs; the thread
 * sleeps in poll until the socket or the wake descriptor is ready, drains the socket, and calls
 * the handlers if a message told a change. The handler table is shared with callers under the
 * mutex, but handlers run without it. The gateway lookup uses none of this state and reads the
 * kernel afresh at each call.
 */
#include "tunneltransport/wgengine/monitor_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace qb::tunneltransport::wgengine {

Result<std::unique_ptr<NetlinkMonitor>> NetlinkMonitor::Start() {
  // Non-blocking, because run drains the socket until recv has nothing left; a blocking socket
  // would hang there and miss the wake.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(Errorf("network monitor: netlink socket: %s", std::strerror(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Errorf("network monitor: bind rtnetlink groups: %s", std::strerror(errno));
    ::close(fd);
    return Fail(err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Fail(Errorf("network monitor: eventfd: %s", std::strerror(errno)));
  }
  std::unique_ptr<NetlinkMonitor> m(new NetlinkMonitor(fd, wake));
  // The thread keeps a plain pointer, which stays valid when the unique_ptr moves, since the
  // object itself does not; the destructor joins before the object goes.
  m->thread_ = std::jthread([raw = m.get()] { raw->run(); });
  return m;
}

NetlinkMonitor::NetlinkMonitor(int fd, int wake) : fd_(fd), wake_(wake) {}

// The write makes the wake descriptor readable, which ends run. The join comes before the closes
// so that the thread never polls a descriptor already closed.
NetlinkMonitor::~NetlinkMonitor() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

// The returned function removes the handler by its id and holds a pointer to this monitor, so it
// must not be called after the monitor is gone. A handler already copied for a round may still run
// once after its removal.
std::function<void()> NetlinkMonitor::RegisterChangeCallback(std::function<void()> handler) {
  sync::MutexLock lock(mu_);
  int id = next_++;
  handlers_[id] = std::move(handler);
  return [this, id] {
    sync::MutexLock l(mu_);
    handlers_.erase(id);
  };
}

void NetlinkMonitor::run() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over changes still queued.
    if (fds[1].revents) return;
    // Drain everything queued: one burst of changes, one round of handlers.
    bool changed = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        // ENOBUFS: the kernel dropped messages; something changed all the same.
        if (errno == ENOBUFS) changed = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;
      }
      if (TellsNetworkChange(std::string_view(buf.data(), static_cast<std::size_t>(n)))) changed = true;
    }
    if (!changed) continue;
    // Copied under the lock and called without it, so a handler may register or unregister without
    // deadlock.
    std::vector<std::function<void()>> handlers;
    {
      sync::MutexLock lock(mu_);
      for (auto& [id, h] : handlers_) handlers.push_back(h);
    }
    for (auto& h : handlers) h();
  }
}

bool TellsNetworkChange(std::string_view bytes) {
  // NLMSG_OK and NLMSG_NEXT, without their signed remainder that a length
  // not a multiple of four would take below zero.
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= bytes.size();) {
    nlmsghdr h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    // A length below the header's size would not advance the loop properly, zero not at all; one
    // beyond the remaining bytes is a truncated message. Either ends the reading.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - at) break;
    // Messages start on four-byte boundaries: a length of 17 advances by 20, which may pass the
    // end, and the loop condition then stops.
    at += NLMSG_ALIGN(h.nlmsg_len);
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::optional<netip::Addr> DefaultIPv4Gateway(std::string_view route_table) {
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags;
    fields >> iface >> dest >> gateway >> flags;
    // A line with missing fields leaves its strings empty and is skipped here, as is a default
    // route without a gateway.
    if (dest != "00000000" || gateway == "00000000" || gateway.size() != 8) continue;
    std::uint32_t gw = 0;  // host order of the kernel's bytes
    auto [end, ec] = std::from_chars(gateway.data(), gateway.data() + gateway.size(), gw, 16);
    // A parse that stops early is refused: 0200090G ends at the G.
    if (ec != std::errc() || end != gateway.data() + gateway.size()) continue;
    std::array<std::uint8_t, 4> b;
    // The kernel prints the address's bytes as one host-order number, so copying the number back
    // restores them: on a little-endian machine 0200090A becomes 0A 09 00 02, which is 10.9.0.2.
    std::memcpy(b.data(), &gw, 4);
    return netip::Addr::From4(b);
  }
  return std::nullopt;
}

Result<std::pair<netip::Addr, netip::Addr>> NetlinkMonitor::GatewayAndSelfIP() const {
  std::ifstream in("/proc/net/route");
  std::ostringstream table;
  table << in.rdbuf();
  // A table that could not be read is empty text and ends as no default gateway too.
  const std::optional<netip::Addr> found = DefaultIPv4Gateway(table.str());
  if (!found) return Fail(Error::New("no default gateway"));
  const netip::Addr gateway_addr = *found;
  const std::array<std::uint8_t, 4> b = gateway_addr.As4();
  // The source address the kernel picks towards the gateway.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("gateway: socket: %s", std::strerror(errno)));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(9);
  std::memcpy(&sin.sin_addr, b.data(), 4);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // Connecting a datagram socket sends nothing; it only makes the kernel choose a route and source
  // address, which getsockname then reads.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0;
  ::close(fd);
  if (!ok) return Fail(Errorf("gateway: no source address towards %s", gateway_addr.String()));
  std::array<std::uint8_t, 4> s;
  std::memcpy(s.data(), &self.sin_addr, 4);
  return std::pair{gateway_addr, netip::Addr::From4(s)};
}

}  // namespace qb::tunneltransport::wgengine
