#include "gamehost/running/platform/preflight_firewall.h"

#include <set>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "base/uuid/uuid.h"
#include "platform/nftables.h"

namespace qb::gamehost::hostplatform {
namespace {

constexpr std::string_view kTablePrefix = "quillbrook_preflight_";

qb::platform::NftTable tableOf(std::string name) { return {qb::platform::NftFamily::Inet, std::move(name)}; }

}  // namespace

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
  // chain at the same hook: behind a host firewall that drops the ports the
  // check would find nothing, so the check is refused with what drops, and
  // our table goes again. The host's firewall stays its owner's to change.
  std::vector<qb::platform::NftPort> ports;
  for (const portpreflight::Port& p : begin.Ports) {
    ports.emplace_back(p.Protocol == "TCP" ? "tcp" : "udp", p.ListenPort);
  }
  return Wrap(qb::platform::RemoveUnlessNoForeignNftDrops(table, "input", ports, "the check's rules"),
              "port preflight firewall: %w");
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
