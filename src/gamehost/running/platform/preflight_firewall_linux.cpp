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

// A probe of each source to each port, as it reaches this host: over the
// link the kernel would answer its source by, to the address it would
// answer from.
Result<std::vector<qb::platform::NftInbound>> probesOf(const portpreflight::Begin& begin) {
  auto links = qb::platform::ListLinks();
  if (!links) return Fail(Wrap(links.error(), "list links: %w"));
  std::set<std::pair<std::string, std::uint16_t>> groups;
  for (const portpreflight::Port& p : begin.Ports) groups.emplace(p.Protocol == "TCP" ? "tcp" : "udp", p.ListenPort);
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
