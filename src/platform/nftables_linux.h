// What the nftables sources of the layer share: the whole ruleset as
// libnftables prints it, read by the verdict of inbound packets.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"

namespace qb::platform::detail {

// `list ruleset`: with json, nft's JSON output; else its text, with each
// rule's handle and without counters.
Result<std::string> ListNftRuleset(bool json);

// The legacy x_tables tables the kernel runs in this thread's network
// namespace, of IPv4 or IPv6 (none where the kernel has no x_tables).
Result<std::vector<std::string>> LegacyXtablesNames(bool ipv6);

// The save tool's listing of those tables (iptables-legacy-save or
// ip6tables-legacy-save, as the system installs it), or why it cannot be
// had (none installed, its run failed, a listing longer than is read).
Result<std::string> SaveLegacyXtables(const Context& ctx, bool ipv6);
// The same of another save tool of the system's ("iptables-nft-save").
Result<std::string> SaveXtables(const Context& ctx, const std::string& tool);

// The members of the ipset of a name, as a set match reads them.
using IpSetReader = std::function<Result<IpSetListing>(const std::string& name)>;

// The listing as nft's JSON listing would hold it: {"nftables": [...]} with
// a chain item for each chain, the built-in chains an inbound packet meets
// bound to their hooks at the kernel's priorities, and a rule item for
// each rule, its handle its place in its chain (from 1). Each table is
// named "<table> (iptables-legacy)" ("ip6tables-legacy" for IPv6), apart
// from nftables tables of the same name. A match is the nftables match of
// its field, or {"xtables": {"holds": "yes"|"no"|"maybe", "why": ...}} for
// one whose answer is the same for every first packet of a new inbound
// connection; a rule not understood is {"xtables": {"unread": why}}. A set
// match (`-m set`) of a set of addresses or networks is the match of the
// address against its members as ipsets reads them; without ipsets, or of
// another set, it holds for some packets only. A listing of another shape
// (an unknown table, a line that is not a chain or a rule) is an error.
Result<json::Value> LegacyXtablesAsNft(std::string_view listing, bool ipv6, const IpSetReader& ipsets = {});

// The set matches of each rule of a save tool's listing that holds any, in
// their order, written as LegacyXtablesAsNft writes them, by "<table>
// <chain> <place>" (the rule's place in its chain, from 1): what nft's own
// listing leaves as a bare `xt match "set"` of iptables-nft's rules.
Result<std::map<std::string, std::vector<json::Value>>> XtablesSetMatches(std::string_view listing, bool ipv6,
                                                                          const IpSetReader& ipsets);

// InboundNftVerdicts over listings already read: nft's JSON listing of the
// ruleset, its text listing (what the JSON leaves out is read from it;
// empty when nft printed none), and the save tools' listings of the legacy
// tables of IPv4 ([0]) and IPv6 ([1]), absent where the kernel runs none.
Result<std::vector<NftVerdict>> InboundNftVerdictsOf(std::string_view json, std::string_view text,
                                                     const std::array<std::optional<std::string>, 2>& legacy,
                                                     const NftTable& ours, const std::vector<NftInbound>& packets);

}  // namespace qb::platform::detail
