#include "gamehost/running/platform/preflight_firewall.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "base/uuid/uuid.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"

namespace qb::gamehost::hostplatform {
namespace {

constexpr std::string_view kTablePrefix = "quillbrook_preflight_";

qb::platform::NftTable tableOf(std::string name) { return {qb::platform::NftFamily::Inet, std::move(name)}; }

// Past these, the devices below a link are not followed: its way up cannot
// be told.
constexpr int kMaxStack = 8;
constexpr std::size_t kMaxWays = 64;

// The ways a datagram comes up to `link` from the wire, each lowest device
// first: through each port of a bridge and each slave of a bond, through the
// lower device of a macvlan, ipvlan or VLAN. A device paired with one in
// another namespace (a veth, a macvlan of a container) is where it enters
// this namespace. tagged: a VLAN device is above, so frames below carry
// its tag; a bridge that filters by VLAN may carry its ports' tags too.
void waysUp(const std::vector<qb::platform::LinkInfo>& links, const qb::platform::LinkInfo& link, bool tagged,
            int depth, std::vector<std::vector<qb::platform::NftHop>>& out) {
  auto untold = [&](std::string bridge) {
    out.push_back({{.name = link.Name, .bridge = std::move(bridge), .tagged = tagged, .untold = true}});
  };
  if (depth >= kMaxStack || out.size() >= kMaxWays) return untold("");
  std::vector<const qb::platform::LinkInfo*> below;
  std::string bridge;
  bool tags = tagged;
  if (link.Kind == "bridge" || link.Kind == "bond" || link.Kind == "team") {
    if (link.Kind == "bridge") {
      bridge = link.Name;
      tags = tags || link.VlanFiltering;
    }
    for (const auto& l : links) {
      if (l.Master == link.Index) below.push_back(&l);
    }
  } else if (link.Kind == "macvlan" || link.Kind == "macvtap" || link.Kind == "ipvlan" || link.Kind == "ipvtap" ||
             link.Kind == "vlan") {
    if (link.LowerElsewhere || link.Lower == 0) {
      out.push_back({});
      return;
    }
    auto lower = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.Index == link.Lower; });
    if (lower == links.end()) return untold("");
    below.push_back(&*lower);
    tags = tags || link.Kind == "vlan";
    // The lower device answers for the host's addresses too (a neighbour
    // asking for the macvlan's address may be told the lower device's
    // own): a sender may reach it as the lower device's own packet.
    if (link.Kind != "vlan") {
      std::vector<std::vector<qb::platform::NftHop>> own;
      waysUp(links, *lower, tags, depth + 1, own);
      for (auto& way : own) {
        way.push_back({.name = lower->Name, .index = lower->Index, .tagged = tags, .ends = true});
        out.push_back(std::move(way));
      }
    }
  } else if (link.Kind == "openvswitch") {
    // Its ports are the datapath's, which the link list does not tell.
    return untold("");
  } else {
    out.push_back({});
    return;
  }
  // A bridge or bond without ports passes on only what the host sends it.
  if (below.empty()) {
    out.push_back({});
    return;
  }
  for (const qb::platform::LinkInfo* d : below) {
    std::vector<std::vector<qb::platform::NftHop>> ways;
    waysUp(links, *d, tags, depth + 1, ways);
    for (auto& way : ways) {
      way.push_back({.name = d->Name, .index = d->Index, .bridge = bridge, .tagged = tags});
      out.push_back(std::move(way));
    }
    if (out.size() > kMaxWays) {
      out.resize(kMaxWays);
      return untold(bridge);
    }
  }
}

// What the host knows of its own links and routing, read once for every
// probe: its links, IPv4 addresses and reverse-path filters, and whether
// its routing rules read marks or may send answers past the main table.
struct hostRouting {
  std::vector<qb::platform::LinkInfo> links;
  std::vector<qb::platform::IPv4Address> addresses;
  qb::platform::IPv4ReversePathFilters filters;
  bool readsMarks = true;
  bool sendsElsewhere = true;
};

// The sysctl that sets the filter a link applies (its own or all's,
// whichever is larger; all's alone for no link), with the filter in words:
// "net.ipv4.conf.all.rp_filter = 1, strict".
std::string filterSetting(const qb::platform::IPv4ReversePathFilters& filters, const std::string& link, int own) {
  const int all = filters.all;
  std::string named = "net.ipv4.conf.all.rp_filter";
  if (!link.empty() && own == all) named += " and net.ipv4.conf." + link + ".rp_filter";
  if (!link.empty() && own > all) named = "net.ipv4.conf." + link + ".rp_filter";
  const int mode = std::max(all, own);
  return named + " = " + std::to_string(mode) + (mode == 1 ? ", strict" : ", loose");
}

// What the kernel's reverse-path filter does on `link` to a datagram of
// the source sent to the address whose route back is `back`. Where the
// filter is on (the larger of net.ipv4.conf.all.rp_filter and the link's:
// 1 strict, any other but 0 loose), a datagram with no unicast route back
// (unreachable, blackhole, prohibit, or none) is dropped; so is one whose
// route back leaves by another link under the strict filter (by no hop of
// it: a multipath route back is accepted on the link of any of its hops),
// or under the loose one on a link of no IPv4 address of its own. The
// route back is looked up as the filter does, for a packet of no mark (the
// kernel's default: src_valid_mark off).
std::optional<qb::platform::NftVerdict> reversePathVerdict(const hostRouting& host,
                                                           const qb::platform::LinkInfo& link,
                                                           const netip::Addr& source,
                                                           const Result<qb::platform::IPv4RouteChoice>& back) {
  using qb::platform::NftVerdict;
  if (back && (back->Local || back->LeavesBy(link.Index))) return std::nullopt;
  const std::optional<int> mode = host.filters.Of(link.Index);
  if (!mode) {
    return NftVerdict{NftVerdict::Unknown, "", "", "the reverse-path filter of " + link.Name + " is not listed"};
  }
  if (*mode == 0) return std::nullopt;
  const std::string setting = filterSetting(host.filters, link.Name, host.filters.links.at(link.Index));
  auto dropped = [&](const std::string& why) {
    return NftVerdict{NftVerdict::Dropped, "", "",
                      "the kernel's reverse-path filter drops it (" + setting + "): " + why};
  };
  if (!back) {
    if (qb::platform::IsNetlinkNoRoute(back.error())) {
      return dropped("no unicast route leads back to " + source.String());
    }
    return NftVerdict{NftVerdict::Unknown, "", "",
                      "the kernel's reverse-path filter (" + setting + "): the route back cannot be told: " +
                          back.error().Message()};
  }
  const bool ownAddress = std::any_of(host.addresses.begin(), host.addresses.end(),
                                      [&](const qb::platform::IPv4Address& a) { return a.Index == link.Index; });
  if (*mode != 1 && ownAddress) return std::nullopt;
  std::string by;
  for (const qb::platform::IPv4NextHop& hop : back->Hops) {
    const auto it = std::find_if(host.links.begin(), host.links.end(),
                                 [&](const qb::platform::LinkInfo& l) { return l.Index == hop.Index; });
    const std::string name = it == host.links.end() ? "another link" : it->Name;
    if (by.find(name) == std::string::npos) by += (by.empty() ? "" : " or ") + name;
  }
  return dropped("the route back to " + source.String() + " leaves by " + (by.empty() ? "another link" : by));
}

// A link a tunnel carries: what comes up through it comes from the far end
// of the tunnel, and the host's routes through it may take its answers past
// the link a datagram came by.
bool isTunnel(const qb::platform::LinkInfo& link) {
  static const std::set<std::string, std::less<>> kinds = {"tun",   "wireguard", "ipip",   "gre",    "gretap",
                                                           "sit",   "vti",       "vti6",   "ip6tnl", "ip6gre",
                                                           "ip6gretap", "xfrm"};
  return kinds.contains(link.Kind);
}

// Whether a datagram from beyond this host may come up to the link: it is a
// device of its own (one of no kind: a network card), a veth whose peer is
// in another namespace (the wire of a namespace), or a bond, VLAN, macvlan
// or bridge over such a device. A bridge's ports that are veths or taps are
// a container's or a guest's, not a way from beyond; a tunnel, a dummy
// device or a bridge of no ports lead from nowhere else. A device of any
// other kind may lead anywhere.
bool leadsOffHost(const std::vector<qb::platform::LinkInfo>& links, const qb::platform::LinkInfo& link, int depth = 0) {
  if (link.Loopback) return false;
  // Past the stack followed, it may.
  if (link.Kind.empty() || depth >= kMaxStack) return true;
  if (link.Kind == "veth") return link.LowerElsewhere;
  if (isTunnel(link) || link.Kind == "dummy" || link.Kind == "vrf") return false;
  if (link.Kind == "bridge" || link.Kind == "bond" || link.Kind == "team") {
    return std::any_of(links.begin(), links.end(), [&](const qb::platform::LinkInfo& l) {
      if (l.Master != link.Index) return false;
      if (link.Kind == "bridge" && (l.Kind == "veth" || l.Kind == "tun")) return false;
      return leadsOffHost(links, l, depth + 1);
    });
  }
  if (link.Kind == "macvlan" || link.Kind == "macvtap" || link.Kind == "ipvlan" || link.Kind == "ipvtap" ||
      link.Kind == "vlan") {
    if (link.LowerElsewhere) return true;
    const auto lower = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.Index == link.Lower; });
    return lower != links.end() && leadsOffHost(links, *lower, depth + 1);
  }
  return true;
}

// The ways a probe of one source may reach this host. arrivals: the links a
// datagram of the source may come by and be routed in on, each with the
// address it is sent to there (see arrivalsOf). uplinks: the links that
// hold an address and lead off the host but route nothing towards the
// source: a datagram of it comes by one only where the host's answers
// leave by another, so one counts only where a strict reverse-path filter
// meets it there. tunnelled: the main table's route to the source leaves
// by a tunnel, over a route by another link it is more specific than or
// preferred to: the way back depends on the address probed, as where a
// routing rule sends the host's answers elsewhere.
struct waysIn {
  std::vector<qb::platform::NftInbound> arrivals;
  std::vector<qb::platform::NftInbound> uplinks;
  bool tunnelled = false;
};

// The unicast routes that lead to the source as the kernel takes them: one
// behind another of the same table and prefix with a lower metric is never
// used while that one stands (the Wi-Fi's default route of metric 600
// behind the Ethernet's of 100).
std::vector<qb::platform::IPv4RouteTo> routesInUse(const std::vector<qb::platform::IPv4RouteTo>& routes) {
  std::vector<qb::platform::IPv4RouteTo> out;
  for (const auto& r : routes) {
    const bool behind = std::any_of(routes.begin(), routes.end(), [&](const qb::platform::IPv4RouteTo& o) {
      return o.Table == r.Table && o.PrefixLength == r.PrefixLength && o.Metric < r.Metric;
    });
    if (!behind && r.Unicast) out.push_back(r);
  }
  return out;
}

// The links a datagram of the source may come by and be routed in on, each
// with the address it is sent to there: the one the host answers the
// source by, and each one a unicast route of any table it uses leads to
// the source by, every hop of a multipath route's; never the loopback, nor
// a link that is down. A link that routes nothing towards the source (a
// container's or a virtual machine's bridge, the overlay's own tunnel, an
// uplink without a route there or whose route stands behind another's) is
// none: no datagram of the source comes by it but one the host routes
// elsewhere; such a link that leads off the host is one of the uplinks.
// On each, whether the host's route back to the source from that address
// leaves by it (by any of its hops) or by another, as a reverse-path
// lookup finds it for a packet of no mark, and what the kernel's
// reverse-path filter does to it. The source when it is the host's own,
// over the loopback; an arrival of no known link when none is found.
waysIn arrivalsOf(const netip::Addr& source, const hostRouting& host) {
  const std::vector<qb::platform::LinkInfo>& links = host.links;
  auto linkOf = [&](std::uint32_t index) -> const qb::platform::LinkInfo* {
    auto it =
        std::find_if(links.begin(), links.end(), [&](const qb::platform::LinkInfo& l) { return l.Index == index; });
    return it == links.end() ? nullptr : &*it;
  };
  auto arrival = [&](const qb::platform::LinkInfo& link, const netip::Addr& destination) {
    return qb::platform::NftInbound{.source = source,
                                    .destination = destination,
                                    .link = link.Name,
                                    .linkIndex = link.Index,
                                    .linkIsBridge = link.Kind == "bridge",
                                    .ways = waysUpTo(links, link),
                                    .routeBackAnyMark = !host.readsMarks};
  };
  const auto answeredBy = qb::platform::RouteToIPv4(source);
  if (answeredBy && answeredBy->Local) {
    if (const auto* lo = linkOf(answeredBy->Index)) return {.arrivals = {arrival(*lo, source)}};
    return {.arrivals = {{.source = source}}};
  }
  waysIn out;
  std::vector<std::uint32_t> candidates;
  auto add = [&](std::uint32_t index) {
    if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) candidates.push_back(index);
  };
  if (answeredBy) {
    for (const qb::platform::IPv4NextHop& hop : answeredBy->Hops) add(hop.Index);
  }
  auto global = [](const qb::platform::IPv4Address& a) { return a.Scope == RT_SCOPE_UNIVERSE; };
  const auto routed = qb::platform::IPv4RoutesTo(source);
  if (routed) {
    const std::vector<qb::platform::IPv4RouteTo> used = routesInUse(*routed);
    for (const auto& r : used) {
      for (const qb::platform::IPv4NextHop& hop : r.Hops) add(hop.Index);
    }
    // The main table's route the source is answered by, the most specific
    // in use: where every hop of it is a tunnel's, each route of the main
    // table by another link (a default route the tunnel's covers, or one
    // behind it) is a way too.
    const qb::platform::IPv4RouteTo* answering = nullptr;
    for (const auto& r : used) {
      if (r.Table == RT_TABLE_MAIN && (answering == nullptr || r.PrefixLength > answering->PrefixLength)) {
        answering = &r;
      }
    }
    auto tunnel = [&](const qb::platform::IPv4NextHop& hop) {
      const qb::platform::LinkInfo* l = linkOf(hop.Index);
      return l != nullptr && isTunnel(*l);
    };
    if (answering != nullptr && !answering->Hops.empty() &&
        std::all_of(answering->Hops.begin(), answering->Hops.end(), tunnel)) {
      for (const auto& r : *routed) {
        if (r.Table != RT_TABLE_MAIN || !r.Unicast) continue;
        for (const qb::platform::IPv4NextHop& hop : r.Hops) {
          const qb::platform::LinkInfo* l = linkOf(hop.Index);
          if (tunnel(hop) || l == nullptr || !l->Up) continue;
          out.tunnelled = true;
          add(hop.Index);
        }
      }
    }
  } else {
    // Where the routes cannot be listed, every link that holds an address
    // may be one a route leads by.
    for (const auto& a : host.addresses) {
      if (global(a)) add(a.Index);
    }
  }
  // The way in by one address of a link.
  auto wayIn = [&](const qb::platform::LinkInfo& link, const netip::Addr& destination) {
    qb::platform::NftInbound p = arrival(link, destination);
    const auto back = qb::platform::RouteToIPv4(source, destination);
    p.routeBack = back && !back->Local && back->LeavesBy(link.Index);
    p.routeBackFirstElsewhere = p.routeBack && back->Hops.front().Index != link.Index;
    // Where the address is not known, a rule that selects by the source
    // may choose another route for the datagram than for this lookup.
    const bool told = back ? !back->Local
                           : qb::platform::IsNetlinkNotFound(back.error()) ||
                                 qb::platform::IsNetlinkNoRoute(back.error());
    p.routeBackElsewhere = !p.routeBack && told && (destination.IsValid() || !host.sendsElsewhere);
    p.routing = reversePathVerdict(host, link, source, back);
    // A datagram that arrives as a lower device's own is routed there.
    for (std::vector<qb::platform::NftHop>& way : p.ways) {
      const qb::platform::LinkInfo* lower = way.empty() || !way.back().ends ? nullptr : linkOf(way.back().index);
      if (lower != nullptr) way.back().routing = reversePathVerdict(host, *lower, source, back);
    }
    // The filter looks the route back up from the address the datagram
    // was sent to: where that is not known and a rule selects by it, what
    // the lookup found need not be the filter's.
    if (p.routing && !destination.IsValid() && host.sendsElsewhere) {
      p.routing->kind = qb::platform::NftVerdict::Unknown;
    }
    return p;
  };
  for (std::uint32_t index : candidates) {
    const qb::platform::LinkInfo* link = linkOf(index);
    if (link == nullptr || link->Loopback || !link->Up) continue;
    std::vector<netip::Addr> destinations;
    for (const auto& a : host.addresses) {
      if (a.Index == index && global(a)) destinations.push_back(a.Addr);
    }
    // A link of no address of its own is sent to where the route names
    // the source the host answers from, or to an address not known.
    if (destinations.empty()) {
      destinations.push_back(answeredBy && answeredBy->Index == index ? answeredBy->Source : netip::Addr());
    }
    for (const netip::Addr& destination : destinations) out.arrivals.push_back(wayIn(*link, destination));
  }
  // Without a link the datagram may come by, every rule that asks for one
  // leaves the verdict untold; where no unicast route leads back at all,
  // a filter every link applies drops it on any.
  if (out.arrivals.empty()) {
    qb::platform::NftInbound unrouted{.source = source};
    if (!answeredBy && qb::platform::IsNetlinkNoRoute(answeredBy.error()) && host.filters.all != 0) {
      unrouted.routing = qb::platform::NftVerdict{
          qb::platform::NftVerdict::Dropped, "", "",
          "the kernel's reverse-path filter drops it (" + filterSetting(host.filters, "", host.filters.all) +
              "): no unicast route leads back to " + source.String()};
    }
    out.arrivals.push_back(std::move(unrouted));
    return out;
  }
  for (const qb::platform::LinkInfo& link : links) {
    if (!link.Up || std::find(candidates.begin(), candidates.end(), link.Index) != candidates.end() ||
        !leadsOffHost(links, link)) {
      continue;
    }
    for (const auto& a : host.addresses) {
      if (a.Index == link.Index && global(a)) out.uplinks.push_back(wayIn(link, a.Addr));
    }
  }
  return out;
}

// The same arrival as if the host's route back to its source left by its
// link: where its verdict differs, what meets it there is a strict
// reverse-path filter of the ruleset's (`fib saddr . iif oif`).
qb::platform::NftInbound routedBackBy(qb::platform::NftInbound p) {
  p.routeBack = true;
  p.routeBackElsewhere = false;
  p.routeBackFirstElsewhere = false;
  p.routing.reset();
  return p;
}

// A probe of one source to one port: each way it may reach this host.
struct probe {
  waysIn ways;
};

// The probes of each source to each port, and whether a routing rule may
// send the host's answer to a probe past the link it came by.
struct probeSet {
  std::vector<probe> probes;
  bool sendsElsewhere = true;
};

Result<probeSet> probesOf(const portpreflight::Begin& begin) {
  auto links = qb::platform::ListLinks();
  if (!links) return Fail(Wrap(links.error(), "list links: %w"));
  auto addresses = qb::platform::ListIPv4Addresses();
  if (!addresses) return Fail(Wrap(addresses.error(), "list addresses: %w"));
  auto filters = qb::platform::ListIPv4ReversePathFilters();
  if (!filters) return Fail(Wrap(filters.error(), "list reverse-path filters: %w"));
  hostRouting host{.links = std::move(*links), .addresses = std::move(*addresses), .filters = std::move(*filters)};
  std::set<std::pair<std::string, std::uint16_t>> groups;
  for (const portpreflight::Port& p : begin.Ports) groups.emplace(p.Protocol == "TCP" ? "tcp" : "udp", p.ListenPort);
  // Rules that cannot be read may read marks and send answers anywhere.
  const auto policy = qb::platform::IPv4RoutingRules().value_or(
      qb::platform::IPv4RoutingPolicy{.readsMarks = true, .sendsElsewhere = true});
  host.readsMarks = policy.readsMarks;
  host.sendsElsewhere = policy.sendsElsewhere;
  probeSet out;
  out.sendsElsewhere = policy.sendsElsewhere;
  for (const std::string& text : begin.SourceIPv4s) {
    const netip::Addr source = QB_TRY(netip::ParseAddr(text));
    const waysIn ways = arrivalsOf(source, host);
    for (const auto& [proto, port] : groups) {
      probe one{ways};
      for (auto* list : {&one.ways.arrivals, &one.ways.uplinks}) {
        for (qb::platform::NftInbound& a : *list) {
          a.protocol = proto;
          a.port = port;
        }
      }
      out.probes.push_back(std::move(one));
    }
  }
  return out;
}

// The probe and the links it may come by: `arrivals` and each uplink that
// counts.
std::string describeProbe(const std::vector<const qb::platform::NftInbound*>& arrivals) {
  const qb::platform::NftInbound& first = *arrivals.front();
  std::string on;
  for (const qb::platform::NftInbound* a : arrivals) {
    const std::string link = a->link.empty() ? std::string("an unknown link") : a->link;
    if (on.find(link) != std::string::npos) continue;
    on += (on.empty() ? "" : " or ") + link;
  }
  return first.protocol + " " + std::to_string(first.port) + " from " + first.source.String() + " on " + on;
}

}  // namespace

Error verdictOfHostFirewall(const Context& ctx, const portpreflight::Begin& begin) {
  auto name = preflightTableName(begin.CheckID);
  if (!name) return Error::New("check ID is not a UUID");
  const probeSet set = QB_TRY(probesOf(begin));
  // Each arrival, then each uplink with its twin routed back by its link.
  std::vector<qb::platform::NftInbound> packets;
  for (const probe& p : set.probes) {
    packets.insert(packets.end(), p.ways.arrivals.begin(), p.ways.arrivals.end());
    for (const qb::platform::NftInbound& u : p.ways.uplinks) {
      packets.push_back(u);
      packets.push_back(routedBackBy(u));
    }
  }
  const std::vector<qb::platform::NftVerdict> each =
      QB_TRY(qb::platform::InboundNftVerdicts(ctx, tableOf(*name), packets));
  // A probe's fate is told only where it ends alike on every link it may
  // come by. Where the links' fates differ, a client whose datagram comes
  // by the link that drops it cannot join: while the host routes by the
  // main table alone, that drop is the probe's fate; where a routing rule
  // may send the host's answers elsewhere (a tunnel that takes them), the
  // link a client's datagram comes by cannot be told. An uplink no route
  // to the source leads by is met only under a strict reverse-path filter
  // (the kernel's, or the ruleset's where its fate differs from its twin's):
  // whether a datagram comes by it cannot be told, so a fate of its that
  // differs leaves the probe's untold.
  std::vector<qb::platform::NftVerdict> verdicts;
  std::vector<std::vector<const qb::platform::NftInbound*>> met;
  std::size_t at = 0;
  auto linkName = [](const qb::platform::NftInbound& a) {
    return a.link.empty() ? std::string("an unknown link") : a.link;
  };
  for (const probe& p : set.probes) {
    std::vector<std::pair<std::string, qb::platform::NftVerdict>> ways;
    std::vector<const qb::platform::NftInbound*> on;
    for (const qb::platform::NftInbound& a : p.ways.arrivals) {
      ways.emplace_back(linkName(a), each[at++]);
      on.push_back(&a);
    }
    std::vector<std::pair<std::string, qb::platform::NftVerdict>> uplinks;
    for (const qb::platform::NftInbound& u : p.ways.uplinks) {
      const qb::platform::NftVerdict& v = each[at++];
      const qb::platform::NftVerdict& twin = each[at++];
      const bool kernelStrict = u.routing.has_value();
      if (!kernelStrict && qb::platform::DescribeNftVerdict(v) == qb::platform::DescribeNftVerdict(twin)) continue;
      uplinks.emplace_back(linkName(u), v);
      on.push_back(&u);
    }
    qb::platform::NftVerdict v = qb::platform::JoinNftWays(ways, !set.sendsElsewhere && !p.ways.tunnelled);
    if (!uplinks.empty() && v.kind == qb::platform::NftVerdict::Open) {
      ways.insert(ways.end(), uplinks.begin(), uplinks.end());
      v = qb::platform::JoinNftWays(ways, false);
    }
    // The one link a probe comes by decides its fate alone: it is named,
    // as the link of several that decides is.
    if (on.size() == 1 && !on.front()->link.empty() && v.kind != qb::platform::NftVerdict::Open) {
      v.reason += " (arriving through " + on.front()->link + ")";
    }
    verdicts.push_back(std::move(v));
    met.push_back(std::move(on));
  }
  // A drop is named before a verdict that cannot be told: it is what the
  // host's owner can change.
  for (auto kind : {qb::platform::NftVerdict::Dropped, qb::platform::NftVerdict::Unknown}) {
    for (std::size_t i = 0; i < set.probes.size(); ++i) {
      if (verdicts[i].kind != kind) continue;
      const std::string what = describeProbe(met[i]) + ": " + qb::platform::DescribeNftVerdict(verdicts[i]);
      if (kind == qb::platform::NftVerdict::Dropped) {
        return Errorf("%w: %s", ErrPreflightProbeDropped, what);
      }
      return Errorf("%w: %s", ErrPreflightProbeUntold, what);
    }
  }
  return {};
}

std::vector<std::vector<qb::platform::NftHop>> waysUpTo(const std::vector<qb::platform::LinkInfo>& links,
                                                        const qb::platform::LinkInfo& link) {
  std::vector<std::vector<qb::platform::NftHop>> ways;
  waysUp(links, link, false, 0, ways);
  // Only the ways from below count: a datagram arriving on the link itself
  // is the ways' empty one.
  if (ways.size() == 1 && ways.front().empty()) ways.clear();
  return ways;
}

std::optional<std::string> preflightTableName(std::string_view check_id) {
  if (!uuid::ValidCanonical(check_id)) return std::nullopt;
  std::string name(kTablePrefix);
  for (char c : check_id) name += c == '-' ? '_' : c;
  return name;
}

Result<std::string> preflightRuleset(const portpreflight::Begin& begin) {
  if (begin.SourceIPv4s.empty() || begin.Ports.empty()) {
    return Fail(Error::New("port preflight firewall: a check needs ports and source addresses"));
  }
  std::set<std::string> addresses;
  for (const std::string& text : begin.SourceIPv4s) {
    auto addr = netip::ParseAddr(text);
    if (!addr || !addr->Is4()) {
      return Fail(Error::New("port preflight firewall: source \"" + text + "\" is not an IPv4 address"));
    }
    addresses.insert(addr->String());
  }
  std::string sources;
  for (const std::string& a : addresses) sources += (sources.empty() ? "" : ", ") + a;
  std::set<std::pair<std::string, std::uint16_t>> groups;
  for (const portpreflight::Port& p : begin.Ports) {
    if (p.Protocol != "TCP" && p.Protocol != "UDP") {
      return Fail(Error::New("port preflight firewall: protocol \"" + p.Protocol + "\" is neither TCP nor UDP"));
    }
    if (p.ListenPort == 0) return Fail(Error::New("port preflight firewall: listen port 0"));
    groups.emplace(p.Protocol == "TCP" ? "tcp" : "udp", p.ListenPort);
  }
  // Accepting only: the host's own rules still decide every other packet,
  // and a probe from any other address meets them as before.
  std::string body = "chain input {\n  type filter hook input priority filter - 5; policy accept;\n";
  for (const auto& [proto, port] : groups) {
    body += "  ip saddr { " + sources + " } " + proto + " dport " + std::to_string(port) + " counter accept\n";
  }
  return body + "}\n";
}

Error PreflightFirewall::Open(const Context& ctx, const portpreflight::Begin& begin) {
  auto name = preflightTableName(begin.CheckID);
  if (!name) return Error::New("port preflight firewall: check ID is not a UUID");
  const std::string body = QB_TRY(preflightRuleset(begin));
  QB_CHECK(ctx.Err());
  const qb::platform::NftTable table = tableOf(*name);
  if (auto err = qb::platform::ApplyNftTable(table, body)) {
    return Wrap(err, "port preflight firewall: open rules: %w");
  }
  // An accept in our table does not override a drop of another table's
  // chain the probes meet: behind a host firewall that drops the ports the
  // check would find nothing, so the check is refused with what drops, and
  // our table goes again. The host's firewall stays its owner's to change.
  if (auto err = verdictOfHostFirewall(ctx, begin)) {
    return Join(Wrap(err, "port preflight firewall: %w"), qb::platform::DeleteNftTable(table));
  }
  return {};
}

Error PreflightFirewall::Remove(const Context& ctx, std::string_view check_id) {
  // Nothing was ever opened for an ID that names no table.
  auto name = preflightTableName(check_id);
  if (!name) return {};
  QB_CHECK(ctx.Err());
  if (auto err = qb::platform::DeleteNftTable(tableOf(*name))) {
    return Wrap(err, "port preflight firewall: remove rules: %w");
  }
  return {};
}

}  // namespace qb::gamehost::hostplatform
