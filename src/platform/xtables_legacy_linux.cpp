// The legacy x_tables rulesets (what iptables-legacy and ip6tables-legacy
// load, ufw and docker among their writers) read through the system's own
// save tool and written as the items of nft's JSON listing, so that the
// verdict on a packet follows them in the same walk as the nftables
// tables. Each match is translated into the nftables match of the same
// field where one exists (ports, addresses, links, protocols), or judged
// here where its answer is the same for every packet the walk asks about
// (the first packet of a new inbound connection to a local address: in
// state NEW, under any rate, one connection of its group); what is not
// understood is never passed over.
#include <linux/netfilter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/fs/fs.h"
#include "base/netip/netip.h"
#include "platform/held_program.h"
#include "platform/nftables_linux.h"
#include "platform/process_fd.h"

namespace qb::platform::detail {
namespace {

using namespace std::chrono_literals;

using json::Value;

// What is read of a save tool's listing at most: ufw's rules are some ten
// kilobytes, a host of many containers some hundreds.
constexpr std::size_t kLegacyListingLimit = std::size_t{4} << 20;

// The hooks of each table's built-in chains that an inbound packet for this
// host meets, with the priority the kernel registers them at.
struct builtinHook {
  const char* table;
  const char* chain;
  const char* hook;
  int prio;
};
constexpr std::array<builtinHook, 7> kHooks = {{
    {"raw", "PREROUTING", "prerouting", -300},
    {"mangle", "PREROUTING", "prerouting", -150},
    {"nat", "PREROUTING", "prerouting", -100},
    {"mangle", "INPUT", "input", -150},
    {"filter", "INPUT", "input", 0},
    {"security", "INPUT", "input", 50},
    {"nat", "INPUT", "input", 100},
}};

bool knownTable(const std::string& t) {
  return t == "raw" || t == "mangle" || t == "nat" || t == "filter" || t == "security";
}

// One word of the listing; quoted ones are values, never options.
struct word {
  std::string text;
  bool quoted = false;
};

// The words of a rule line as the save tool writes them: spaces apart, a
// value with other characters in double quotes, '"', '\' and '\'' escaped
// by a backslash.
std::optional<std::vector<word>> wordsOf(const std::string& line) {
  std::vector<word> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    word w;
    if (line[i] == '"') {
      w.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '\\' && i < line.size()) {
          w.text += line[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          w.text += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') w.text += line[i++];
    }
    out.push_back(std::move(w));
  }
  return out;
}

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::ObjectOf();
  for (const auto& [k, m] : members) v.Add(k, m);
  return v;
}

Value str(std::string s) { return Value::String(std::move(s)); }

Value match(bool negated, Value left, Value right) {
  return object({{"match", object({{"op", str(negated ? "!=" : "==")}, {"left", std::move(left)},
                                   {"right", std::move(right)}})}});
}

// The walk's own answer on a match it need not see the packet for.
Value judged(const char* holds, std::string why = {}) {
  return object({{"xtables", object({{"holds", str(holds)}, {"why", str(std::move(why))}})}});
}
Value unread(std::string why) { return object({{"xtables", object({{"unread", str(std::move(why))}})}}); }

bool digits(const std::string& s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port or a range "a:b".
std::optional<Value> portValue(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) {
    if (!digits(s)) return std::nullopt;
    return Value::Number(s);
  }
  const std::string lo = colon == 0 ? "0" : s.substr(0, colon);
  const std::string hi = colon + 1 == s.size() ? "65535" : s.substr(colon + 1);
  if (!digits(lo) || !digits(hi)) return std::nullopt;
  Value range = Value::ArrayOf();
  range.Push(Value::Number(lo));
  range.Push(Value::Number(hi));
  return object({{"range", std::move(range)}});
}

// "a,b:c" of multiport, as a set.
std::optional<Value> portSet(const std::string& s) {
  Value items = Value::ArrayOf();
  std::istringstream in(s);
  for (std::string one; std::getline(in, one, ',');) {
    auto v = portValue(one);
    if (!v) return std::nullopt;
    items.Push(std::move(*v));
  }
  return object({{"set", std::move(items)}});
}

// An address with its prefix length, as -s and -d write them.
std::optional<Value> addressValue(const std::string& s) {
  const auto slash = s.find('/');
  const std::string addr = s.substr(0, slash);
  if (!netip::ParseAddr(addr)) return std::nullopt;
  if (slash == std::string::npos) return str(addr);
  const std::string len = s.substr(slash + 1);
  if (!digits(len)) return std::nullopt;  // a mask that is not a prefix
  return object({{"prefix", object({{"addr", str(addr)}, {"len", Value::Number(len)}})}});
}

// One option of a match module: its name, its values, and whether a '!'
// stood before it.
struct option {
  std::string name;
  std::vector<std::string> values;
  bool negated = false;
};

// The options of the match module whose name stands before w[i], up to the
// next match or target; i is left there. An error says what was not read.
std::optional<std::string> readOptions(const std::string& name, const std::vector<word>& w, std::size_t& i,
                                       std::vector<option>& options) {
  bool neg = false;
  while (i < w.size() && (w[i].quoted || (w[i].text != "-m" && w[i].text != "-j" && w[i].text != "-g"))) {
    if (!w[i].quoted && w[i].text == "!") {
      neg = true;
    } else if (!w[i].quoted && w[i].text.starts_with("--")) {
      options.push_back({w[i].text.substr(2), {}, neg});
      neg = false;
    } else if (!options.empty()) {
      options.back().values.push_back(w[i].text);
    } else {
      return "match " + name + ": \"" + w[i].text + "\"";
    }
    ++i;
  }
  if (neg) return "match " + name + ": a '!' before nothing";
  return std::nullopt;
}

// A set match (`-m set --match-set <name> src`) as the nft match of the
// address it reads against the set's members, read from the kernel: told
// for a set of one address or network per member, of the packet's family.
Value setMatch(const std::vector<option>& options, bool ipv6, const IpSetReader& ipsets) {
  const option* named = nullptr;
  for (const option& o : options) {
    if (o.name == "match-set" && named == nullptr && o.values.size() == 2) {
      named = &o;
    } else if (o.name != "return-nomatch" && o.name != "update-counters" && o.name != "update-subcounters") {
      // Counters of the member's packets or bytes, which nobody here knows.
      return judged("maybe", "match set --" + o.name);
    }
  }
  if (named == nullptr) return judged("maybe", "match set without one --match-set");
  const std::string& name = named->values[0];
  if (!ipsets) return judged("maybe", "match set of the ipset \"" + name + "\"");
  auto set = ipsets(name);
  if (!set) return judged("maybe", "the ipset \"" + name + "\" could not be read: " + set.error().Message());
  if ((set->Type != "hash:ip" && set->Type != "hash:net" && set->Type != "bitmap:ip") || !set->Plain) {
    return judged("maybe", "the ipset \"" + name + "\" of type " + set->Type);
  }
  if (set->Family != (ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4)) {
    return judged("maybe", "the ipset \"" + name + "\" of another family");
  }
  const std::string flag = named->values[1].substr(0, named->values[1].find(','));
  if (flag != "src" && flag != "dst") return judged("maybe", "match set of \"" + named->values[1] + "\"");
  Value members = Value::ArrayOf();
  for (const IpSetMember& m : set->Members) {
    if (m.Addr.Is4() == ipv6) continue;
    if (m.PrefixLength == (ipv6 ? 128 : 32)) {
      members.Push(str(m.Addr.String()));
    } else {
      members.Push(object({{"prefix", object({{"addr", str(m.Addr.String())},
                                               {"len", Value::Number(std::to_string(m.PrefixLength))}})}}));
    }
  }
  Value field = object({{"payload", object({{"protocol", str(ipv6 ? "ip6" : "ip")},
                                             {"field", str(flag == "src" ? "saddr" : "daddr")}})}});
  return match(named->negated, std::move(field), object({{"set", std::move(members)}}));
}

// The fields a rule's matches read, written as the expressions of nft's
// listing, and the verdict at its end.
class ruleTranslator {
 public:
  // userChains: the chains of the table that are no built-in ones, which
  // a target of the same name jumps to.
  // untracked: the table's chains meet packets before connection tracking
  // does (raw's).
  ruleTranslator(bool ipv6, std::set<std::string> userChains, bool untracked, const IpSetReader& ipsets)
      : ipv6_(ipv6), userChains_(std::move(userChains)), untracked_(untracked), ipsets_(ipsets) {}

  // The expressions of the rule after "-A <chain>".
  Value translate(const std::vector<word>& w) {
    expr_ = Value::ArrayOf();
    protocol_.clear();
    std::size_t i = 0;
    bool negated = false;
    // The matches of the rule's own fields come first.
    while (i < w.size()) {
      const word& x = w[i];
      if (!x.quoted && x.text == "!") {
        negated = true;
        ++i;
        continue;
      }
      if (x.quoted || x.text == "-m" || x.text == "-j" || x.text == "-g") break;
      if (x.text == "-f") {
        // The probe is no fragment: a match of fragments never holds.
        expr_.Push(judged(negated ? "yes" : "no"));
        negated = false;
        ++i;
        continue;
      }
      if (i + 1 >= w.size()) return fail("option " + x.text + " without a value");
      const std::string& v = w[i + 1].text;
      const char* family = ipv6_ ? "ip6" : "ip";
      if (x.text == "-s" || x.text == "-d") {
        auto a = addressValue(v);
        if (!a) return fail("address " + v);
        expr_.Push(match(negated, payload(family, x.text == "-s" ? "saddr" : "daddr"), std::move(*a)));
      } else if (x.text == "-i" || x.text == "-o") {
        std::string name = v;
        if (!name.empty() && name.back() == '+') name.back() = '*';
        expr_.Push(match(negated, meta(x.text == "-i" ? "iifname" : "oifname"), str(name)));
      } else if (x.text == "-p") {
        if (v != "all" && v != "0") {
          protocol_ = negated ? "" : v;
          expr_.Push(match(negated, meta("l4proto"), str(v == "icmpv6" ? "ipv6-icmp" : v)));
        }
      } else {
        return fail("option " + x.text);
      }
      negated = false;
      i += 2;
    }
    if (negated) return fail("a '!' before nothing");
    while (i < w.size()) {
      const word& x = w[i];
      if (x.quoted || i + 1 >= w.size()) return fail("\"" + x.text + "\" where a match or target belongs");
      if (x.text == "-m") {
        const std::string name = w[i + 1].text;
        i += 2;
        std::vector<option> options;
        if (auto err = readOptions(name, w, i, options)) return fail(*err);
        if (!module(name, options)) return std::move(expr_);
        continue;
      }
      if (x.text == "-g") {
        if (i + 2 != w.size()) return fail("words after a goto");
        expr_.Push(object({{"goto", object({{"target", str(w[i + 1].text)}})}}));
        return std::move(expr_);
      }
      // -j: the rest of the line is the target and its options.
      target(w[i + 1].text);
      return std::move(expr_);
    }
    return std::move(expr_);
  }

 private:
  // The rule as one that was not read; expr_ keeps it for translate to
  // return.
  Value fail(std::string why) {
    expr_ = Value::ArrayOf();
    expr_.Push(unread(std::move(why)));
    return expr_;
  }

  static Value payload(const std::string& protocol, const char* field) {
    return object({{"payload", object({{"protocol", str(protocol)}, {"field", str(field)}})}});
  }
  static Value meta(const char* key) { return object({{"meta", object({{"key", str(key)}})}}); }

  // The probe's connection is new, and nothing on this host translated
  // its addresses: which of the names of states or statuses hold.
  static std::optional<bool> stateHolds(const std::string& list, bool status) {
    static const std::set<std::string> states = {"INVALID",   "NEW",  "ESTABLISHED", "RELATED",
                                                 "UNTRACKED", "SNAT", "DNAT"};
    static const std::set<std::string> statuses = {"NONE", "EXPECTED", "SEEN_REPLY", "ASSURED", "CONFIRMED"};
    std::istringstream in(list);
    bool any = false;
    for (std::string s; std::getline(in, s, ',');) {
      if (!(status ? statuses : states).contains(s)) return std::nullopt;
      any = any || s == (status ? "NONE" : "NEW");
    }
    return any;
  }

  static const char* yesNo(bool held, bool negated) { return held != negated ? "yes" : "no"; }

  // False when the rule was found unreadable (expr_ then says why).
  bool module(const std::string& name, const std::vector<option>& options) {
    if (name == "comment") return true;
    if (name == "udp" || name == "tcp" || name == "udplite" || name == "sctp" || name == "dccp") {
      return portMatch(name, options);
    }
    if (name == "multiport") return multiportMatch(options);
    if (name == "conntrack" || name == "state") return connectionMatch(name, options);
    if (name == "limit") {
      // A rate the one probe is under: the match holds.
      for (const option& o : options) {
        if (o.name != "limit" && o.name != "limit-burst") return bad(name, o);
      }
      return true;
    }
    if (name == "hashlimit") return hashlimitMatch(options);
    if (name == "connlimit") return connlimitMatch(options);
    if (name == "recent") return recentMatch(options);
    if (name == "addrtype") return addrtypeMatch(options);
    if (name == "pkttype") {
      for (const option& o : options) {
        if (o.name != "pkt-type" || !one(o)) return bad(name, o);
        expr_.Push(judged(yesNo(o.values[0] == "unicast", o.negated)));
      }
      return true;
    }
    if (name == "iprange") return iprangeMatch(options);
    // Matches of what the probe does not carry: ICMP types, and IPv6's
    // extension headers, which a UDP or TCP probe has none of.
    if (name == "icmp" || name == "icmp6" || name == "rt" || name == "frag" || name == "hbh" || name == "dst" ||
        name == "mh" || name == "ipv6header" || name == "ah" || name == "esp") {
      if (name == "ipv6header") {
        expr_.Push(judged("maybe", "match ipv6header"));
      } else {
        expr_.Push(judged("no"));
      }
      return true;
    }
    if (name == "set") {
      expr_.Push(setMatch(options, ipv6_, ipsets_));
      return true;
    }
    // A match of what is not known of the probe (its marks, lengths, hop
    // limits, ...): the rule holds for some packets only.
    expr_.Push(judged("maybe", "match " + name));
    return true;
  }

  // The rule as unreadable for an option of match name.
  bool bad(const std::string& name, const option& o) {
    fail("match " + name + " --" + o.name);
    return false;
  }
  static bool one(const option& o) { return o.values.size() == 1; }

  // The TCP flags of a list of their names, or nothing for an unknown name.
  static std::optional<unsigned> tcpFlagBits(const std::string& list) {
    static const std::map<std::string, unsigned> flag = {{"FIN", 1}, {"SYN", 2},  {"RST", 4},  {"PSH", 8},
                                                          {"ACK", 16}, {"URG", 32}, {"ALL", 63}, {"NONE", 0}};
    unsigned m = 0;
    std::istringstream in(list);
    for (std::string f; std::getline(in, f, ',');) {
      auto it = flag.find(f);
      if (it == flag.end()) return std::nullopt;
      m |= it->second;
    }
    return m;
  }

  // The ports and flags of a transport protocol's match.
  bool portMatch(const std::string& name, const std::vector<option>& options) {
    for (const option& o : options) {
      if (o.name == "dport" || o.name == "destination-port" || o.name == "sport" || o.name == "source-port") {
        auto v = one(o) ? portValue(o.values[0]) : std::nullopt;
        if (!v) return bad(name, o);
        const char* field = o.name == "dport" || o.name == "destination-port" ? "dport" : "sport";
        expr_.Push(match(o.negated, payload(name, field), std::move(*v)));
      } else if (name == "tcp" && o.name == "tcp-flags" && o.values.size() == 2) {
        // The probe of a TCP port is the opening SYN.
        auto mask = tcpFlagBits(o.values[0]);
        auto set = tcpFlagBits(o.values[1]);
        if (!mask || !set) return bad(name, o);
        expr_.Push(match(false, meta("l4proto"), str("tcp")));
        expr_.Push(judged(yesNo((2u & *mask) == *set, o.negated)));
      } else if (name == "tcp" && o.name == "syn" && o.values.empty()) {
        expr_.Push(match(false, meta("l4proto"), str("tcp")));
        expr_.Push(judged(o.negated ? "no" : "yes"));
      } else {
        expr_.Push(match(false, meta("l4proto"), str(name)));
        expr_.Push(judged("maybe", "match " + name + " --" + o.name));
      }
    }
    return true;
  }

  // Lists of ports of the rule's protocol.
  bool multiportMatch(const std::vector<option>& options) {
    const std::string name = "multiport";
    if (protocol_.empty()) {
      fail("match multiport without its protocol");
      return false;
    }
    for (const option& o : options) {
      if (!one(o)) return bad(name, o);
      auto set = portSet(o.values[0]);
      if (!set) return bad(name, o);
      if (o.name == "dports" || o.name == "destination-ports") {
        expr_.Push(match(o.negated, payload(protocol_, "dport"), std::move(*set)));
      } else if (o.name == "sports" || o.name == "source-ports") {
        expr_.Push(match(o.negated, payload(protocol_, "sport"), std::move(*set)));
      } else if (o.name == "ports") {
        // Either port: the destination's decides when it is in the list.
        if (o.negated) {
          expr_.Push(match(true, payload(protocol_, "dport"), std::move(*set)));
          expr_.Push(judged("maybe", "a match of the source port"));
        } else {
          expr_.Push(judged("maybe", "a match of either port"));
        }
      } else {
        return bad(name, o);
      }
    }
    return true;
  }

  // The connection's state, status, direction and original destination.
  bool connectionMatch(const std::string& name, const std::vector<option>& options) {
    // Without a connection the state alone is read, as "INVALID"; where
    // more than the state is asked, what holds is not told.
    if (untracked_) {
      if (options.size() != 1 || (options[0].name != "ctstate" && options[0].name != "state") || !one(options[0])) {
        expr_.Push(judged("maybe", "match " + name + " ahead of connection tracking"));
        return true;
      }
      const std::string& list = options[0].values[0];
      if (!stateHolds(list, false)) return bad(name, options[0]);
      const bool invalid = ("," + list + ",").find(",INVALID,") != std::string::npos;
      expr_.Push(judged(yesNo(invalid, options[0].negated)));
      return true;
    }
    for (const option& o : options) {
      if ((o.name == "ctstate" || o.name == "state") && one(o)) {
        auto held = stateHolds(o.values[0], false);
        if (!held) return bad(name, o);
        expr_.Push(judged(yesNo(*held, o.negated)));
      } else if (o.name == "ctstatus" && one(o)) {
        auto held = stateHolds(o.values[0], true);
        if (!held) return bad(name, o);
        expr_.Push(judged(yesNo(*held, o.negated)));
      } else if (o.name == "ctdir" && one(o)) {
        expr_.Push(judged(yesNo(o.values[0] == "ORIGINAL", o.negated)));
      } else if (o.name == "ctproto" && one(o)) {
        expr_.Push(match(o.negated, meta("l4proto"), str(o.values[0])));
      } else if (o.name == "ctorigdstport" && one(o)) {
        if (protocol_.empty()) return bad(name, o);
        auto v = portValue(o.values[0]);
        if (!v) return bad(name, o);
        expr_.Push(match(o.negated, payload(protocol_, "dport"), std::move(*v)));
      } else {
        expr_.Push(judged("maybe", "match conntrack --" + o.name));
      }
    }
    return true;
  }

  bool hashlimitMatch(const std::vector<option>& options) {
    for (const option& o : options) {
      const bool above = o.name == "hashlimit-above";
      if (above || o.name == "hashlimit-upto" || o.name == "hashlimit") {
        if (!one(o)) return bad("hashlimit", o);
        // A rate in bytes ("1kb/s") is met by the datagram's size.
        if (o.values[0].find("b/") != std::string::npos) {
          expr_.Push(judged("maybe", "a rate limit in bytes"));
        } else {
          expr_.Push(judged(above ? "no" : "yes"));
        }
      } else if (!o.name.starts_with("hashlimit-")) {
        return bad("hashlimit", o);
      }
    }
    return true;
  }

  bool connlimitMatch(const std::vector<option>& options) {
    for (const option& o : options) {
      // The probe is the one connection of its group.
      if ((o.name == "connlimit-above" || o.name == "connlimit-upto") && one(o) && digits(o.values[0])) {
        const unsigned long n = std::stoul(o.values[0]);
        const bool held = o.name == "connlimit-above" ? 1 > n : 1 <= n;
        expr_.Push(judged(yesNo(held, o.negated)));
      } else if (o.name != "connlimit-mask" && o.name != "connlimit-saddr" && o.name != "connlimit-daddr") {
        return bad("connlimit", o);
      }
    }
    return true;
  }

  bool recentMatch(const std::vector<option>& options) {
    // A source seen for the first time: a check of a count above one
    // fails; whether it was seen at all depends on the path.
    std::string mode;
    bool negated = false;
    unsigned long hits = 0;
    for (const option& o : options) {
      if (o.name == "set" || o.name == "rcheck" || o.name == "update" || o.name == "remove") {
        mode = o.name;
        negated = o.negated;
      } else if (o.name == "hitcount" && one(o) && digits(o.values[0])) {
        hits = std::stoul(o.values[0]);
      } else if (o.name != "name" && o.name != "mask" && o.name != "rsource" && o.name != "rdest" &&
                 o.name != "seconds" && o.name != "reap" && o.name != "rttl") {
        return bad("recent", o);
      }
    }
    if (mode.empty()) {
      fail("match recent without --set, --rcheck, --update or --remove");
      return false;
    }
    if (mode == "set") expr_.Push(judged(negated ? "no" : "yes"));
    else if ((mode == "rcheck" || mode == "update") && hits >= 2) expr_.Push(judged(negated ? "yes" : "no"));
    else expr_.Push(judged("maybe", "a list of recent sources"));
    return true;
  }

  bool addrtypeMatch(const std::vector<option>& options) {
    for (const option& o : options) {
      if (o.name == "dst-type" && one(o)) {
        // The probe is for an address of this host.
        bool local = false;
        std::istringstream in(o.values[0]);
        for (std::string t; std::getline(in, t, ',');) local = local || t == "LOCAL";
        expr_.Push(judged(yesNo(local, o.negated)));
      } else if (o.name == "src-type" && one(o)) {
        expr_.Push(judged("maybe", "the type of the source address"));
      } else if (o.name != "limit-iface-in") {
        return bad("addrtype", o);
      }
    }
    return true;
  }

  bool iprangeMatch(const std::vector<option>& options) {
    for (const option& o : options) {
      const auto dash = !one(o) ? std::string::npos : o.values[0].find('-');
      if ((o.name != "src-range" && o.name != "dst-range") || dash == std::string::npos) return bad("iprange", o);
      auto lo = netip::ParseAddr(o.values[0].substr(0, dash));
      auto hi = netip::ParseAddr(o.values[0].substr(dash + 1));
      if (!lo || !hi) return bad("iprange", o);
      Value range = Value::ArrayOf();
      range.Push(str(lo->String()));
      range.Push(str(hi->String()));
      expr_.Push(match(o.negated, payload(ipv6_ ? "ip6" : "ip", o.name == "src-range" ? "saddr" : "daddr"),
                       object({{"range", std::move(range)}})));
    }
    return true;
  }

  void target(const std::string& name) {
    static const std::set<std::string> goesOn = {"LOG",  "NFLOG", "ULOG",  "TRACE",       "MARK",    "CONNMARK",
                                                 "SET",  "AUDIT", "CLASSIFY", "CONNSECMARK", "SECMARK"};
    if (name == "ACCEPT") expr_.Push(object({{"accept", Value::Null()}}));
    else if (name == "DROP") expr_.Push(object({{"drop", Value::Null()}}));
    else if (name == "REJECT") expr_.Push(object({{"reject", Value::Null()}}));
    else if (name == "RETURN") expr_.Push(object({{"return", Value::Null()}}));
    else if (goesOn.contains(name)) return;
    else if (name == "NOTRACK" || name == "CT") expr_.Push(unread("target " + name + ": connection tracking changed"));
    else if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }) &&
             !userChains_.contains(name)) {
      // Address translation, a queue, and every other target of the kernel:
      // where the packet goes is not ours to tell.
      expr_.Push(unread("target " + name));
    } else {
      expr_.Push(object({{"jump", object({{"target", str(name)}})}}));
    }
  }

 private:
  bool ipv6_;
  std::set<std::string> userChains_;
  bool untracked_;
  const IpSetReader& ipsets_;
  std::string protocol_;  // of the rule's -p, where it names one
  Value expr_;
};

}  // namespace

Result<json::Value> LegacyXtablesAsNft(std::string_view listing, bool ipv6, const IpSetReader& ipsets) {
  const std::string family = ipv6 ? "ip6" : "ip";
  Value items = Value::ArrayOf();
  std::istringstream lines{std::string(listing)};
  std::string table;
  std::set<std::string> chains;
  std::map<std::string, std::string> policies;
  std::map<std::string, int> ruleCount;
  std::vector<std::pair<std::string, std::vector<word>>> rules;
  auto tableName = [&] { return table + " (" + (ipv6 ? "ip6" : "ip") + "tables-legacy)"; };
  auto flush = [&] {
    std::set<std::string> userChains;
    for (const std::string& c : chains) {
      if (!policies.contains(c)) userChains.insert(c);
    }
    ruleTranslator t(ipv6, std::move(userChains), table == "raw", ipsets);
    for (const std::string& c : chains) {
      Value chain = object({{"family", str(family)}, {"table", str(tableName())}, {"name", str(c)}});
      for (const builtinHook& h : kHooks) {
        if (table == h.table && c == h.chain) {
          chain.Add("type", str(table == "nat" ? "nat" : "filter"));
          chain.Add("hook", str(h.hook));
          chain.Add("prio", Value::Int(h.prio));
          chain.Add("policy", str(policies[c] == "DROP" ? "drop" : "accept"));
        }
      }
      items.Push(object({{"chain", std::move(chain)}}));
    }
    for (auto& [c, w] : rules) {
      const int handle = ++ruleCount[c];
      items.Push(object({{"rule", object({{"family", str(family)},
                                           {"table", str(tableName())},
                                           {"chain", str(c)},
                                           {"handle", Value::Int(handle)},
                                           {"expr", t.translate(w)}})}}));
    }
    chains.clear();
    policies.clear();
    ruleCount.clear();
    rules.clear();
    table.clear();
  };
  bool open = false;
  std::set<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      if (open) return Fail(Errorf("legacy %stables listing: table %s has no COMMIT", family, table));
      table = line.substr(1);
      if (!knownTable(table)) return Fail(Errorf("legacy %stables listing: table %q is not known", family, table));
      // The save tool lists each table once: a second listing of one would
      // be read as more rules of the same chains.
      if (!listed.insert(table).second) return Fail(Errorf("legacy %stables listing: table %s listed twice", family, table));
      open = true;
      continue;
    }
    if (!open) return Fail(Errorf("legacy %stables listing: %q outside a table", family, line));
    if (line == "COMMIT") {
      flush();
      open = false;
      continue;
    }
    if (line[0] == ':') {
      std::istringstream in(line.substr(1));
      std::string name, policy;
      in >> name >> policy;
      if (name.empty() || policy.empty()) return Fail(Errorf("legacy %stables listing: chain line %q", family, line));
      chains.insert(name);
      if (policy != "-") policies[name] = policy;
      continue;
    }
    auto w = wordsOf(line);
    if (!w || w->size() < 2 || (*w)[0].text != "-A" || !chains.contains((*w)[1].text)) {
      return Fail(Errorf("legacy %stables listing: line %q", family, line));
    }
    std::string chain = (*w)[1].text;
    w->erase(w->begin(), w->begin() + 2);
    rules.emplace_back(std::move(chain), std::move(*w));
  }
  if (open) return Fail(Errorf("legacy %stables listing: table %s has no COMMIT", family, table));
  return object({{"nftables", std::move(items)}});
}

Result<std::map<std::string, std::vector<json::Value>>> XtablesSetMatches(std::string_view listing, bool ipv6,
                                                                          const IpSetReader& ipsets) {
  std::map<std::string, std::vector<json::Value>> out;
  std::map<std::string, int> places;
  std::string table;
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ':' || line == "COMMIT") continue;
    if (line[0] == '*') {
      table = line.substr(1);
      places.clear();
      continue;
    }
    auto w = wordsOf(line);
    if (!w || w->size() < 2 || (*w)[0].text != "-A" || table.empty()) {
      return Fail(Errorf("%stables listing: line %q", ipv6 ? "ip6" : "ip", line));
    }
    const std::string chain = (*w)[1].text;
    const int place = ++places[chain];
    std::vector<json::Value> sets;
    for (std::size_t i = 2; i + 1 < w->size();) {
      if ((*w)[i].quoted || (*w)[i].text != "-m") {
        ++i;
        continue;
      }
      const std::string name = (*w)[i + 1].text;
      i += 2;
      std::vector<option> options;
      if (auto err = readOptions(name, *w, i, options)) {
        return Fail(Errorf("%stables listing: %s", ipv6 ? "ip6" : "ip", *err));
      }
      if (name == "set") sets.push_back(setMatch(options, ipv6, ipsets));
    }
    if (!sets.empty()) out[table + " " + chain + " " + std::to_string(place)] = std::move(sets);
  }
  return out;
}

Result<std::vector<std::string>> LegacyXtablesNames(bool ipv6) {
  // The tables of this thread's network namespace, as the kernel lists
  // them; a kernel without x_tables has no such file, and no such tables.
  std::ifstream in(ipv6 ? "/proc/thread-self/net/ip6_tables_names" : "/proc/thread-self/net/ip_tables_names");
  std::vector<std::string> names;
  if (!in) return names;
  for (std::string n; std::getline(in, n);) {
    if (!n.empty()) names.push_back(n);
  }
  if (in.bad()) return Fail(Error::New(std::string("read the kernel's legacy ") + (ipv6 ? "ip6" : "ip") + "tables tables"));
  return names;
}

Result<std::string> SaveLegacyXtables(const Context& ctx, bool ipv6) {
  return SaveXtables(ctx, ipv6 ? "ip6tables-legacy-save" : "iptables-legacy-save");
}

Result<std::string> SaveXtables(const Context& ctx, const std::string& tool) {
  // The save tool as the system installs it: the program of that name, or
  // the multi-call program its name links to, told which tool to be by its
  // first argument. Its folders are proven root's, the link read beneath
  // the folder held, and RunSystemTool proves the program it names.
  Error refused;
  for (const char* folder : {"/usr/sbin", "/usr/bin"}) {
    const std::string path = std::string(folder) + "/" + tool;
    auto link = SystemProgramLink(path);
    if (!link) {
      // One that is there but cannot be proven is named, not taken for
      // absent.
      const auto* failed = As<fs::PathError>(link.error());
      const bool absent = Is(link.error(), fs::ErrNotFound) || (failed != nullptr && failed->code == ENOENT);
      if (!absent && !refused) refused = link.error();
      continue;
    }
    std::string program = path;
    std::vector<std::string> args;
    if (*link) {
      const std::string& target = **link;
      program = target.front() == '/' ? target : std::string(folder) + "/" + target;
      args.push_back(tool);
    }
    ToolRun run = QB_TRY(RunSystemTool(ctx, program, args, 10s, kLegacyListingLimit));
    if (run.Truncated) {
      return Fail(Errorf("%s: its listing is longer than %d bytes", tool, static_cast<int>(kLegacyListingLimit)));
    }
    if (run.Exit.Code != 0 || run.Exit.Signaled) {
      std::string last = run.Output;
      while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
      if (auto nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
      return Fail(Errorf("%s exited with status %d: %s", tool, run.Exit.Code, last));
    }
    return std::move(run.Output);
  }
  if (refused) return Fail(refused);
  return Fail(Errorf("no %s is installed to read them", tool));
}

}  // namespace qb::platform::detail
