// rtnetlink's and nfnetlink's answers as the kernel gives them to a dump or a
// look-up (links, IPv4 addresses, routes, the route chosen for an address,
// routing rules, the links of the routes to an address, the links'
// reverse-path filters, nftables tables, an ipset's members): the bytes of
// one receive, read by each of the requests' readers. Names stop at their terminating zero, an address is
// the link's that was asked for, a route leads by a link, and an ipset's
// member is a network.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "platform/netlink/rtnetlink_answers.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace answers = qb::platform::rtnetlinkanswers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<qb::platform::LinkInfo> links;
  if (answers::Links(bytes, links)) {
    for (const auto& link : links) {
      if (link.Name.find('\0') != std::string::npos || link.Kind.find('\0') != std::string::npos) {
        qb::test::FuzzFault("a name past its end");
      }
    }
  }
  std::vector<qb::platform::IPv4Address> addresses;
  if (answers::IPv4Addresses(bytes, 3, addresses)) {
    for (const auto& a : addresses) {
      if (a.Index != 3 || !a.Addr.Is4()) qb::test::FuzzFault("an address of another link");
    }
  }
  bool found = false;
  const qb::platform::IPv4Route want{.Destination = *qb::netip::ParsePrefix("10.1.0.0/16"), .Index = 3, .Metric = 5};
  (void)answers::IPv4Routes(bytes, want, found);
  std::optional<qb::platform::IPv4RouteChoice> choice;
  (void)answers::RouteChoice(bytes, choice);
  qb::platform::IPv4RoutingPolicy policy;
  (void)answers::RoutingRules(bytes, policy);
  std::vector<qb::platform::IPv4RouteTo> routes;
  if (answers::RoutesTo(bytes, *qb::netip::ParseAddr("10.1.2.3"), routes)) {
    for (const auto& r : routes) {
      if (r.PrefixLength < 0 || r.PrefixLength > 32) qb::test::FuzzFault("a route of no prefix");
      for (const auto& h : r.Hops) {
        if (h.Index == 0) qb::test::FuzzFault("a route by no link");
      }
    }
  }
  std::optional<qb::platform::IPv4RouteTo> matched;
  (void)answers::RouteMatch(bytes, matched);
  std::map<std::uint32_t, answers::NexthopObject> nexthops;
  if (answers::NexthopObjects(bytes, nexthops)) {
    for (const auto& [id, object] : nexthops) {
      if (id == 0 || (object.Hop && object.Hop->Index == 0)) qb::test::FuzzFault("a nexthop object of no id or link");
    }
  }
  qb::platform::IPv4ReversePathFilters filters;
  (void)answers::ReversePathFilters(bytes, filters);
  if (filters.links.contains(0)) qb::test::FuzzFault("a reverse-path filter of no link");
  std::vector<qb::platform::NftablesTableName> tables;
  (void)answers::NftablesTables(bytes, tables);
  qb::platform::IpSetListing set;
  (void)answers::IpSet(bytes, set);
  for (const qb::platform::IpSetMember& m : set.Members) {
    if (!m.Addr.IsValid() || m.PrefixLength < 0 || m.PrefixLength > (m.Addr.Is4() ? 32 : 128)) {
      qb::test::FuzzFault("an ipset member that is no network");
    }
  }
  return 0;
}
