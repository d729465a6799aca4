#include "gamehost/running/platform/preflight_firewall.h"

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

// A probe of each source to each port, as it reaches this host: over the
// link the kernel would answer its source by, to the address it would
// answer from.
Result<std::vector<qb::platform::NftInbound>> probesOf(const portpreflight::Begin& begin) {
  auto links = qb::platform::ListLinks();
  if (!links) return Fail(Wrap(links.error(), "list links: %w"));
  std::set<std::pair<std::string, std::uint16_t>> groups;
  for (const portpreflight::Port& p : begin.Ports) groups.emplace(p.Protocol == "TCP" ? "tcp" : "udp", p.ListenPort);
  // The route back finds the link for a packet of any mark unless a
  // routing rule reads marks (or the rules cannot be read).
  const bool anyMark = !qb::platform::IPv4RoutingRulesReadMarks().value_or(true);
  std::vector<qb::platform::NftInbound> probes;
  for (const std::string& text : begin.SourceIPv4s) {
    const netip::Addr source = QB_TRY(netip::ParseAddr(text));
    qb::platform::NftInbound probe{.source = source};
    // Without a route back to the source the link is not known, and every
    // rule that asks for one leaves the verdict untold.
    if (auto route = qb::platform::RouteToIPv4(source)) {
      auto link = std::find_if(links->begin(), links->end(),
                               [&](const qb::platform::LinkInfo& l) { return l.Index == route->Index; });
      if (link != links->end()) {
        probe.destination = route->Local ? source : route->Source;
        probe.link = link->Name;
        probe.linkIndex = link->Index;
        probe.linkIsBridge = link->Kind == "bridge";
        probe.ways = waysUpTo(*links, *link);
        probe.routeBack = !route->Local;
        probe.routeBackAnyMark = anyMark;
      }
    }
    for (const auto& [proto, port] : groups) {
      probe.protocol = proto;
      probe.port = port;
      probes.push_back(probe);
    }
  }
  return probes;
}

std::string describeProbe(const qb::platform::NftInbound& p) {
  return p.protocol + " " + std::to_string(p.port) + " from " + p.source.String() + " on " +
         (p.link.empty() ? std::string("an unknown link") : p.link);
}

}  // namespace

Error verdictOfHostFirewall(const Context& ctx, const portpreflight::Begin& begin) {
  auto name = preflightTableName(begin.CheckID);
  if (!name) return Error::New("check ID is not a UUID");
  const std::vector<qb::platform::NftInbound> probes = QB_TRY(probesOf(begin));
  const std::vector<qb::platform::NftVerdict> verdicts =
      QB_TRY(qb::platform::InboundNftVerdicts(ctx, tableOf(*name), probes));
  // A drop is named before a verdict that cannot be told: it is what the
  // host's owner can change.
  for (auto kind : {qb::platform::NftVerdict::Dropped, qb::platform::NftVerdict::Unknown}) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (verdicts[i].kind != kind) continue;
      const std::string what = describeProbe(probes[i]) + ": " + qb::platform::DescribeNftVerdict(verdicts[i]);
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
