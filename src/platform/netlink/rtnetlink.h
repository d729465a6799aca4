// The host's links, IPv4 addresses and IPv4 routes over rtnetlink (libmnl):
// what the network driver needs to own one tunnel interface, its address and
// its on-link routes, to find devices an earlier run left behind, and to
// check exactly what it installed; and one look at nftables over
// NETLINK_NETFILTER. Every request waits for the kernel's acknowledgement,
// so an error names what the kernel refused.
//
//   QB_TRY(platform::AddIPv4Route({.Destination = prefix, .Index = tun->Index(), .Metric = 5}));
//   if (platform::IsNetlinkNotFound(err)) ...  // already gone
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::platform {

// The kernel answered EEXIST: the link, address or route is there already.
inline const Error ErrNetlinkExists = Error::New("already exists");
// The kernel answered ENOENT, ESRCH, ENODEV or EADDRNOTAVAIL: it is not there.
inline const Error ErrNetlinkNotFound = Error::New("not found");
// No unicast route leads to the address: none does (ENETUNREACH), or the
// one that does is an unreachable, blackhole or prohibit route.
inline const Error ErrNetlinkNoRoute = Error::New("no unicast route leads there");
inline bool IsNetlinkExists(const Error& err) { return Is(err, ErrNetlinkExists); }
inline bool IsNetlinkNotFound(const Error& err) { return Is(err, ErrNetlinkNotFound); }
inline bool IsNetlinkNoRoute(const Error& err) { return Is(err, ErrNetlinkNoRoute); }

struct LinkInfo {
  std::uint32_t Index = 0;
  std::string Name;
  std::string Alias;  // IFLA_IFALIAS, "" when none
  std::string Kind;   // IFLA_INFO_KIND ("tun", "veth", ...), "" when none
  bool Up = false;
  bool Loopback = false;  // IFF_LOOPBACK: nothing arrives on it from outside
  std::uint32_t MTU = 0;
  // The bridge, bond or switch it is a port of (IFLA_MASTER), 0 when none.
  std::uint32_t Master = 0;
  // The device it is stacked on or paired with (IFLA_LINK: a macvlan's or
  // VLAN's lower device, a veth's peer), 0 when none; LowerElsewhere when
  // that device is in another network namespace (IFLA_LINK_NETNSID).
  std::uint32_t Lower = 0;
  bool LowerElsewhere = false;
  // A bridge that filters by VLAN (IFLA_BR_VLAN_FILTERING): frames on its
  // ports may carry their tags through it.
  bool VlanFiltering = false;
};

Result<std::vector<LinkInfo>> ListLinks();
// ErrNetlinkNotFound when no link has that name.
Result<LinkInfo> LinkByName(std::string_view name);
Error DeleteLink(std::uint32_t index);
Error SetLinkUp(std::uint32_t index);
Error SetLinkAlias(std::uint32_t index, std::string_view alias);
Error SetLinkMTU(std::uint32_t index, std::uint32_t mtu);

struct IPv4Address {
  std::uint32_t Index = 0;
  netip::Addr Addr;
  int PrefixLength = 32;
  // As listed: RT_SCOPE_UNIVERSE (0) for a global address, RT_SCOPE_HOST
  // for one of the loopback's. An address is always added global.
  std::uint8_t Scope = 0;
};

// Every IPv4 address of the host (index 0) or of one link.
Result<std::vector<IPv4Address>> ListIPv4Addresses(std::uint32_t index = 0);
Error AddIPv4Address(const IPv4Address& address);
Error DeleteIPv4Address(const IPv4Address& address);

// A static IPv4 route of the main table; an invalid Gateway is on-link.
struct IPv4Route {
  netip::Prefix Destination;
  netip::Addr Gateway;
  std::uint32_t Index = 0;
  std::uint32_t Metric = 0;
};

// Made with NLM_F_EXCL: ErrNetlinkExists when the same route is there.
Error AddIPv4Route(const IPv4Route& route);
Error DeleteIPv4Route(const IPv4Route& route);
// Whether the main table holds exactly this route (destination, length,
// gateway, link and metric all equal).
Result<bool> IPv4RouteExists(const IPv4Route& route);

// One hop of a route: the link it leaves by and the gateway it is sent to
// (invalid for a hop on the link itself).
struct IPv4NextHop {
  std::uint32_t Index = 0;
  netip::Addr Gateway;
  friend bool operator==(const IPv4NextHop&, const IPv4NextHop&) = default;
};

// The kernel's choice of route for a packet to an address (`ip route get`):
// the link it leaves by, the source address it would carry, and whether the
// address is the host's own.
struct IPv4RouteChoice {
  std::uint32_t Index = 0;
  netip::Addr Source;  // invalid when the route names none
  bool Local = false;
  // Every hop of the route the look-up matched (`ip route get fibmatch`),
  // as listed: the one of a plain route, each of a multipath route, whether
  // its own (`nexthop via ... nexthop via ...`) or a nexthop object's group
  // (`nhid`); the one chosen for this packet leaves by Index. The kernel's
  // reverse-path checks accept a packet arriving on the link of any of them.
  // None for the host's own address.
  std::vector<IPv4NextHop> Hops;
  // Whether a hop leaves by the link.
  bool LeavesBy(std::uint32_t index) const;
};
// With a valid `from` (an address of the host's), the route of a packet
// that carries it as its source, as policy rules that select by the source
// choose it. ErrNetlinkNoRoute when no unicast route leads there (none, or
// an unreachable, blackhole or prohibit route); ErrNetlinkNotFound when the
// kernel answered without a route.
Result<IPv4RouteChoice> RouteToIPv4(const netip::Addr& destination, const netip::Addr& from = {});

// A route of one table whose prefix holds an address, as listed: its table,
// prefix length and metric, whether it is unicast (else unreachable,
// blackhole or prohibit: it leads nowhere) and its hops, each hop of a
// multipath route, classic or of a nexthop object's group, read whole.
struct IPv4RouteTo {
  std::uint32_t Table = 0;
  int PrefixLength = 0;
  std::uint32_t Metric = 0;
  bool Unicast = true;
  std::vector<IPv4NextHop> Hops;
  // The nexthop object it uses (`nhid`, RTA_NH_ID), 0 for none: its hops
  // are that object's, or its group members'.
  std::uint32_t NexthopID = 0;
};

// The routes of every table (the main table's and those only policy rules
// look up) whose prefix holds `destination`, in the order listed; of the
// kinds that decide where a packet goes (unicast, unreachable, blackhole,
// prohibit).
Result<std::vector<IPv4RouteTo>> IPv4RoutesTo(const netip::Addr& destination);

// What the IPv4 routing policy rules do to a route lookup. readsMarks: a
// rule selects packets by their mark (`fwmark`); where none does, a
// lookup's answer is the same whatever mark the packet carries.
// sendsElsewhere: a rule may send a lookup past the main table's route
// (one that reads marks, `suppress_prefixlength`, a lookup of a table
// other than local, main and default): the route a host answers by need
// not lead over the link an answered packet came by.
struct IPv4RoutingPolicy {
  bool readsMarks = false;
  bool sendsElsewhere = false;
  friend bool operator==(const IPv4RoutingPolicy&, const IPv4RoutingPolicy&) = default;
};
Result<IPv4RoutingPolicy> IPv4RoutingRules();

// The kernel's IPv4 reverse-path filter (net.ipv4.conf.<link>.rp_filter)
// for "all" and for each link by index, as set: 0 off, 1 strict, any other
// value loose (2 as written). A link filters by the larger of all's and its
// own.
struct IPv4ReversePathFilters {
  int all = 0;
  std::map<std::uint32_t, int> links;
  // The filter the link applies; nullopt for a link not listed.
  std::optional<int> Of(std::uint32_t index) const;
};
// As the kernel's IPv4 netconf dump lists them (`ip -4 netconf show`).
Result<IPv4ReversePathFilters> ListIPv4ReversePathFilters();

// One nftables table the kernel holds: its family as the kernel numbers it
// (NFPROTO_INET, NFPROTO_IPV4, ...) and its name.
struct NftablesTableName {
  std::uint8_t Family = 0;
  std::string Name;
  friend bool operator==(const NftablesTableName&, const NftablesTableName&) = default;
};

// Lists the kernel's nftables tables over NETLINK_NETFILTER, names only
// (none of their chains or rules). The kernel's refusal is the error (no
// nf_tables: the protocol or operation is not supported; no CAP_NET_ADMIN:
// not permitted).
Result<std::vector<NftablesTableName>> ListNftablesTables();

// One member of an ipset of addresses or networks: an address with its
// prefix length (32 or 128 for one address).
struct IpSetMember {
  netip::Addr Addr;
  int PrefixLength = 32;
  friend bool operator==(const IpSetMember&, const IpSetMember&) = default;
};

// An ipset as the kernel lists it over NETLINK_NETFILTER: its type
// ("hash:ip", "hash:net", ...), its family (NFPROTO_IPV4 or NFPROTO_IPV6),
// and its members. Plain: every member is one address or network, nothing
// more (no port, second address, interface or mark, no element that
// excepts from the set, no range); where it is not, the members listed are
// not all the set holds.
struct IpSetListing {
  std::string Type;
  std::uint8_t Family = 0;
  bool Plain = true;
  std::vector<IpSetMember> Members;
};

// The ipset of that name; ErrNetlinkNotFound when there is none.
Result<IpSetListing> ListIpSet(std::string_view name);

}  // namespace qb::platform
