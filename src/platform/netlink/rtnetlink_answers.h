// The kernel's answers to the dumps and look-ups of rtnetlink.h, read from
// the bytes of one receive exactly as the requests read what their socket
// receives: a receive holds one or more messages; true when the answer ended
// in it (the dump's end or the acknowledgement), false when more are to
// come. A message too short for its header or an attribute too short for its
// value is passed over, never read beyond. Tests and fuzz targets give them
// bytes of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/netlink/rtnetlink.h"

namespace qb::platform::rtnetlinkanswers {

Result<bool> Links(std::string_view bytes, std::vector<LinkInfo>& links);
// The IPv4 addresses of the link of that index (0: of every link).
Result<bool> IPv4Addresses(std::string_view bytes, std::uint32_t index, std::vector<IPv4Address>& addresses);
// found is set when a route of the main table is exactly want.
Result<bool> IPv4Routes(std::string_view bytes, const IPv4Route& want, bool& found);
// The route the kernel chose, when the bytes give one.
Result<bool> RouteChoice(std::string_view bytes, std::optional<IPv4RouteChoice>& choice);
// What the IPv4 routing rules listed do, added to policy.
Result<bool> RoutingRules(std::string_view bytes, IPv4RoutingPolicy& policy);
// The routes listed whose prefix holds destination, added to routes, with
// the hops they list themselves (a nexthop object's are not resolved).
Result<bool> RoutesTo(std::string_view bytes, const netip::Addr& destination, std::vector<IPv4RouteTo>& routes);
// The route a look-up matched (`ip route get fibmatch`), when the bytes give one.
Result<bool> RouteMatch(std::string_view bytes, std::optional<IPv4RouteTo>& route);

// A nexthop object as listed (`ip nexthop show`): one hop, a group of
// other objects (by id), or a blackhole, which has neither.
struct NexthopObject {
  std::optional<IPv4NextHop> Hop;
  std::vector<std::uint32_t> Group;
  bool Blackhole = false;
};
// The nexthop objects listed, added to objects by id.
Result<bool> NexthopObjects(std::string_view bytes, std::map<std::uint32_t, NexthopObject>& objects);
// The reverse-path filters the listed netconf messages name, added to filters.
Result<bool> ReversePathFilters(std::string_view bytes, IPv4ReversePathFilters& filters);
Result<bool> NftablesTables(std::string_view bytes, std::vector<NftablesTableName>& tables);
// What the listed messages say of an ipset, added to set.
Result<bool> IpSet(std::string_view bytes, IpSetListing& set);

}  // namespace qb::platform::rtnetlinkanswers
