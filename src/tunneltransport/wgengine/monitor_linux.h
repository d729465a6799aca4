// The engine's network monitor: a socket on the rtnetlink multicast groups
// of links, addresses and routes (IPv4 and IPv6); each burst of changes the
// kernel reports runs the registered handlers once, on the monitor's thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport::wgengine {

class NetlinkMonitor final : public engine::Monitor {
 public:
  static Result<std::unique_ptr<NetlinkMonitor>> Start();
  ~NetlinkMonitor() override;  // stops and joins the thread

  std::function<void()> RegisterChangeCallback(std::function<void()> handler) override;
  // From the kernel's IPv4 routing table (the default route) and the source
  // address the kernel picks towards that gateway.
  Result<std::pair<netip::Addr, netip::Addr>> GatewayAndSelfIP() const override;

 private:
  NetlinkMonitor(int fd, int wake);
  void run() EXCLUDES(mu_);

  int fd_;
  int wake_;
  sync::Mutex mu_;
  std::map<int, std::function<void()>> handlers_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;
};

// Whether the messages of one receive on the monitor's socket tell a change
// of a link, an address or a route; messages framed past the receive end
// what is read.
bool TellsNetworkChange(std::string_view bytes);

// The gateway of the first default IPv4 route of /proc/net/route's text
// (the kernel's hexadecimal, in the byte order of the address); nullopt
// when no line is one.
std::optional<netip::Addr> DefaultIPv4Gateway(std::string_view route_table);

}  // namespace qb::tunneltransport::wgengine
