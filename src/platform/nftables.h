// Packet filtering in tables of the service's own, through libnftables: the
// form this platform gives to filtering rules the service installs (the game
// servers' firewall rules, the tunnel's firewall). Each owner keeps its rules
// in one table it names, so that applying, listing and removing them never
// touches a rule of anybody else.
//
//   NftTable table{NftFamily::Inet, "quillbrook_game_x"};
//   QB_CHECK(ApplyNftTable(table, "chain input {\n"
//                                 "  type filter hook input priority 0; policy accept;\n"
//                                 "  udp dport 27015 accept\n"
//                                 "}\n"));
//   ...
//   QB_CHECK(DeleteNftTable(table));
//
// Every change is one libnftables run, so what it sends is one netlink batch:
// the kernel takes all of it or none of it. Whether a table is there at all
// is read from the kernel's table list first; libnftables is loaded by its
// first run, so a process that only finds its tables absent never loads it.
// Calls are serialised inside the process (a libnftables context is not
// shared between threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::platform {

// nftables cannot be used here: the library could not start, the kernel has no
// nf_tables, or the process lacks the right to change the ruleset. The
// wrapping error says which, in nft's own words.
inline const Error ErrNftablesUnavailable = Error::New("nftables is not available");

// The table a listing asked for does not exist.
inline const Error ErrNftTableAbsent = Error::New("nftables table does not exist");

// A table of the name asked for exists but does not carry the service's mark:
// somebody else made it, and it is neither replaced nor removed.
inline const Error ErrNftForeignTable = Error::New("nftables table belongs to another owner");

// The comment a table the service makes carries unless its owner names its
// own mark, and by which the service knows a table of its name as its own.
inline constexpr std::string_view kNftOwnerMark = "owned by QuillBrookService";

// The table name or ruleset was refused before anything was sent.
inline const Error ErrNftInvalidTable = Error::New("invalid nftables table");

// The address families nftables knows; `inet` covers IPv4 and IPv6 together.
enum class NftFamily { Inet, IPv4, IPv6, Arp, Bridge, Netdev };

// nft's keyword for a family: "inet", "ip", "ip6", "arp", "bridge", "netdev".
std::string_view NftFamilyName(NftFamily family);

// A table the service owns. Names are 1..64 characters of letters, digits and
// '_', starting with a letter: nothing a ruleset text could be smuggled through.
// owner is the table's mark, written as its comment (1..128 characters, no
// quote, backslash or line end). legacyRuleMark, where the owner gives one,
// is how its tables were known before they carried the mark: a table
// without it whose every rule has a comment beginning with legacyRuleMark is
// the owner's too, and is replaced or removed.
struct NftTable {
  NftFamily family = NftFamily::Inet;
  std::string name;
  std::string owner = std::string(kNftOwnerMark);
  std::string legacyRuleMark;
};

// Checks that nftables can be used by this process (kernel, rights) by
// listing the kernel's tables; ErrNftablesUnavailable when it cannot.
Error NftablesAvailable();

// Replaces the table's whole content with `body`, in one transaction: the
// table is made when absent, its old chains, sets and rules are dropped, and
// the body is loaded under the table's owner mark. A table of that name
// without that mark is refused with ErrNftForeignTable and left as it is. `body` is what stands between the braces of
// `table <family> <name> { ... }` in nft's syntax (chains, sets, maps, rules);
// it must not open other tables. On any error, the kernel keeps the table as
// it was before the call. Callers render only values they checked (ports,
// interface names, uids) into the body.
Error ApplyNftTable(const NftTable& table, std::string_view body);

// The table as nft prints it (`nft list table <family> <name>`), or, with
// json set, as nft's JSON output. ErrNftTableAbsent when it does not exist.
Result<std::string> ListNftTable(const NftTable& table, bool json = false);

// Removes the table with all it holds. A table already absent is no error, so
// removal can be repeated after a crash; one without the service's mark is
// ErrNftForeignTable and stays.
Error DeleteNftTable(const NftTable& table);

// The names of the tables of one family that start with `prefix` (every table
// of the family for an empty prefix): how an owner finds tables it left
// behind when it stopped without removing them.
Result<std::vector<std::string>> ListNftTableNames(NftFamily family, std::string_view prefix = {});

// A chain of another table that drops a new packet for the ports the
// service's own table admits: an accept in our table does not override a
// drop there. Every base chain such a packet meets (prerouting and the
// hook, by priority) is followed through the chains it jumps or goes to,
// its verdict maps and its sets, until a rule drops the packet before any
// rule accepts it, or none decides and the base chain's policy is drop.
// The packet in question opens a connection (its connection state is
// "new") to a local unicast address, over IPv4 or IPv6, from an address and
// link nobody named: rules with conditions on those (addresses,
// interfaces) decide only some packets and are passed over; a jump taken
// by some packets only counts as a drop when the packets that do not take
// it are dropped too. It is one packet, the first of its source: under any
// packet rate (of a rule, or of a set's or meter's element), inside any
// quota not yet spent, the one connection of its key.
struct NftForeignDrop {
  std::string table;   // "<family> <name>"
  std::string chain;   // the chain whose policy or rule drops
  std::string reason;  // "policy drop" or "rule <handle> drops"
  friend bool operator==(const NftForeignDrop&, const NftForeignDrop&) = default;
};

// A port the service's table admits: of one protocol ("tcp" or "udp"), or
// of either when the protocol is empty (a bare number).
struct NftPort {
  // Implicit, so that a list of bare numbers stands for ports of either.
  NftPort(std::uint16_t number) : port(number) {}
  NftPort(std::string protocol_name, std::uint16_t number) : protocol(std::move(protocol_name)), port(number) {}
  std::string protocol;
  std::uint16_t port = 0;
};

// The drop met from every base chain of every table but ours at the hook
// ("input") and before it, for each of the ports on its own (a drop of
// any of them is reported, once). Empty ports stand for every port. A base
// chain whose fate cannot be told (a queue, an expression nft's JSON does
// not spell out, branches that end differently) is not reported.
Result<std::vector<NftForeignDrop>> FindForeignNftDrops(const NftTable& ours, std::string_view hook,
                                                        const std::vector<NftPort>& ports);

// What the host's ruleset does to an inbound packet (NftInbound): lets it
// through to the local socket (Open), drops or rejects it (Dropped:
// where), or cannot be told (Unknown: the rule whose outcome depends on
// what is not known of the packet, or that does what cannot be evaluated,
// or a filter whose rules could not be read, with no table named; never
// taken as Open).
struct NftVerdict {
  enum Kind { Open, Dropped, Unknown } kind = Unknown;
  std::string table;   // "<family> <name>"
  std::string chain;
  std::string reason;  // "policy drop", "rule 7 drops", "rule 9: ..."
};

// A device a packet passes below the link it is routed by, on its way up
// from the wire: a port of a bridge (`bridge` names it, and the frame meets
// the bridge tables there), the lower device of a macvlan, ipvlan or VLAN, a
// slave of a bond. Each meets the packet at its own ingress hook.
struct NftHop {
  std::string name;
  std::uint32_t index = 0;
  std::string bridge;
  // A VLAN device is above it: its frames carry a tag, and their ether type
  // is the tag's.
  bool tagged = false;
  // Which device the packet passes here cannot be told (a switch whose
  // ports the kernel does not list, a stack deeper than is followed): any
  // ingress chain of a device not on its way may meet it.
  bool untold = false;
  // The way ends here, the last of it: the packet is this device's own (a
  // sender reached a macvlan's lower device by the lower device's own
  // address), and the hooks after ingress see it arrive on this device,
  // not on `link`; `routing` is then what the kernel's routing of it on
  // this device does (as NftInbound's on its link).
  bool ends = false;
  std::optional<NftVerdict> routing;
};

// The first packet of a new inbound connection, as far as it is known: its
// protocol ("udp" or "tcp"), destination port, addresses, and the link it
// arrives on (its name, index, and whether it is a bridge, whose bridge
// tables it meets first). An invalid address or an empty link is not known.
struct NftInbound {
  std::string protocol;
  std::uint16_t port = 0;
  bool ipv6 = false;
  netip::Addr source;
  netip::Addr destination;
  std::string link;
  std::uint32_t linkIndex = 0;
  bool linkIsBridge = false;
  // Each way it may come up to `link`, lowest device first, `link` itself
  // not among them; none when it arrives on `link` itself. Where the ways
  // end differently, its fate cannot be told.
  std::vector<std::vector<NftHop>> ways;
  // The host's route back to the source (from `destination`, for a packet
  // of no mark) leaves by `link` (a hop of it does), so a reverse-path
  // lookup of the source (`fib saddr . iif oif`) finds it;
  // routeBackElsewhere: it is known to leave by another link (by no hop),
  // or no route leads back, so the lookup finds none; neither: not known.
  // With routeBackAnyMark, whatever mark the packet carries (no routing
  // rule reads marks). routeBackFirstElsewhere: the route back has several
  // hops and `link` is not the first one's: a lookup not restricted to the
  // link (`fib saddr oif`) finds that first hop's link.
  bool routeBack = false;
  bool routeBackElsewhere = false;
  bool routeBackAnyMark = false;
  bool routeBackFirstElsewhere = false;
  // What the kernel's routing of the packet on `link` does to it, between
  // prerouting and input (its reverse-path filter): drops it, or cannot be
  // told, naming no table; nothing when it lets the packet through. On a
  // way that ends below `link`, the last device's is met instead.
  std::optional<NftVerdict> routing;
};

// The verdict for each packet, from one reading of the ruleset: every table
// but ours whose base chains the packet meets (netdev and inet ingress on
// each device of its way up and on its link, bridge tables on a bridge's
// port or, with no port named, when the link is a bridge, then prerouting and
// input of the ip or ip6 and inet tables, each hook by priority), followed
// through jumps, gotos, verdict maps, named and anonymous sets and
// interface matches against its link. Matches iptables-nft writes as `xt`
// expressions are read from nft's own translation of the rule. The legacy
// x_tables tables the kernel runs beside nftables (iptables-legacy's, as
// ufw or docker may write them) are read through the system's
// iptables-legacy-save and ip6tables-legacy-save, as tables named
// "<table> (iptables-legacy)" or "(ip6tables-legacy)", with each rule's
// place in its chain as its handle; where they hold rules that cannot be
// read (no save tool installed, a listing not understood), a packet of
// their family that nothing drops is Unknown. ctx bounds the save tools'
// runs.
Result<std::vector<NftVerdict>> InboundNftVerdicts(const Context& ctx, const NftTable& ours,
                                                   const std::vector<NftInbound>& packets);

// The fate of one packet that may come by several ways (each a name, "eth0",
// and the verdict on the packet arriving that way): the fate where every
// way ends alike, and a way's fate that cannot be told where one's cannot.
// Where one way drops the packet and another lets it through, the drop
// when dropWhereTheyDiffer, else a fate that cannot be told: "<the drop>
// arriving through <way>, not through <way>". A fate of one of several
// ways names it.
NftVerdict JoinNftWays(const std::vector<std::pair<std::string, NftVerdict>>& ways, bool dropWhereTheyDiffer);

// "table ip filter chain INPUT: policy drop"; the reason alone for a
// verdict that names no table; "open" for an open verdict.
std::string DescribeNftVerdict(const NftVerdict& verdict);

// The drops above as one line each ("table ip x chain input: policy drop").
std::string DescribeNftDrops(const std::vector<NftForeignDrop>& drops);

// For an owner that just applied `ours` to admit the ports at the hook:
// nothing when no other table drops them; otherwise (or when that cannot be
// checked) our table is removed again, since its rules admit nothing, and
// the error says what drops: "traffic <what> admit is dropped by another
// table: table inet filter chain input: policy drop".
Error RemoveUnlessNoForeignNftDrops(const NftTable& ours, std::string_view hook, const std::vector<NftPort>& ports,
                                    std::string_view what);

}  // namespace qb::platform
