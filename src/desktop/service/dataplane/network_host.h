// What the network driver does to the host: its tunnel devices, the IPv4
// addresses and routes it owns, and its firewall table. One Linux
// implementation over rtnetlink and nftables; tests wrap it to make one
// operation fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"
#include "tunneltransport/engine/engine.h"

namespace qb::desktop::service {

// A packet device of the engine that the driver knows by its link.
class tunnelPacketDevice : public tunneltransport::engine::PacketDevice {
 public:
  // The link's index: this platform's interface identifier (never 0).
  virtual std::uint32_t Index() const = 0;
};

class networkHost {
 public:
  virtual ~networkHost() = default;
  virtual Error TunAvailable() = 0;
  // ErrNetlinkExists (wrapped) when a link of the name exists.
  virtual Result<std::shared_ptr<tunnelPacketDevice>> CreateTun(std::string_view name, std::uint32_t mtu,
                                                                std::string_view alias) = 0;
  virtual Result<std::vector<platform::LinkInfo>> ListLinks() = 0;
  virtual Error DeleteLink(std::uint32_t index) = 0;
  // The processes that hold the tunnel device of the name open.
  virtual Result<std::vector<int>> TunDeviceHolders(std::string_view name) = 0;
  virtual Result<std::vector<platform::IPv4Address>> ListIPv4Addresses(std::uint32_t index) = 0;
  virtual Error AddIPv4Address(const platform::IPv4Address& address) = 0;
  virtual Error DeleteIPv4Address(const platform::IPv4Address& address) = 0;
  virtual Error AddIPv4Route(const platform::IPv4Route& route) = 0;
  virtual Error DeleteIPv4Route(const platform::IPv4Route& route) = 0;
  virtual Result<bool> IPv4RouteExists(const platform::IPv4Route& route) = 0;
  // The firewall table: replaced whole, listed, removed. A table of its name
  // that another owner made is platform::ErrNftForeignTable, and stays.
  virtual Error ApplyFirewall(std::string_view body) = 0;
  virtual Result<std::string> ListFirewall() = 0;
  virtual Error DeleteFirewall() = 0;
  // The base chains of other tables at the input hook that drop what the
  // table admits on the ports.
  virtual Result<std::vector<platform::NftForeignDrop>> ForeignFirewallDrops(
      const std::vector<std::uint16_t>& ports) = 0;
};

// The host itself.
std::unique_ptr<networkHost> newLinuxNetworkHost();

}  // namespace qb::desktop::service
