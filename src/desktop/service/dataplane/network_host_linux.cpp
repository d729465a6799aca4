/*
 * Implements the host interface by passing its calls on to the platform's netlink, TUN and
 * nftables functions, whose errors come back unchanged. The object itself holds no state. The four
 * firewall calls share one table description, so applying, listing, deleting and searching for
 * foreign drops agree on which table is the service's own.
 */
#include "desktop/service/dataplane/network_host.h"

#include "desktop/service/dataplane/network_firewall.h"
#include "platform/netlink/tun_device.h"
#include "platform/nftables.h"
#include "tunneltransport/engine/tun_packet_device.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::desktop::service {
namespace {

// The template supplies the engine's packet device over the platform's TUN device, with
// tunnelPacketDevice as its base, so one object serves the engine and also gives the driver its
// link index.
class tunDevice final : public tunneltransport::engine::TunPacketDevice<platform::TunDevice, tunnelPacketDevice> {
 public:
  using TunPacketDevice::TunPacketDevice;
  std::uint32_t Index() const override { return device().Index(); }
};

const platform::NftTable& firewallTable() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The name finds the table and the owner mark tells it from a table of the same name that
  // someone else made.
  static const platform::NftTable t{platform::NftFamily::Inet, std::string(kNetworkFirewallTable),
                                    std::string(kNetworkFirewallOwner)};
  return t;
}

class linuxHost final : public networkHost {
 public:
  Error TunAvailable() override { return platform::TunAvailable(); }
  Result<std::shared_ptr<tunnelPacketDevice>> CreateTun(std::string_view name, std::uint32_t mtu,
                                                        std::string_view alias) override {
    // A queue for each of the engine's pipelines.
    auto dev = QB_TRY(platform::CreateTunDevice(name, mtu, alias, tunneltransport::wireguard::DefaultTunQueues()));
    // The device is moved into the wrapper, which from here on owns it; it lives until the last
    // shared pointer is gone. A failed creation has already returned.
    return std::shared_ptr<tunnelPacketDevice>(std::make_shared<tunDevice>(std::move(dev)));
  }
  Result<std::vector<platform::LinkInfo>> ListLinks() override { return platform::ListLinks(); }
  Error DeleteLink(std::uint32_t index) override { return platform::DeleteLink(index); }
  Result<std::vector<int>> TunDeviceHolders(std::string_view name) override {
    return platform::TunDeviceHolders(name);
  }
  Result<std::vector<platform::IPv4Address>> ListIPv4Addresses(std::uint32_t index) override {
    return platform::ListIPv4Addresses(index);
  }
  Error AddIPv4Address(const platform::IPv4Address& a) override { return platform::AddIPv4Address(a); }
  Error DeleteIPv4Address(const platform::IPv4Address& a) override { return platform::DeleteIPv4Address(a); }
  Error AddIPv4Route(const platform::IPv4Route& r) override { return platform::AddIPv4Route(r); }
  Error DeleteIPv4Route(const platform::IPv4Route& r) override { return platform::DeleteIPv4Route(r); }
  Result<bool> IPv4RouteExists(const platform::IPv4Route& r) override { return platform::IPv4RouteExists(r); }
  Error ApplyFirewall(std::string_view body) override { return platform::ApplyNftTable(firewallTable(), body); }
  Result<std::string> ListFirewall() override { return platform::ListNftTable(firewallTable()); }
  Error DeleteFirewall() override { return platform::DeleteNftTable(firewallTable()); }
  Result<std::vector<platform::NftForeignDrop>> ForeignFirewallDrops(const std::vector<std::uint16_t>& ports) override {
    // The rules admit the tunnel transport's UDP port.
    std::vector<platform::NftPort> udp;
    // The rules' bare port numbers get their protocol here: 41641 becomes the pair "udp" and
    // 41641.
    for (std::uint16_t p : ports) udp.emplace_back("udp", p);
    // The own table is passed so that the search can tell it from the others, and only chains at
    // the input hook are asked for.
    return platform::FindForeignNftDrops(firewallTable(), "input", udp);
  }
};

}  // namespace

// The caller owns the result. As the object is stateless, a second one would act on the same
// kernel table and links.
std::unique_ptr<networkHost> newLinuxNetworkHost() { return std::make_unique<linuxHost>(); }

}  // namespace qb::desktop::service
