/*
 * Turns a network snapshot into a list of allow rules, renders the list as nftables text, hands it
 * to the host and later checks that the kernel still holds it. APPLY and CHECK come in through
 * reconcile, which wraps run with a cache and a health state; remove calls run directly. Two
 * records share cacheMu_: the listing and digest of the last applied table, and the time and
 * digest of the last successful verification. The applied record lives in memory, so a CHECK
 * matches only after an APPLY of the same rules on the same object.
 */
#include "desktop/service/dataplane/network_firewall.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/netip/netip.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "platform/nftables.h"

namespace qb::desktop::service {
namespace {

// The builder passes 1, 6 and 17, so the default stands for 17.
std::string protocolName(int protocol) {
  switch (protocol) {
    case 1: return "ICMPv4";
    case 6: return "TCP";
    default: return "UDP";
  }
}

std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a;
  return out;
}

}  // namespace

Result<std::vector<networkFirewallRule>> buildNetworkFirewallRules(const SignedNetworkSnapshot& snapshot,
                                                                   std::string_view alias,
                                                                   std::uint16_t transportPort) {
  // The validator's own cause is not passed on; the caller gets the one error value it can match
  // with Is.
  if (validateSnapshotNetwork(snapshot)) return Fail(ErrSnapshotInvalid);
  // The length 7 is given because the set contains a NUL: built from the bare literal, the view
  // would end there and the carriage return and line feed would go unchecked. A trailing star
  // matters because nft reads it as a wildcard in interface names.
  if (alias.empty() || alias.size() > 256 || alias.find_first_of(std::string_view("*?[]\0\r\n", 7)) != alias.npos ||
      transportPort == 0) {
    return Fail(Error::New("network firewall interface or program is invalid"));
  }
  std::set<std::string> remote;
  auto add = [&](const std::string& text) -> Error {
    auto addr = netip::ParseAddr(text);
    if (!addr || !addr->Is4() || addr->IsUnspecified() || addr->IsMulticast() || text == snapshot.VirtualIPv4) {
      return ErrSnapshotInvalid;
    }
    remote.insert(addr->String());
    return {};
  };
  for (const auto& p : snapshot.Peers) QB_CHECK(add(p.VirtualIPv4));
  for (const auto& h : snapshot.GameHosts) QB_CHECK(add(h.VirtualIPv4));
  const std::vector<std::string> remotes(remote.begin(), remote.end());
  std::vector<networkFirewallRule> rules;
  for (std::string direction : {"Inbound", "Outbound"}) {
    // The transport rule names no interface and no peer. Its non-zero port is also what tells it
    // from an overlay rule when the list is rendered.
    rules.push_back({std::string(kNetworkFirewallGroup) + ".Transport." + direction, direction, 17, transportPort, "",
                     "Any", {"Any"}});
    // Without remotes there is nothing for an address set to match, so the list stays at the two
    // transport rules; with remotes it has 2 x (1 + 3) = 8.
    if (remotes.empty()) continue;
    for (int protocol : {1, 6, 17}) {
      rules.push_back({std::string(kNetworkFirewallGroup) + ".Overlay." + protocolName(protocol) + "." + direction,
                       direction, protocol, 0, std::string(alias), snapshot.VirtualIPv4, remotes});
    }
  }
  return rules;
}

std::string renderNetworkFirewall(const std::vector<networkFirewallRule>& rules) {
  std::string in, out;
  for (const auto& r : rules) {
    const bool inbound = r.Direction == "Inbound";
    std::string line;
    if (r.TransportPort != 0) {
      // The port is this PC's own in both directions, hence the destination of what arrives and
      // the source of what leaves.
      line = fmt::format("udp {} {}", inbound ? "dport" : "sport", r.TransportPort);
    } else {
      const std::string local = "ip " + std::string(inbound ? "daddr " : "saddr ") + r.LocalAddress;
      const std::string peers = "ip " + std::string(inbound ? "saddr" : "daddr") + " { " +
                                joinAddresses(r.RemoteAddresses) + " }";
      line = fmt::format("{} \"{}\" {} {} {}", inbound ? "iifname" : "oifname", r.InterfaceAlias, peers, local,
                         r.Protocol == 1 ? "ip protocol icmp" : (r.Protocol == 6 ? "meta l4proto tcp" : "meta l4proto udp"));
    }
    (inbound ? in : out) += fmt::format("    {} accept comment \"{}\"\n", line, r.Name);
  }
  // The table's comment, the owner mark, is written by the platform's apply.
  return fmt::format(
      "  chain input {{\n    type filter hook input priority 0; policy accept;\n{}  }}\n"
      "  chain output {{\n    type filter hook output priority 0; policy accept;\n{}  }}\n",
      in, out);
}

// Covers all seven fields of a rule. A field added to the struct must be added here as well, or
// two lists that differ in it alone would share a cached verification and pass as the applied one.
crypto::Sha256Digest networkFirewallDigest(const std::vector<networkFirewallRule>& rules) {
  json::Value::Array list;
  for (const auto& r : rules) {
    json::Value::Array remote;
    for (const auto& a : r.RemoteAddresses) remote.push_back(json::Value::String(a));
    list.push_back(json::Value::ObjectOf({{"name", json::Value::String(r.Name)},
                                          {"direction", json::Value::String(r.Direction)},
                                          {"protocol", json::Value::Int(r.Protocol)},
                                          {"transport_port", json::Value::Int(r.TransportPort)},
                                          {"interface_alias", json::Value::String(r.InterfaceAlias)},
                                          {"local_address", json::Value::String(r.LocalAddress)},
                                          {"remote_addresses", json::Value::ArrayOf(std::move(remote))}}));
  }
  return crypto::Sha256Sum(json::Write(json::Value::ArrayOf(std::move(list))).value_or(std::string()));
}

// A cached answer needs the verified state, the same rules and an age below 15 seconds; at exactly
// 15 the host is asked again.
bool networkFirewall::fresh(const crypto::Sha256Digest& digest, Time now) {
  if (health_.load() != 1) return false;
  sync::MutexLock lock(cacheMu_);
  return verifiedValid_ && verifiedDigest_ == digest && now - verifiedAt_ < std::chrono::seconds(15);
}

void networkFirewall::invalidate() {
  sync::MutexLock lock(cacheMu_);
  verifiedValid_ = false;
  verifiedDigest_ = {};
  verifiedAt_ = {};
}

// Another table's base chain that drops what the rules admit inbound makes
// them void however well they match.
Error networkFirewall::foreignDrops(const std::vector<networkFirewallRule>& rules) {
  std::vector<std::uint16_t> ports;
  for (const auto& r : rules) {
    if (r.Direction == "Inbound" && r.TransportPort != 0) ports.push_back(r.TransportPort);
  }
  // In nftables an accept ends the evaluation in its own base chain only; a chain of another table
  // at the same hook can still drop the packet. A search that fails is reported as an error, not
  // taken as finding no drops.
  auto drops = host_.ForeignFirewallDrops(ports);
  if (!drops) return Errorf("network firewall rules could not be verified: %w", drops.error());
  if (!drops->empty()) return Errorf("%w: %s", ErrFirewallPolicyBlocked, platform::DescribeNftDrops(*drops));
  return {};
}

Error networkFirewall::run(std::string_view operation, const std::vector<networkFirewallRule>& rules) {
  const auto digest = networkFirewallDigest(rules);
  if (operation == "APPLY") {
    if (Error err = host_.ApplyFirewall(renderNetworkFirewall(rules))) {
      if (Is(err, platform::ErrNftForeignTable)) return Errorf("%w: %w", ErrFirewallOwnershipConflict, err);
      return Errorf("network firewall %s failed: %w", operation, err);
    }
    // The kernel's listing is kept instead of the rendered text, since nft may print the same
    // rules in another form. CHECK thus compares one listing with another.
    auto listing = host_.ListFirewall();
    if (!listing) {
      // Nothing half-applied stays behind a failed check.
      if (Error cleanup = host_.DeleteFirewall()) {
        return Errorf("network firewall rollback cleanup failed: %w", cleanup);
      }
      return Errorf("network firewall %s failed: %w", operation, listing.error());
    }
    {
      // Stored before the search for foreign drops: if that search fails the APPLY, a later CHECK
      // can still succeed once the blocking chain is gone, without applying again.
      sync::MutexLock lock(cacheMu_);
      appliedListing_ = std::move(*listing);
      appliedDigest_ = digest;
    }
    return foreignDrops(rules);
  }
  if (operation == "CHECK") {
    auto listing = host_.ListFirewall();
    if (!listing) {
      // An absent table counts as a mismatch, like a changed one, while other listing errors are
      // reported as a failed operation.
      if (Is(listing.error(), platform::ErrNftTableAbsent)) {
        return ErrFirewallRulesMismatch;
      }
      return Errorf("network firewall %s failed: %w", operation, listing.error());
    }
    {
      sync::MutexLock lock(cacheMu_);
      // A different digest means the caller now asks for other rules than were applied; a
      // different listing means the table itself has changed.
      if (appliedDigest_ != digest || appliedListing_ != *listing) return ErrFirewallRulesMismatch;
    }
    return foreignDrops(rules);
  }
  if (operation == "REMOVE") {
    if (Error err = host_.DeleteFirewall()) {
      if (Is(err, platform::ErrNftForeignTable)) return Errorf("%w: %w", ErrFirewallOwnershipConflict, err);
      return Errorf("network firewall %s failed: %w", operation, err);
    }
    // With the applied record cleared, CHECK reports a mismatch until the next APPLY.
    sync::MutexLock lock(cacheMu_);
    appliedListing_.clear();
    appliedDigest_ = {};
    return {};
  }
  return Error::New("invalid network firewall operation");
}

Error networkFirewall::reconcile(const Context& ctx, std::string_view operation,
                                 const std::vector<networkFirewallRule>& rules) {
  const auto digest = networkFirewallDigest(rules);
  // Taken before the host is asked, so the 15 seconds run from the start of the verification, not
  // from its end.
  const Time now = clock_.Now();
  // Only CHECK may be answered from the cache; APPLY goes on to the host even when the same rules
  // were verified a moment ago.
  if (operation == "CHECK" && fresh(digest, now)) return {};
  Error err = ctx.Err();
  if (!err) err = run(operation, rules);
  if (err) {
    // A cancelled context ends here too, without run being called, and is recorded as failed.
    invalidate();
    health_.store(2);
    return err;
  }
  {
    sync::MutexLock lock(cacheMu_);
    verifiedDigest_ = digest;
    verifiedAt_ = now;
    verifiedValid_ = true;
  }
  health_.store(1);
  return {};
}

// The context is not consulted, so removal is attempted even after cancellation. The cache is
// dropped first, so a removal that fails does not leave the earlier verification in it.
Error networkFirewall::remove(const Context&) {
  invalidate();
  Error err = run("REMOVE", {});
  health_.store(err ? 2 : 3);
  return err;
}

std::string networkFirewall::status() const {
  switch (health_.load()) {
    case 1: return "verified";
    case 2: return "failed";
    case 3: return "removed";
    default: return "unverified";
  }
}

}  // namespace qb::desktop::service
