// The verdict of the host's nftables ruleset on the first packet of a new
// inbound connection, read from nft's JSON listing. Every match is
// evaluated three ways (it holds, it fails, or it depends on what is not
// known of the packet); a rule whose match depends splits the road, and a
// fate is told only when both roads end alike. What cannot be evaluated at
// all (a queue, a NAT statement, an expression we do not know) is named,
// never passed over as if it let the packet through.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/context/context.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/netip/netip.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"
#include "platform/nftables_linux.h"

namespace qb::platform {
namespace {

enum class tri { No, Yes, Maybe };

tri negate(tri t) { return t == tri::Maybe ? t : (t == tri::Yes ? tri::No : tri::Yes); }

// Yes when one is Yes, No when all are No.
tri either(tri a, tri b) {
  if (a == tri::Yes || b == tri::Yes) return tri::Yes;
  return a == tri::No && b == tri::No ? tri::No : tri::Maybe;
}

tri both(tri a, tri b) {
  if (a == tri::No || b == tri::No) return tri::No;
  return a == tri::Yes && b == tri::Yes ? tri::Yes : tri::Maybe;
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f != nullptr && f->is_string() ? f->string_value() : std::string();
}

// Bits of the bitmask types a match may name by word.
const std::map<std::string, std::uint64_t>* flagWords(std::string_view kind) {
  static const std::map<std::string, std::uint64_t> ctState = {
      {"invalid", 1}, {"established", 2}, {"related", 4}, {"new", 8}, {"untracked", 64}};
  static const std::map<std::string, std::uint64_t> ctStatus = {
      {"expected", 1}, {"seen-reply", 2}, {"assured", 4}, {"confirmed", 8}, {"snat", 16}, {"dnat", 32}, {"dying", 512}};
  static const std::map<std::string, std::uint64_t> tcpFlags = {{"fin", 1},  {"syn", 2},  {"rst", 4},  {"psh", 8},
                                                                 {"ack", 16}, {"urg", 32}, {"ecn", 64}, {"cwr", 128}};
  if (kind == "ct state") return &ctState;
  if (kind == "ct status") return &ctStatus;
  if (kind == "tcp flags") return &tcpFlags;
  return nullptr;
}

// What is known of one field of the packet a match reads.
struct fact {
  enum Kind {
    Unknown,    // the field has a value we do not know
    Absent,     // the packet has no such field: every match of it fails
    Number,     // a port, a bitmask (with `words` naming its bits)
    Name,       // one of `names` (its spellings: "udp", "17")
    Address,    // an IP address
    Interface,  // a link: `name`, index in `number`
    Tuple,      // a concatenation, of `parts`
  } kind = Unknown;
  std::uint64_t number = 0;
  std::vector<std::string> names;
  netip::Addr addr;
  std::string name;
  const std::map<std::string, std::uint64_t>* words = nullptr;
  std::vector<fact> parts;
  std::string what;  // how a match of an unknown field is named
};

fact unknown(std::string what) { return {.kind = fact::Unknown, .what = std::move(what)}; }
fact absent() { return {.kind = fact::Absent}; }
fact named(std::vector<std::string> names) { return {.kind = fact::Name, .names = std::move(names)}; }
fact flags(std::string_view kind, std::uint64_t bits) {
  return {.kind = fact::Number, .number = bits, .words = flagWords(kind)};
}

bool less(const netip::Addr& a, const netip::Addr& b) { return a.As16() < b.As16(); }

std::optional<netip::Addr> addrOf(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  auto a = netip::ParseAddr(v.string_value());
  if (!a) return std::nullopt;
  return *a;
}

// An interface name as a match writes it: exact, or a prefix ending in '*'.
bool nameMatches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

std::optional<std::uint64_t> numberOf(const json::Value& v) {
  if (v.is_number()) {
    if (auto n = v.Uint64()) return *n;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.string_value();
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    const bool hex = s.starts_with("0x");
    for (std::size_t i = hex ? 2 : 0; i < s.size(); ++i) {
      const char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0' : -1;
      if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (d < 0 || (hex && i == 1)) return std::nullopt;
      n = n * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (hex && s.size() == 2) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A bitmask's value as a match writes it: a word, a number, or a list of
// either joined by "|".
std::optional<std::uint64_t> maskOf(const json::Value& v, const std::map<std::string, std::uint64_t>& words) {
  if (auto n = numberOf(v)) return n;
  if (v.is_string()) {
    auto w = words.find(v.string_value());
    if (w == words.end()) return std::nullopt;
    return w->second;
  }
  if (v.is_array()) {
    std::uint64_t m = 0;
    for (const json::Value& e : v.array()) {
      auto one = maskOf(e, words);
      if (!one) return std::nullopt;
      m |= *one;
    }
    return m;
  }
  if (const json::Value* bits = v.Find("|"); bits != nullptr && bits->is_array()) return maskOf(*bits, words);
  return std::nullopt;
}

// The ruleset as read from nft's listing.
struct nftRule {
  const json::Value* expr = nullptr;
  std::string handle;
  std::string text;  // nft's text of the rule, which translates `xt` matches
  // The rule's `xt match "set"`s in their order, as its save tool's
  // listing spells them; none read when empty.
  std::vector<json::Value> xtSets;
};
struct nftChain {
  std::string table, name, hook, dev, type;
  std::int64_t prio = 0;
  bool base = false;
  bool devicesKnown = false;
  bool dropPolicy = false;
  std::size_t order = 0;
  std::vector<nftRule> rules;
};
struct nftSet {
  const json::Value* elems = nullptr;  // the "elem" array, or null when empty
};
struct nftTableModel {
  std::string family, name;
  std::map<std::string, nftChain> chains;
  std::map<std::string, nftSet> sets;  // sets and maps, by name
  // The stateful objects rules name ({"limit": "game_flood"}), as listed,
  // by "<kind> <name>": a limit's rate and `over`, a quota's bytes.
  std::map<std::string, const json::Value*> objects;
};

// Whether a value a match or a map's key names takes the fact.
class matcher {
 public:
  explicit matcher(const nftTableModel& table) : table_(table) {}

  tri element(const fact& f, const json::Value& v, int depth = 0) const {
    if (depth > 8) return tri::Maybe;
    if (f.kind == fact::Absent) return tri::No;
    if (f.kind == fact::Unknown) return tri::Maybe;
    if (v.is_string() && v.string_value().starts_with("@")) {
      auto set = table_.sets.find(v.string_value().substr(1));
      if (set == table_.sets.end()) return tri::Maybe;
      if (set->second.elems == nullptr) return tri::No;
      return any(f, *set->second.elems, depth + 1);
    }
    if (const json::Value* set = v.Find("set")) {
      if (set->is_array()) return any(f, *set, depth + 1);
      return element(f, *set, depth + 1);
    }
    // A list names one of its values, unless it spells one bitmask.
    if (v.is_array() && f.words == nullptr) return any(f, v, depth + 1);
    if (const json::Value* e = v.Find("elem")) {
      if (const json::Value* val = e->Find("val")) return element(f, *val, depth + 1);
      return tri::Maybe;
    }
    if (f.kind == fact::Tuple) {
      const json::Value* c = v.Find("concat");
      if (c == nullptr || !c->is_array() || c->array().size() != f.parts.size()) return tri::Maybe;
      tri all = tri::Yes;
      for (std::size_t i = 0; i < f.parts.size(); ++i) all = both(all, element(f.parts[i], c->array()[i], depth + 1));
      return all;
    }
    if (const json::Value* range = v.Find("range"); range != nullptr) {
      if (!range->is_array() || range->array().size() != 2) return tri::Maybe;
      const json::Value& lo = range->array()[0];
      const json::Value& hi = range->array()[1];
      if (f.kind == fact::Address) {
        auto a = addrOf(lo);
        auto b = addrOf(hi);
        if (!a || !b) return tri::Maybe;
        return !less(f.addr, *a) && !less(*b, f.addr) ? tri::Yes : tri::No;
      }
      if (f.kind == fact::Number) {
        auto a = numberOf(lo);
        auto b = numberOf(hi);
        if (!a || !b) return tri::Maybe;
        return f.number >= *a && f.number <= *b ? tri::Yes : tri::No;
      }
      return tri::Maybe;
    }
    if (const json::Value* prefix = v.Find("prefix"); prefix != nullptr) {
      if (f.kind != fact::Address) return tri::Maybe;
      const json::Value* len = prefix->Find("len");
      auto bits = len != nullptr ? numberOf(*len) : std::nullopt;
      if (!bits) return tri::Maybe;
      auto p = netip::ParsePrefix(text(*prefix, "addr") + "/" + std::to_string(*bits));
      if (!p) return tri::Maybe;
      return p->Contains(f.addr) ? tri::Yes : tri::No;
    }
    switch (f.kind) {
      case fact::Address: {
        auto a = addrOf(v);
        if (!a) return tri::Maybe;
        return *a == f.addr ? tri::Yes : tri::No;
      }
      case fact::Interface:
        // A lookup's link exists (true) or is missing (false): a fact of
        // no name and no index is a lookup that found none.
        if (v.is_bool()) return (f.number != 0 || !f.name.empty()) == v.bool_value() ? tri::Yes : tri::No;
        if (v.is_string()) return nameMatches(v.string_value(), f.name) ? tri::Yes : tri::No;
        if (auto n = numberOf(v)) return *n == f.number ? tri::Yes : tri::No;
        return tri::Maybe;
      case fact::Number: {
        auto n = f.words != nullptr ? maskOf(v, *f.words) : numberOf(v);
        if (!n) return tri::Maybe;
        return *n == f.number ? tri::Yes : tri::No;
      }
      case fact::Name: {
        std::string word;
        if (v.is_string()) word = v.string_value();
        else if (auto n = numberOf(v)) word = std::to_string(*n);
        else return tri::Maybe;
        return std::find(f.names.begin(), f.names.end(), word) != f.names.end() ? tri::Yes : tri::No;
      }
      default: return tri::Maybe;
    }
  }

  tri any(const fact& f, const json::Value& list, int depth) const {
    if (!list.is_array()) return element(f, list, depth);
    tri out = tri::No;
    for (const json::Value& e : list.array()) {
      out = either(out, element(f, e, depth));
      if (out == tri::Yes) return out;
    }
    return out;
  }

 private:
  const nftTableModel& table_;
};

// One packet, as the rules of one table see it.
class packetView {
 public:
  // etherKnown: the chain sees the packet's Ethernet frame, untagged (a
  // bridge's port, a lower device); bridge: the bridge it crosses there;
  // tracked: whether connection tracking has met the packet before the
  // chain does (not at ingress, nor at prerouting ahead of its priority).
  packetView(const NftInbound& p, std::string_view protocol, bool lenient, bool etherKnown = false,
             std::string bridge = {}, tri tracked = tri::Yes)
      : p_(p),
        protocol_(protocol),
        lenient_(lenient),
        ether_(etherKnown),
        bridge_(std::move(bridge)),
        tracked_(tracked) {}

  // An empty protocol stands for a port of either protocol, where nobody
  // said which: a match of either holds.
  std::vector<std::string> l4Names() const {
    if (protocol_ == "tcp") return {"tcp", "6"};
    if (protocol_ == "udp") return {"udp", "17"};
    return {"tcp", "udp", "6", "17"};
  }

  fact field(const json::Value& left) const {
    if (const json::Value* payload = left.Find("payload")) return payloadField(*payload);
    if (const json::Value* meta = left.Find("meta")) return metaField(text(*meta, "key"));
    if (const json::Value* ct = left.Find("ct")) {
      const std::string key = text(*ct, "key");
      // Before connection tracking a packet has no connection: its state
      // reads "invalid", and any other key of it fails the match.
      if (tracked_ == tri::Maybe) return unknown("ct " + key + " where connection tracking may not have run");
      if (tracked_ == tri::No) return key == "state" && ct->Find("dir") == nullptr ? flags("ct state", 1) : absent();
      if (ct->Find("dir") != nullptr) return unknown("ct " + text(*ct, "dir") + " " + text(*ct, "key"));
      // The packet opens a connection: nothing about it was seen before,
      // and nothing translated its addresses on this host.
      if (key == "state") return flags("ct state", 8);
      if (key == "status") return flags("ct status", 0);
      if (key == "direction") return named({"original", "0"});
      return unknown("ct " + key);
    }
    if (const json::Value* fib = left.Find("fib")) {
      const json::Value* f = fib->Find("flags");
      std::vector<std::string> flagList;
      if (f != nullptr && f->is_array()) {
        for (const json::Value& e : f->array()) flagList.push_back(e.is_string() ? e.string_value() : "?");
      } else if (f != nullptr && f->is_string()) {
        flagList.push_back(f->string_value());
      }
      // The packet is for an address of this host, on the link it came by.
      if (text(*fib, "result") == "type" && !flagList.empty() && flagList[0] == "daddr" &&
          (flagList.size() == 1 || (flagList.size() == 2 && flagList[1] == "iif"))) {
        return named({"local", "2"});
      }
      // The reverse-path lookup of the source (`fib saddr . iif oif`, with
      // or without the packet's mark) finds the link the host's route back
      // leaves by: the link it came by, where that route is what named it.
      // Restricted to the link it came by (`iif`), it finds none where the
      // route back leaves by another, and the link where any hop of a
      // multipath route back does; unrestricted, the first hop's link.
      const std::string result = text(*fib, "result");
      if ((result == "oif" || result == "oifname") && !flagList.empty() && flagList[0] == "saddr" &&
          std::all_of(flagList.begin() + 1, flagList.end(),
                      [](const std::string& f) { return f == "iif" || f == "mark"; })) {
        const bool mark = std::find(flagList.begin(), flagList.end(), "mark") != flagList.end();
        const bool iif = std::find(flagList.begin(), flagList.end(), "iif") != flagList.end();
        if (!p_.link.empty() && (!mark || p_.routeBackAnyMark)) {
          if (p_.routeBack && (iif || !p_.routeBackFirstElsewhere)) {
            return {.kind = fact::Interface, .number = p_.linkIndex, .name = p_.link};
          }
          if (iif && p_.routeBackElsewhere) return {.kind = fact::Interface};
        }
      }
      std::string what = "fib";
      for (const std::string& s : flagList) what += " " + s;
      return unknown(what + " " + text(*fib, "result"));
    }
    if (const json::Value* concat = left.Find("concat"); concat != nullptr && concat->is_array()) {
      fact t{.kind = fact::Tuple};
      for (const json::Value& part : concat->array()) {
        fact one = field(part);
        if (one.kind == fact::Absent) return absent();
        t.parts.push_back(std::move(one));
      }
      return t;
    }
    if (const json::Value* andOf = left.Find("&"); andOf != nullptr && andOf->is_array() && andOf->array().size() == 2) {
      fact value = field(andOf->array()[0]);
      if (value.kind != fact::Number) return value.kind == fact::Absent ? value : unknown(value.what);
      auto mask = value.words != nullptr ? maskOf(andOf->array()[1], *value.words) : numberOf(andOf->array()[1]);
      if (!mask) return unknown("a masked field");
      value.number &= *mask;
      return value;
    }
    std::string what = "an expression";
    if (left.is_object() && !left.object().empty()) what = "\"" + left.object().front().key + "\"";
    return unknown(what);
  }

  const NftInbound& packet() const { return p_; }
  bool lenient() const { return lenient_; }

 private:
  fact payloadField(const json::Value& payload) const {
    const std::string proto = text(payload, "protocol");
    const std::string name = text(payload, "field");
    if (proto.empty()) return unknown("a raw payload");
    if (proto == "tcp" || proto == "udp" || proto == "udplite" || proto == "sctp" || proto == "dccp" || proto == "th") {
      // "tcp dport" carries its protocol's condition; "th dport" meets both.
      const bool either = protocol_.empty() && (proto == "tcp" || proto == "udp");
      if (proto != "th" && proto != protocol_ && !either) return absent();
      // Port 0 stands for every port: a match of one holds for some only.
      if (name == "dport") return p_.port == 0 ? unknown(proto + " dport") : fact{.kind = fact::Number, .number = p_.port};
      if (name == "sport") return unknown(proto + " sport");
      if (proto == "tcp" && name == "flags") return flags("tcp flags", 2);  // the opening SYN
      return unknown(proto + " " + name);
    }
    if (proto == "ip" || proto == "ip6") {
      if ((proto == "ip6") != p_.ipv6) return absent();
      if (name == "saddr") return p_.source.IsValid() ? fact{.kind = fact::Address, .addr = p_.source} : unknown(proto + " saddr");
      if (name == "daddr") {
        return p_.destination.IsValid() ? fact{.kind = fact::Address, .addr = p_.destination} : unknown(proto + " daddr");
      }
      if (name == "protocol" || name == "nexthdr") return named(l4Names());
      return unknown(proto + " " + name);
    }
    if (proto == "icmp" || proto == "icmpv6" || proto == "igmp" || proto == "arp" || proto == "esp" || proto == "ah" ||
        proto == "comp") {
      return absent();
    }
    // An untagged Ethernet frame carries the packet's own protocol, and no
    // VLAN header to match.
    if (proto == "ether" && name == "type" && ether_) {
      return p_.ipv6 ? named({"ip6", "34525", "0x86dd"}) : named({"ip", "2048", "0x0800"});
    }
    if (proto == "vlan" && ether_) return absent();
    return unknown(proto + " " + name);
  }

  fact metaField(const std::string& key) const {
    if (key == "l4proto") return named(l4Names());
    if (key == "nfproto") return p_.ipv6 ? named({"ipv6", "10"}) : named({"ipv4", "2"});
    if (key == "protocol") return p_.ipv6 ? named({"ip6", "34525", "0x86dd"}) : named({"ip", "2048", "0x0800"});
    if (key == "pkttype") return named({"host", "0"});
    if (key == "iifname" || key == "iif") {
      if (p_.link.empty()) return unknown("meta " + key);
      return {.kind = fact::Interface, .number = p_.linkIndex, .name = p_.link};
    }
    if (key == "ibrname" || key == "ibridgename") {
      if (bridge_.empty()) return unknown("meta " + key);
      return {.kind = fact::Interface, .name = bridge_};
    }
    // Before routing and at local delivery a packet has no output link:
    // the kernel's match of one fails.
    if (key == "oif" || key == "oifname" || key == "oiftype" || key == "oifgroup") return absent();
    return unknown("meta " + key);
  }

  const NftInbound& p_;
  std::string protocol_;
  bool lenient_;
  bool ether_;
  std::string bridge_;
  tri tracked_;
};

// What a rule does when its matches hold.
struct ruleStep {
  enum Kind { Next, Accept, Drop, Return, Jump, Goto, Unknown } kind = Next;
  tri when = tri::Yes;   // whether the matches before the verdict hold
  std::string target;    // of a jump or goto
  std::string why;       // what a Maybe depends on, or what cannot be told
};

// Whether a rule's own expressions hold a native match whose left side is
// of this kind ("ct", "fib", or "payload" of a port): then its words in the
// text cannot be told from the translation of an `xt` match.
bool holdsNative(const json::Value& expr, std::string_view kind) {
  if (!expr.is_array()) return true;
  for (const json::Value& e : expr.array()) {
    const json::Value* m = e.Find("match");
    const json::Value* left = m != nullptr ? m->Find("left") : nullptr;
    if (left == nullptr) continue;
    // The headers an ebtables ip or ip6 match reads.
    if (const json::Value* p = left->Find("payload"); kind == "ip" && p != nullptr) {
      const std::string proto = text(*p, "protocol");
      if (proto != "ether" && proto != "vlan" && proto != "arp") return true;
      continue;
    }
    if (kind == "ip") continue;
    if (kind != "payload" && left->Find(kind) != nullptr) return true;
    if (const json::Value* p = left->Find("payload"); kind == "payload" && p != nullptr) {
      const std::string field = text(*p, "field");
      if (field == "dport" || field == "sport") return true;
    }
  }
  return false;
}

// The words of nft's text translation of a rule's `xt` match, for the
// matches iptables-nft leaves as `xt` in the rulesets of ufw: conntrack
// ("ct state related,established"), addrtype ("fib daddr type local") and
// multiport ("udp dport 27000-27100", "tcp dport { 5000, 5001 }"); and
// for ebtables-nft's ip and ip6 matches, each header field it reads ("ip
// saddr != 10.0.0.0/8", "ip protocol udp", "udp dport 27015", "icmp type
// 8"), one match each.
// The words of a rule's text outside its quoted values (interface names,
// comments), which are no words of a match.
std::vector<std::string> matchWords(const std::string& ruleText) {
  std::string unquoted;
  bool quoted = false;
  for (char c : ruleText) {
    if (c == '"') {
      quoted = !quoted;
      unquoted += ' ';
    } else if (!quoted) {
      unquoted += c;
    }
  }
  std::vector<std::string> words;
  std::istringstream in(unquoted);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool plainWord(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ',';
  });
}

bool transportWord(const std::string& w) {
  return w == "tcp" || w == "udp" || w == "sctp" || w == "dccp" || w == "udplite";
}

// The value at words[i] as a JSON list of names: one word of comma-joined
// names, or a brace set of them.
bool namesAt(const std::vector<std::string>& words, std::size_t i, std::string& json) {
  std::vector<std::string> names;
  if (i < words.size() && words[i] == "{") {
    for (++i; i < words.size() && words[i] != "}"; ++i) {
      std::string w = words[i];
      if (!w.empty() && w.back() == ',') w.pop_back();
      if (!plainWord(w)) return false;
      names.push_back(w);
    }
    if (i >= words.size()) return false;
  } else if (i < words.size() && plainWord(words[i])) {
    std::istringstream parts(words[i]);
    for (std::string w; std::getline(parts, w, ',');) names.push_back(w);
  } else {
    return false;
  }
  json = "[";
  for (std::size_t k = 0; k < names.size(); ++k) json += (k ? ",\"" : "\"") + names[k] + "\"";
  json += "]";
  return !names.empty();
}

// One port as JSON: a number, or a range "a-b".
bool portOf(std::string w, std::string& out) {
  if (!w.empty() && w.back() == ',') w.pop_back();
  const auto dash = w.find('-');
  auto digits = [](const std::string& d) {
    return !d.empty() && d.size() <= 5 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string::npos) {
    if (!digits(w)) return false;
    out = w;
    return true;
  }
  if (!digits(w.substr(0, dash)) || !digits(w.substr(dash + 1))) return false;
  out = R"({"range":[)" + w.substr(0, dash) + "," + w.substr(dash + 1) + "]}";
  return true;
}

// The ports at words[i] as JSON: one port, or a brace set of them.
bool portsAt(const std::vector<std::string>& words, std::size_t i, std::string& json) {
  if (i < words.size() && words[i] == "{") {
    std::string items;
    for (++i; i < words.size() && words[i] != "}"; ++i) {
      std::string item;
      if (!portOf(words[i], item)) return false;
      items += (items.empty() ? "" : ",") + item;
    }
    if (i >= words.size() || items.empty()) return false;
    json = R"({"set":[)" + items + "]}";
    return true;
  }
  return i < words.size() && portOf(words[i], json);
}

// What one reading of the words at a place found: not its match (the
// place is passed), its match read up to the word at `last`, or a match
// whose words it cannot spell (the rule is not told apart).
struct wordsRead {
  enum Kind { NotHere, Read, Unreadable } kind = NotHere;
  std::size_t last = 0;
};

// A match of a payload field, in nft's JSON.
std::string payloadMatch(const std::string& op, const std::string& proto, const std::string& field,
                         const std::string& right) {
  return R"({"match":{"op":")" + op + R"(","left":{"payload":{"protocol":")" + proto + R"(","field":")" + field +
         R"("}},"right":)" + right + "}}";
}

// An ebtables ip match's field of the IP header at words[i] ("ip saddr";
// "ether type ip" names none), or of ICMP or IGMP, which a probe does not
// carry.
wordsRead ipHeaderMatch(std::string_view name, const std::vector<std::string>& words, std::size_t i,
                        std::vector<std::string>& found) {
  const std::string& proto = words[i];
  const std::string& field = words[i + 1];
  const bool ipField = proto == name && (field == "saddr" || field == "daddr" || field == "protocol" ||
                                         field == "nexthdr" || field == "dscp" || field == "ecn" ||
                                         field == "length" || field == "ttl" || field == "hoplimit");
  const bool other = (proto == "icmp" || proto == "icmpv6" || proto == "igmp") && (field == "type" || field == "code");
  if (!ipField && !other) return {};
  std::string op = "==";
  std::size_t at = i + 2;
  if (words[at] == "!=") {
    op = "!=";
    if (++at >= words.size()) return {wordsRead::Unreadable};
  }
  std::string right;
  const std::string& v = words[at];
  if (field == "saddr" || field == "daddr") {
    if (auto a = netip::ParseAddr(v)) {
      right = "\"" + a->String() + "\"";
    } else if (auto p = netip::ParsePrefix(v)) {
      right = R"({"prefix":{"addr":")" + p->addr().String() + R"(","len":)" + std::to_string(p->bits()) + "}}";
    } else {
      return {wordsRead::Unreadable};
    }
  } else if (plainWord(v)) {
    right = "\"" + v + "\"";
  } else {
    return {wordsRead::Unreadable};
  }
  found.push_back(payloadMatch(op, proto, field, right));
  return {wordsRead::Read, at};
}

// A port match at words[i] ("udp dport 27000-27100"), of multiport or of
// an ebtables ip match (whose words it reads on from there).
wordsRead portMatch(bool ipMatch, const std::vector<std::string>& words, std::size_t i,
                    std::vector<std::string>& found) {
  if (!transportWord(words[i]) || (words[i + 1] != "dport" && words[i + 1] != "sport")) return {};
  std::string op = "==";
  std::size_t at = i + 2;
  if (words[at] == "!=") {
    op = "!=";
    ++at;
  }
  std::string right;
  if (!portsAt(words, at, right)) return {wordsRead::Unreadable};
  found.push_back(payloadMatch(op, words[i], words[i + 1], right));
  return {wordsRead::Read, ipMatch ? at : i};
}

// A conntrack ("ct state related,established") or addrtype ("fib daddr
// type local") match at words[i].
wordsRead stateOrTypeMatch(std::string_view name, const std::vector<std::string>& words, std::size_t i,
                           std::vector<std::string>& found) {
  std::string left;
  std::size_t at = 0;
  if (name == "conntrack" && words[i] == "ct" && (words[i + 1] == "state" || words[i + 1] == "status")) {
    left = R"({"ct":{"key":")" + words[i + 1] + R"("}})";
    at = i + 2;
  } else if (name == "addrtype" && words[i] == "fib" && words[i + 1] == "daddr") {
    std::size_t j = i + 2;
    std::string flagsJSON = R"(["daddr")";
    if (j + 1 < words.size() && words[j] == "." && words[j + 1] == "iif") {
      flagsJSON += R"(,"iif")";
      j += 2;
    }
    if (j >= words.size() || words[j] != "type") return {};
    left = R"({"fib":{"result":"type","flags":)" + flagsJSON + "]}}";
    at = j + 1;
  } else {
    return {};
  }
  std::string op = "in";
  if (at < words.size() && words[at] == "!=") {
    op = "!=";
    ++at;
  }
  std::string right;
  if (!namesAt(words, at, right)) return {wordsRead::Unreadable};
  found.push_back(R"({"match":{"op":")" + op + R"(","left":)" + left + R"(,"right":)" + right + "}}");
  return {wordsRead::Read, i};
}

// The words of nft's text translation of a rule's `xt` match, for the
// matches iptables-nft leaves as `xt` in the rulesets of ufw: conntrack
// ("ct state related,established"), addrtype ("fib daddr type local") and
// multiport ("udp dport 27000-27100", "tcp dport { 5000, 5001 }"); and
// for ebtables-nft's ip and ip6 matches, each header field it reads ("ip
// saddr != 10.0.0.0/8", "ip protocol udp", "udp dport 27015", "icmp type
// 8"), one match each.
std::optional<std::vector<json::Value>> translatedMatch(std::string_view name, const nftRule& rule) {
  const bool ipMatch = name == "ip" || name == "ip6";
  const std::string kind = name == "conntrack" ? "ct" : name == "addrtype" ? "fib" : ipMatch ? "ip" : "payload";
  if (rule.expr == nullptr || holdsNative(*rule.expr, kind)) return std::nullopt;
  const std::vector<std::string> words = matchWords(rule.text);
  std::vector<std::string> found;
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    wordsRead read;
    if (ipMatch && !transportWord(words[i])) {
      read = ipHeaderMatch(name, words, i, found);
    } else if (name == "multiport" || ipMatch) {
      read = portMatch(ipMatch, words, i, found);
    }
    if (read.kind == wordsRead::NotHere) read = stateOrTypeMatch(name, words, i, found);
    if (read.kind == wordsRead::Unreadable) return std::nullopt;
    if (read.kind == wordsRead::Read) i = read.last;
  }
  // One translation for the one match, or the fields of the one ip match:
  // anything else is not told apart.
  if (ipMatch ? found.empty() : found.size() != 1) return std::nullopt;
  std::vector<json::Value> out;
  for (const std::string& one : found) {
    auto v = json::Parse(one);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// How many `xt` matches a rule holds, comments aside.
std::size_t xtMatches(const json::Value& expr) {
  std::size_t n = 0;
  if (!expr.is_array()) return n;
  for (const json::Value& e : expr.array()) {
    const json::Value* xt = e.Find("xt");
    if (xt != nullptr && text(*xt, "type") == "match" && text(*xt, "name") != "comment") ++n;
  }
  return n;
}

// A quota's or its use's bytes: "val" or "used", in the unit its "_unit"
// key names (bytes when none).
std::optional<std::uint64_t> quotaBytes(const json::Value& quota, std::string_view field) {
  const json::Value* n = quota.Find(field);
  if (n == nullptr) return field == "used" ? std::optional<std::uint64_t>(0) : std::nullopt;
  auto count = numberOf(*n);
  if (!count) return std::nullopt;
  const std::string unit = text(quota, std::string(field) + "_unit");
  std::uint64_t scale = 1;
  if (unit == "kbytes") scale = std::uint64_t{1} << 10;
  else if (unit == "mbytes") scale = std::uint64_t{1} << 20;
  else if (!unit.empty() && unit != "bytes") return std::nullopt;
  if (*count > UINT64_MAX / scale) return std::nullopt;
  return *count * scale;
}

bool inverted(const json::Value& stmt) {
  const json::Value* inv = stmt.Find("inv");
  return inv != nullptr && inv->is_bool() && inv->bool_value();
}

// Whether a stateful statement, taken as a condition, holds for the probe:
// the first packet of its flow, under any packet rate, counted against a
// quota as far as it is spent, and in a set's element (perElement) the one
// connection of its key. A connection count of the rule as a whole counts
// connections nobody here knows of.
tri statefulHolds(const std::string& key, const json::Value& body, bool perElement, std::string& why) {
  // Bytes of the largest datagram a link carries without fragments.
  constexpr std::uint64_t kProbeBytes = 1500;
  if (key == "counter" || key == "last") return tri::Yes;
  if (key == "limit") {
    const std::string unit = text(body, "rate_unit");
    if (!unit.empty() && unit != "packets") {
      why = "a rate limit in bytes";
      return tri::Maybe;
    }
    return inverted(body) ? tri::No : tri::Yes;
  }
  if (key == "quota") {
    // A statement's "val", or a quota object's "bytes".
    auto total = quotaBytes(body, body.Find("val") != nullptr ? "val" : "bytes");
    auto used = quotaBytes(body, "used");
    if (!total || !used) {
      why = "a quota";
      return tri::Maybe;
    }
    tri over = *used >= *total ? tri::Yes : (*total - *used > kProbeBytes ? tri::No : tri::Maybe);
    if (over == tri::Maybe) why = "a quota nearly spent";
    return inverted(body) ? over : negate(over);
  }
  if (key == "ct count") {
    const json::Value* val = body.Find("val");
    auto limit = val != nullptr ? numberOf(*val) : std::nullopt;
    if (!perElement || !limit) {
      why = "a connection count";
      return tri::Maybe;
    }
    // "ct count over N" holds above N connections, "ct count N" up to N.
    const bool above = 1 > *limit;
    return (inverted(body) ? above : !above) ? tri::Yes : tri::No;
  }
  why = "a statement \"" + key + "\" of a set";
  return tri::Maybe;
}

class ruleReader {
 public:
  ruleReader(const nftTableModel& table, const packetView& packet) : match_(table), packet_(packet) {}

  tri matchHolds(const json::Value& m, std::string& why) const {
    const json::Value* left = m.Find("left");
    const json::Value* right = m.Find("right");
    if (left == nullptr || right == nullptr) {
      why = "a match without sides";
      return tri::Maybe;
    }
    const std::string op = text(m, "op").empty() ? "==" : text(m, "op");
    const fact f = packet_.field(*left);
    if (f.kind == fact::Absent) return tri::No;
    if (f.kind == fact::Unknown) {
      why = f.what;
      return tri::Maybe;
    }
    tri held = tri::Maybe;
    if (op == "in" && f.kind == fact::Number && f.words != nullptr && !right->Find("set") &&
        !(right->is_string() && right->string_value().starts_with("@"))) {
      // A bitmask match names flags of which one must be set.
      auto mask = maskOf(*right, *f.words);
      if (mask) held = (f.number & *mask) != 0 ? tri::Yes : tri::No;
    } else if (op == "==" || op == "in" || op == "!=") {
      held = match_.element(f, *right);
      if (op == "!=") held = negate(held);
    } else if ((op == "<" || op == ">" || op == "<=" || op == ">=") && f.kind == fact::Number) {
      if (auto n = numberOf(*right)) {
        const bool r = op == "<" ? f.number < *n : op == ">" ? f.number > *n : op == "<=" ? f.number <= *n : f.number >= *n;
        held = r ? tri::Yes : tri::No;
      }
    }
    if (held == tri::Maybe) why = "a match of " + (f.what.empty() ? std::string("a value") : f.what);
    return held;
  }

  ruleStep verdictOf(const json::Value& v, tri when) const {
    if (v.Find("accept") != nullptr) return {ruleStep::Accept, when};
    if (v.Find("drop") != nullptr || v.Find("reject") != nullptr) return {ruleStep::Drop, when};
    if (v.Find("return") != nullptr) return {ruleStep::Return, when};
    if (v.Find("continue") != nullptr) return {ruleStep::Next, when};
    for (auto [key, kind] : {std::pair{"jump", ruleStep::Jump}, std::pair{"goto", ruleStep::Goto}}) {
      if (const json::Value* to = v.Find(key)) {
        const std::string target = text(*to, "target");
        if (target.empty()) return {ruleStep::Unknown, when, "", std::string("a ") + key + " without a target"};
        return {kind, when, target};
      }
    }
    return {ruleStep::Unknown, when, "", "a verdict that cannot be told"};
  }

  ruleStep step(const nftRule& rule) const {
    if (rule.expr == nullptr || !rule.expr->is_array()) return {ruleStep::Unknown, tri::Yes, "", "no expressions"};
    reading r;
    for (const json::Value& e : rule.expr->array()) {
      if (!e.is_object() || e.object().empty()) return {ruleStep::Unknown, r.when, "", "an empty expression"};
      if (auto out = expression(rule, e, r)) return *out;
    }
    return {ruleStep::Next};
  }

  void setMapSource(const nftTableModel* table) { table_ = table; }

 private:
  // What the expressions of a rule read so far say: whether their
  // conditions hold (when), what the first that may not depends on (why),
  // and how many of its `xt match "set"`s were read.
  struct reading {
    tri when = tri::Yes;
    std::string why;
    std::size_t setsSeen = 0;
    void depends(std::string what) {
      if (when == tri::Yes) why = std::move(what);
      when = tri::Maybe;
    }
    // A condition's outcome: the rule goes on to its next expression
    // (nullopt) unless the condition fails.
    std::optional<ruleStep> condition(tri held, std::string what) {
      if (held == tri::No) return ruleStep{ruleStep::Next};
      if (held == tri::Maybe) depends(std::move(what));
      return std::nullopt;
    }
  };

  // One expression of the rule: nullopt where the rule goes on to the next,
  // or what the rule does.
  std::optional<ruleStep> expression(const nftRule& rule, const json::Value& e, reading& r) const {
    const std::string& key = e.object().front().key;
    const json::Value& body = e.object().front().value;
    // A legacy x_tables match judged where it was read, or a rule that was
    // not understood there.
    if (key == "xtables") {
      if (body.Find("unread") != nullptr) return ruleStep{ruleStep::Unknown, r.when, "", text(body, "unread")};
      return r.condition(judged(body), text(body, "why"));
    }
    if (key == "match") {
      std::string what;
      const tri held = matchHolds(body, what);
      return r.condition(held, what);
    }
    if (key == "set" || key == "map" || key == "meter") return statementsOfSet(body, r);
    if (key == "limit" || key == "quota" || key == "counter" || key == "ct count") return statefulStatement(key, body, r);
    if (key == "log" || key == "flow" || key == "ct helper" || key == "ct timeout" || key == "ct expectation" ||
        key == "secmark" || key == "last") {
      return std::nullopt;
    }
    if (key == "mangle") {
      // Marks are never taken as known: setting one changes no verdict.
      const json::Value* to = body.Find("key");
      const json::Value* meta = to != nullptr ? to->Find("meta") : nullptr;
      const json::Value* ct = to != nullptr ? to->Find("ct") : nullptr;
      if ((meta != nullptr && text(*meta, "key") == "mark") || (ct != nullptr && text(*ct, "key") == "mark")) {
        return std::nullopt;
      }
      return ruleStep{ruleStep::Unknown, r.when, "", "a statement that rewrites the packet"};
    }
    if (key == "xt") return xtExpression(rule, body, r);
    if (key == "vmap") return verdictMap(body, r);
    if (key == "accept" || key == "drop" || key == "reject" || key == "return" || key == "jump" || key == "goto" ||
        key == "continue") {
      ruleStep out = verdictOf(e, r.when);
      if (out.why.empty()) out.why = r.why;
      return out;
    }
    // A queue, address translation, notrack, a duplicate, a forward or a
    // SYN proxy (which answers an opening itself): where the packet goes
    // is not ours to tell.
    return ruleStep{ruleStep::Unknown, r.when, "", "\"" + key + "\""};
  }

  // Whether a match the legacy tables' reader judged holds: "yes", "no",
  // or what it depends on.
  static tri judged(const json::Value& body) {
    const std::string holds = text(body, "holds");
    return holds == "no" ? tri::No : holds == "yes" ? tri::Yes : tri::Maybe;
  }

  // A set, map or meter statement keeps state per element of the packet's
  // key: the statements it carries (a rate, a quota, a connection count)
  // are conditions on that element's state.
  std::optional<ruleStep> statementsOfSet(const json::Value& body, reading& r) const {
    const json::Value* stmt = body.Find("stmt");
    if (stmt == nullptr) return std::nullopt;
    std::vector<const json::Value*> each;
    if (stmt->is_array()) {
      for (const json::Value& s : stmt->array()) each.push_back(&s);
    } else {
      each.push_back(stmt);
    }
    for (const json::Value* s : each) {
      if (!s->is_object() || s->object().empty()) {
        return ruleStep{ruleStep::Unknown, r.when, "", "an empty statement of a set"};
      }
      std::string what;
      const tri held = statefulHolds(s->object().front().key, s->object().front().value, true, what);
      if (auto out = r.condition(held, what)) return out;
    }
    return std::nullopt;
  }

  // A rate, a quota, a counter or a connection count of the rule itself.
  std::optional<ruleStep> statefulStatement(const std::string& key, const json::Value& body, reading& r) const {
    const json::Value* stated = &body;
    // A named object holds the rate or bytes, and its `over`, that the
    // rule's own listing leaves out.
    if (key != "ct count" && (body.is_string() || body.Find("map") != nullptr)) {
      const objectRef ref = objectOf(key, body);
      if (ref.kind == objectRef::Missing) return ruleStep{ruleStep::Unknown, r.when, "", ref.why};
      if (ref.kind == objectRef::None) return ruleStep{ruleStep::Next};
      if (ref.kind == objectRef::Depends) {
        r.depends(ref.why);
        return std::nullopt;
      }
      stated = ref.object;
    }
    if (key == "counter") return std::nullopt;
    std::string what;
    const tri held = statefulHolds(key, *stated, false, what);
    return r.condition(held, what);
  }

  // An `xt` target or match, as iptables-nft writes them.
  std::optional<ruleStep> xtExpression(const nftRule& rule, const json::Value& body, reading& r) const {
    const std::string kind = text(body, "type");
    const std::string name = text(body, "name");
    if (kind == "target") {
      if (name == "LOG" || name == "NFLOG") return std::nullopt;
      if (name == "REJECT") return ruleStep{ruleStep::Drop, r.when, "", r.why};
      return ruleStep{ruleStep::Unknown, r.when, "", "xt target \"" + name + "\""};
    }
    if (kind == "match" && name == "comment") return std::nullopt;
    // A set match as the rule's save tool spells it, read against the
    // set's members.
    if (kind == "match" && name == "set" && r.setsSeen < rule.xtSets.size()) {
      const json::Value& m = rule.xtSets[r.setsSeen++];
      if (const json::Value* judgedHere = m.Find("xtables")) {
        return r.condition(judged(*judgedHere), text(*judgedHere, "why"));
      }
      std::string what;
      const json::Value* one = m.Find("match");
      const tri held = one != nullptr ? matchHolds(*one, what) : tri::Maybe;
      return r.condition(held, one != nullptr ? what : std::string("xt match \"set\""));
    }
    // An ebtables ip match is told only as the rule's one `xt` match: the
    // words of another's translation would be read as its.
    if (kind == "match" && ((name != "ip" && name != "ip6") || xtMatches(*rule.expr) == 1)) {
      if (auto ms = translatedMatch(name, rule)) {
        for (const json::Value& m : *ms) {
          std::string what;
          const tri held = matchHolds(*m.Find("match"), what);
          if (auto out = r.condition(held, what)) return out;
        }
        return std::nullopt;
      }
    }
    r.depends("xt " + kind + " \"" + name + "\"");
    return std::nullopt;
  }

  // A verdict map: the verdict of the element the packet's key takes.
  ruleStep verdictMap(const json::Value& body, const reading& r) const {
    const json::Value* k = body.Find("key");
    const json::Value* data = body.Find("data");
    if (k == nullptr || data == nullptr) return {ruleStep::Unknown, r.when, "", "a verdict map"};
    const fact f = packet_.field(*k);
    if (f.kind == fact::Unknown) return {ruleStep::Unknown, r.when, "", "a verdict map of " + f.what};
    const json::Value* elems = data;
    if (data->is_string() && data->string_value().starts_with("@")) {
      elems = mapElems(data->string_value().substr(1));
      if (elems == nullptr) return {ruleStep::Next, r.when};
    } else if (const json::Value* set = data->Find("set")) {
      elems = set;
    }
    if (!elems->is_array()) return {ruleStep::Unknown, r.when, "", "a verdict map"};
    for (const json::Value& pair : elems->array()) {
      if (!pair.is_array() || pair.array().size() != 2) return {ruleStep::Unknown, r.when, "", "a verdict map"};
      const tri hit = match_.element(f, pair.array()[0]);
      if (hit == tri::Maybe) return {ruleStep::Unknown, r.when, "", "a verdict map"};
      if (hit == tri::Yes) {
        ruleStep out = verdictOf(pair.array()[1], r.when);
        if (out.why.empty()) out.why = r.why;
        return out;
      }
    }
    return {ruleStep::Next};
  }

  // The object a stateful statement names: by its name, or by a map from a
  // key of the packet to names. None when the map holds no element of the
  // key (the kernel's lookup fails, and so does the rule).
  struct objectRef {
    enum Kind { Found, None, Depends, Missing } kind = Missing;
    const json::Value* object = nullptr;
    std::string why;
  };

  objectRef objectOf(const std::string& kind, const json::Value& body) const {
    std::string name;
    if (body.is_string()) {
      name = body.string_value();
    } else {
      const json::Value* map = body.Find("map");
      const json::Value* k = map->Find("key");
      const json::Value* data = map->Find("data");
      if (k == nullptr || data == nullptr) return {objectRef::Missing, nullptr, "a map of " + kind + " objects"};
      const fact f = packet_.field(*k);
      if (f.kind == fact::Absent) return {objectRef::None};
      if (f.kind == fact::Unknown) return {objectRef::Depends, nullptr, "a map of " + kind + " objects by " + f.what};
      const json::Value* elems = data;
      if (data->is_string() && data->string_value().starts_with("@")) {
        elems = mapElems(data->string_value().substr(1));
        if (elems == nullptr) return {objectRef::None};
      } else if (const json::Value* set = data->Find("set")) {
        elems = set;
      }
      if (!elems->is_array()) return {objectRef::Missing, nullptr, "a map of " + kind + " objects"};
      for (const json::Value& pair : elems->array()) {
        if (!pair.is_array() || pair.array().size() != 2) return {objectRef::Missing, nullptr, "a map of " + kind + " objects"};
        const tri hit = match_.element(f, pair.array()[0]);
        if (hit == tri::Maybe) return {objectRef::Depends, nullptr, "a map of " + kind + " objects"};
        if (hit == tri::No) continue;
        if (!pair.array()[1].is_string()) return {objectRef::Missing, nullptr, "a map of " + kind + " objects"};
        name = pair.array()[1].string_value();
        break;
      }
      if (name.empty()) return {objectRef::None};
    }
    const objectRef missing{objectRef::Missing, nullptr, "a " + kind + " object \"" + name + "\" that is not listed"};
    if (table_ == nullptr) return missing;
    const auto it = table_->objects.find(kind + " " + name);
    if (it == table_->objects.end()) return missing;
    return {objectRef::Found, it->second};
  }

  const json::Value* mapElems(const std::string& name) const {
    if (table_ == nullptr) return nullptr;
    auto it = table_->sets.find(name);
    return it == table_->sets.end() ? nullptr : it->second.elems;
  }

  matcher match_;
  const packetView& packet_;
  const nftTableModel* table_ = nullptr;
};

// A chain's fate for the packet: it accepts, drops (where), hands the
// packet back (it ran off its end or returned), or cannot be told (why).
struct fate {
  enum Kind { Accept, Drop, Continue, Unknown } kind = Unknown;
  std::string chain;
  std::string reason;
};

class chainWalker {
 public:
  chainWalker(const nftTableModel& table, const packetView& packet) : table_(table), reader_(table, packet), packet_(packet) {
    reader_.setMapSource(&table);
  }

  fate chain(const std::string& name, int depth) {
    auto it = table_.chains.find(name);
    // nftables itself refuses jumps deeper than 16 chains.
    if (it == table_.chains.end()) return {fate::Unknown, name, "a jump to a chain that is not listed"};
    if (depth > 16) return {fate::Unknown, name, "jumps deeper than nftables allows"};
    if (auto known = memo_.find(name); known != memo_.end()) return known->second;
    if (!walking_.insert(name).second) return {fate::Unknown, name, "a loop of jumps"};
    fate f = rules(it->second, 0, depth);
    walking_.erase(name);
    memo_[name] = f;
    return f;
  }

 private:
  static fate join(const fate& taken, const fate& other, const nftChain& c, const nftRule& r, const std::string& why) {
    if (taken.kind == other.kind && taken.kind != fate::Unknown) return other;
    if (taken.kind == fate::Unknown) return taken;
    if (other.kind == fate::Unknown) return other;
    return {fate::Unknown, c.name, "rule " + r.handle + ": its verdict depends on " + why};
  }

  fate rules(const nftChain& c, std::size_t from, int depth) {
    for (std::size_t i = from; i < c.rules.size(); ++i) {
      const nftRule& r = c.rules[i];
      const ruleStep s = reader_.step(r);
      if (s.kind == ruleStep::Next) continue;
      const bool maybe = s.when == tri::Maybe;
      // Where nobody named the packet's address and link, a rule decided by
      // them speaks for some packets only and is passed over.
      if (maybe && packet_.lenient() && s.kind != ruleStep::Jump && s.kind != ruleStep::Goto) continue;
      fate matched;
      bool goOn = false;  // back from a jump, the packet goes on here
      switch (s.kind) {
        case ruleStep::Accept: matched = {fate::Accept}; break;
        case ruleStep::Drop: matched = {fate::Drop, c.name, "rule " + r.handle + " drops"}; break;
        case ruleStep::Return: matched = depth == 0 ? policy(c) : fate{fate::Continue}; break;
        case ruleStep::Unknown:
          matched = {fate::Unknown, c.name, "rule " + r.handle + " cannot be evaluated: " + s.why};
          break;
        case ruleStep::Jump:
        case ruleStep::Goto:
          matched = chain(s.target, depth + 1);
          goOn = s.kind == ruleStep::Jump && matched.kind == fate::Continue;
          break;
        case ruleStep::Next: break;
      }
      // A chain gone to from a base chain ends where the base chain does.
      if (depth == 0 && matched.kind == fate::Continue && !goOn) matched = policy(c);
      if (!maybe) {
        if (goOn) continue;
        return matched;
      }
      // Each such rule nests the walk of the rules after it one level
      // deeper; a chain of thousands of them is not told rather than
      // walked on the stack.
      if (splits_ >= kMaxSplits) {
        return {fate::Unknown, c.name, "rule " + r.handle + ": too many rules depend on what is not known"};
      }
      ++splits_;
      fate rest = rules(c, i + 1, depth);
      --splits_;
      if (goOn) matched = rest;
      if (matched.kind == fate::Unknown && s.kind == ruleStep::Unknown) {
        return {fate::Unknown, c.name, "rule " + r.handle + " cannot be evaluated: " + s.why};
      }
      return join(matched, rest, c, r, s.why);
    }
    // A base chain's end is its policy; any other chain's hands the packet
    // back to the chain that jumped.
    return depth == 0 ? policy(c) : fate{fate::Continue};
  }

  static fate policy(const nftChain& c) {
    return c.dropPolicy ? fate{fate::Drop, c.name, "policy drop"} : fate{fate::Accept};
  }

  static constexpr int kMaxSplits = 2048;

  const nftTableModel& table_;
  ruleReader reader_;
  const packetView& packet_;
  std::map<std::string, fate> memo_;
  std::set<std::string> walking_;
  int splits_ = 0;
};

struct nftRuleset {
  std::vector<std::unique_ptr<json::Value>> docs;  // the listings the rules point into
  std::map<std::string, nftTableModel> tables;     // "<family> <name>"
  std::size_t chains = 0;                          // chains read, in listing order
  // A filter of IPv4 ([0]) or IPv6 ([1]) whose rules could not be read:
  // what it does to a packet of that family cannot be told.
  std::array<std::optional<NftVerdict>, 2> unread;
};

// What nft's text listing says that its JSON leaves out: each rule's text
// by "<family> <table> <chain> <handle>", and the links an ingress chain
// is bound to by "<family> <table> <chain>" (nft 1.0.6 prints no "dev" in
// JSON), joined by ','.
struct listingTexts {
  std::map<std::string, std::string> rules;
  std::map<std::string, std::string> devices;
};

std::string devicesOf(const std::string& line) {
  std::string out;
  auto add = [&](std::string d) {
    if (!d.empty() && d.back() == ',') d.pop_back();
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (!d.empty()) out += (out.empty() ? "" : ",") + d;
  };
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string x; words >> x;) w.push_back(x);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "device") add(w[i + 1]);
    if (w[i] == "devices" && i + 2 < w.size() && w[i + 1] == "=" && w[i + 2] == "{") {
      for (std::size_t j = i + 3; j < w.size() && w[j] != "}"; ++j) add(w[j]);
    }
  }
  return out;
}

listingTexts readListingTexts(const std::string& listing) {
  listingTexts texts;
  std::map<std::string, std::string>& out = texts.rules;
  std::string family, table, chain;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) continue;
    const std::string trimmed = line.substr(begin);
    std::istringstream words(trimmed);
    std::string first;
    words >> first;
    if (first == "table") {
      words >> family >> table;
      continue;
    }
    if (first == "chain") {
      words >> chain;
      continue;
    }
    if (first == "type" && trimmed.find(" hook ingress ") != std::string::npos) {
      texts.devices[family + " " + table + " " + chain] = devicesOf(trimmed);
      continue;
    }
    const auto mark = trimmed.rfind(" # handle ");
    if (mark == std::string::npos || chain.empty()) continue;
    out[family + " " + table + " " + chain + " " + trimmed.substr(mark + 10)] = trimmed.substr(0, mark);
  }
  return texts;
}

// Adds the tables of one listing (nft's, or the legacy x_tables' written
// as nft's) to the ruleset.
Error addListing(nftRuleset& rs, const json::Value& doc, const listingTexts& texts, const NftTable& ours) {
  const json::Value* items = doc.Find("nftables");
  if (items == nullptr || !items->is_array()) return Error::New("list ruleset: nft's answer holds no ruleset");
  const std::string ourFamily(NftFamilyName(ours.family));
  std::size_t& order = rs.chains;
  auto tableOf = [&](const json::Value& v) -> nftTableModel* {
    const std::string family = text(v, "family");
    const std::string name = text(v, "table");
    if (family == ourFamily && name == ours.name) return nullptr;
    nftTableModel& t = rs.tables[family + " " + name];
    t.family = family;
    t.name = name;
    return &t;
  };
  for (const json::Value& item : items->array()) {
    if (const json::Value* chain = item.Find("chain")) {
      nftTableModel* t = tableOf(*chain);
      if (t == nullptr) continue;
      nftChain& c = t->chains[text(*chain, "name")];
      c.table = t->family + " " + t->name;
      c.name = text(*chain, "name");
      c.hook = text(*chain, "hook");
      c.type = text(*chain, "type");
      c.base = !c.hook.empty();
      c.dropPolicy = text(*chain, "policy") == "drop";
      c.order = order++;
      if (const json::Value* prio = chain->Find("prio"); prio != nullptr && prio->is_number()) {
        c.prio = prio->Int64().value_or(0);
      }
      c.devicesKnown = chain->Find("dev") != nullptr;
      if (auto said = texts.devices.find(c.table + " " + c.name); !c.devicesKnown && said != texts.devices.end()) {
        c.dev = said->second;
        c.devicesKnown = true;
      }
      if (const json::Value* dev = chain->Find("dev")) {
        if (dev->is_string()) c.dev = dev->string_value();
        else if (dev->is_array()) {
          for (const json::Value& d : dev->array()) c.dev += (c.dev.empty() ? "" : ",") + (d.is_string() ? d.string_value() : "");
        }
      }
    } else if (const json::Value* rule = item.Find("rule")) {
      nftTableModel* t = tableOf(*rule);
      if (t == nullptr) continue;
      auto c = t->chains.find(text(*rule, "chain"));
      if (c == t->chains.end()) continue;
      const json::Value* handle = rule->Find("handle");
      const std::string h = handle != nullptr && handle->is_number() ? handle->number_text() : "?";
      auto said = texts.rules.find(t->family + " " + t->name + " " + c->first + " " + h);
      c->second.rules.push_back({rule->Find("expr"), h, said != texts.rules.end() ? said->second : std::string()});
    } else {
      for (const char* kind : {"set", "map"}) {
        if (const json::Value* set = item.Find(kind)) {
          nftTableModel* t = tableOf(*set);
          if (t == nullptr) continue;
          const json::Value* elem = set->Find("elem");
          t->sets[text(*set, "name")] = {elem != nullptr && elem->is_array() ? elem : nullptr};
        }
      }
      for (const char* kind : {"counter", "quota", "limit"}) {
        if (const json::Value* object = item.Find(kind); object != nullptr && object->is_object()) {
          nftTableModel* t = tableOf(*object);
          if (t == nullptr) continue;
          t->objects[std::string(kind) + " " + text(*object, "name")] = object;
        }
      }
    }
  }
  return {};
}

// A base chain a packet meets, and the packet as the chain sees it: on
// which device, in an untagged Ethernet frame or not, crossing which
// bridge. A chain that may not meet it (mayMiss says why) counts where it
// would drop it: that fate is not told.
struct metChain {
  const nftTableModel* table = nullptr;
  const nftChain* chain = nullptr;
  NftInbound seen;
  bool ether = false;
  std::string bridge;
  std::string mayMiss;
  tri tracked = tri::No;
};

// Where the kernel's connection tracking meets a packet at prerouting.
constexpr std::int64_t kConntrackPriority = -200;

bool devicesInclude(const std::string& devs, const std::string& link) {
  std::istringstream in(devs);
  for (std::string d; std::getline(in, d, ',');) {
    if (d == link) return true;
  }
  return false;
}

bool isIngress(const nftTableModel& t, const nftChain& c) {
  return c.hook == "ingress" && (t.family == "netdev" || t.family == "inet");
}

// How a chain meets the packet at one place of its way.
enum class meets { No, Yes, Maybe };

// The base chains one place of the way meets, by priority, after `met`.
template <typename Pick>
void addMet(const nftRuleset& rs, const metChain& as, const std::string& mayMiss, Pick pick,
            std::vector<metChain>& met) {
  std::vector<metChain> found;
  for (const auto& [ref, t] : rs.tables) {
    for (const auto& [name, c] : t.chains) {
      if (!c.base) continue;
      const meets m = pick(t, c);
      if (m == meets::No) continue;
      metChain one = as;
      one.table = &t;
      one.chain = &c;
      if (m == meets::Maybe) one.mayMiss = mayMiss;
      found.push_back(std::move(one));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const metChain& a, const metChain& b) {
    if (a.chain->prio != b.chain->prio) return a.chain->prio < b.chain->prio;
    return a.chain->order < b.chain->order;
  });
  met.insert(met.end(), found.begin(), found.end());
}

// The base chains a packet meets on one way up, in the order it meets
// them: ingress on each device below its link and the bridge's hooks on a
// bridge's port, ingress on its link, the bridge's hooks when its link is a
// bridge whose port is not on the way, then prerouting and input; each
// place's chains by priority. Only the hook asked for and those before it
// count.
std::vector<metChain> chainsMet(const nftRuleset& rs, const NftInbound& p, const std::vector<NftHop>& way) {
  std::vector<metChain> met;
  auto onWay = [&](const std::string& devs) {
    if (!p.link.empty() && devicesInclude(devs, p.link)) return true;
    return std::any_of(way.begin(), way.end(), [&](const NftHop& h) { return !h.untold && devicesInclude(devs, h.name); });
  };
  // The bridge's own connection tracking runs there only where its module
  // is loaded.
  auto bridgeHooks = [&](const metChain& as) {
    metChain onBridge = as;
    onBridge.tracked = tri::Maybe;
    for (const char* hook : {"prerouting", "input"}) {
      addMet(rs, onBridge, "", [&](const nftTableModel& t, const nftChain& c) {
        return t.family == "bridge" && c.hook == hook ? meets::Yes : meets::No;
      }, met);
    }
  };
  bool portOnWay = false;
  for (const NftHop& h : way) {
    metChain as;
    as.seen = p;
    as.seen.link = h.untold ? std::string() : h.name;
    as.seen.linkIndex = h.untold ? 0 : h.index;
    as.ether = !h.tagged;
    as.bridge = h.bridge;
    // Where the device cannot be told, any ingress chain of a device not
    // on the way may be its.
    addMet(rs, as, "an ingress chain of a link the packet may arrive through", [&](const nftTableModel& t, const nftChain& c) {
      if (!isIngress(t, c) || !c.devicesKnown) return meets::No;
      if (h.untold) return onWay(c.dev) ? meets::No : meets::Maybe;
      return devicesInclude(c.dev, h.name) ? meets::Yes : meets::No;
    }, met);
    if (!h.bridge.empty()) {
      portOnWay = portOnWay || h.bridge == p.link;
      bridgeHooks(as);
    }
  }
  metChain onLink;
  onLink.seen = p;
  // A way that ends below the link arrives on its last device: the route
  // back, which leaves by the link, is not that device's.
  const bool endsBelow = !way.empty() && way.back().ends;
  if (endsBelow) {
    onLink.seen.link = way.back().untold ? std::string() : way.back().name;
    onLink.seen.linkIndex = way.back().untold ? 0 : way.back().index;
    onLink.seen.routeBack = false;
    onLink.seen.routeBackElsewhere = false;
    onLink.seen.routeBackFirstElsewhere = false;
    onLink.seen.linkIsBridge = false;
  }
  // An ingress chain sees only the links it is bound to; where the link is
  // not named, only packets that meet no such chain are. One whose links
  // were not listed may not see the packet.
  addMet(rs, onLink, "an ingress chain of links not listed", [&](const nftTableModel& t, const nftChain& c) {
    if (!isIngress(t, c)) return meets::No;
    if (!c.devicesKnown) return meets::Maybe;
    return !endsBelow && !p.link.empty() && devicesInclude(c.dev, p.link) ? meets::Yes : meets::No;
  }, met);
  // The bridge's hooks see the frame on the port it came by, which is not
  // the bridge: its link is not known there.
  if (p.linkIsBridge && !portOnWay && !endsBelow) {
    metChain onPort = onLink;
    onPort.seen.link.clear();
    onPort.seen.linkIndex = 0;
    onPort.bridge = p.link;
    bridgeHooks(onPort);
  }
  const std::size_t before = met.size();
  for (const char* hook : {"prerouting", "input"}) {
    addMet(rs, onLink, "", [&](const nftTableModel& t, const nftChain& c) {
      const bool ipFamily = t.family == "inet" || t.family == (p.ipv6 ? "ip6" : "ip");
      return ipFamily && c.hook == hook ? meets::Yes : meets::No;
    }, met);
  }
  for (std::size_t i = before; i < met.size(); ++i) {
    const nftChain& c = *met[i].chain;
    const bool prerouting = c.hook == "prerouting";
    met[i].tracked = !prerouting || c.prio > kConntrackPriority ? tri::Yes
                     : c.prio < kConntrackPriority                ? tri::No
                                                                  : tri::Maybe;
  }
  return met;
}

NftVerdict verdictOnWay(const nftRuleset& rs, const NftInbound& p, const std::vector<NftHop>& way,
                        std::string_view protocol, bool lenient, std::vector<NftVerdict>* everyDrop) {
  NftVerdict firstUnknown;
  bool unknownSeen = false;
  // The kernel routes the packet after prerouting, before input: where it
  // drops it there, no input chain sees it. A way that ends below the link
  // is routed on its last device.
  std::optional<NftVerdict> routing = way.empty() || !way.back().ends ? p.routing : way.back().routing;
  auto routed = [&]() -> std::optional<NftVerdict> {
    std::optional<NftVerdict> met;
    std::swap(met, routing);
    if (!met || met->kind == NftVerdict::Open) return std::nullopt;
    if (met->kind == NftVerdict::Dropped) return met;
    if (!unknownSeen) {
      unknownSeen = true;
      firstUnknown = *met;
    }
    return std::nullopt;
  };
  for (const metChain& m : chainsMet(rs, p, way)) {
    if (m.chain->hook == "input" && m.table->family != "bridge") {
      if (auto dropped = routed()) {
        if (everyDrop == nullptr) return *dropped;
        everyDrop->push_back(std::move(*dropped));
      }
    }
    const packetView view(m.seen, protocol, lenient, m.ether, m.bridge, m.tracked);
    chainWalker walker(*m.table, view);
    fate f = walker.chain(m.chain->name, 0);
    if (!m.mayMiss.empty() && f.kind == fate::Drop) f = {fate::Unknown, m.chain->name, m.mayMiss + ": " + f.reason};
    if (f.kind == fate::Drop) {
      NftVerdict v{NftVerdict::Dropped, m.chain->table, f.chain, f.reason};
      if (everyDrop == nullptr) return v;
      everyDrop->push_back(std::move(v));
    }
    if (f.kind == fate::Unknown && !unknownSeen) {
      unknownSeen = true;
      firstUnknown = {NftVerdict::Unknown, m.chain->table, f.chain, f.reason};
    }
  }
  if (auto dropped = routed()) {
    if (everyDrop == nullptr) return *dropped;
    everyDrop->push_back(std::move(*dropped));
  }
  // A drop after a rule that cannot be told is still a drop: the packet
  // does not arrive either way.
  if (unknownSeen) return firstUnknown;
  // Nor is a packet open behind a filter whose rules were not read.
  if (const auto& unread = rs.unread[p.ipv6 ? 1 : 0]) return *unread;
  return {NftVerdict::Open};
}

std::string wayName(const std::vector<NftHop>& way, const std::string& link) {
  if (way.empty() || way.front().untold) return "a link that cannot be told";
  if (way.back().ends) return way.back().name + " as its own packet";
  return way.front().name + " up to " + link;
}

// The packet's fate on each way it may come up: told only where every way
// ends alike.
NftVerdict verdictFor(const nftRuleset& rs, const NftInbound& p, std::string_view protocol, bool lenient,
                      std::vector<NftVerdict>* everyDrop) {
  if (p.ways.empty()) return verdictOnWay(rs, p, {}, protocol, lenient, everyDrop);
  std::vector<std::pair<std::string, NftVerdict>> each;
  for (const std::vector<NftHop>& way : p.ways) {
    each.emplace_back(wayName(way, p.link), verdictOnWay(rs, p, way, protocol, lenient, everyDrop));
  }
  return JoinNftWays(each, false);
}

// The legacy x_tables tables of one family, from their save tool's
// listing, added to the ruleset; where they cannot be read, the family's
// packets are marked as meeting a filter whose rules were not read.
void addLegacyListing(nftRuleset& rs, const Result<std::string>& listing, const NftTable& ours, bool ipv6,
                      const detail::IpSetReader& ipsets) {
  auto unread = [&](const Error& why) {
    rs.unread[ipv6 ? 1 : 0] = NftVerdict{NftVerdict::Unknown, "", "",
                                         std::string("the legacy ") + (ipv6 ? "ip6" : "ip") +
                                             "tables tables hold rules that cannot be read: " + why.Message()};
  };
  if (!listing) return unread(listing.error());
  auto doc = detail::LegacyXtablesAsNft(*listing, ipv6, ipsets);
  if (!doc) return unread(doc.error());
  rs.docs.push_back(std::make_unique<json::Value>(std::move(*doc)));
  if (Error err = addListing(rs, *rs.docs.back(), {}, ours)) unread(err);
}

// The legacy x_tables tables of one family, when the kernel runs any.
Error addLegacyTables(const Context& ctx, nftRuleset& rs, const NftTable& ours, bool ipv6,
                      const detail::IpSetReader& ipsets) {
  auto names = detail::LegacyXtablesNames(ipv6);
  if (!names) {
    addLegacyListing(rs, Fail(names.error()), ours, ipv6, ipsets);
    return {};
  }
  if (names->empty()) return {};
  auto listing = detail::SaveLegacyXtables(ctx, ipv6);
  // A cancelled check is not a firewall that cannot be read.
  if (!listing && ctx.Err()) return Cause(ctx);
  addLegacyListing(rs, listing, ours, ipv6, ipsets);
  return {};
}

// The ruleset of nft's JSON listing; nft's text listing, which spells out
// what the JSON leaves as a bare `xt` name or leaves out (the links of an
// ingress chain), is read only when some rule or chain needs it.
Result<nftRuleset> rulesetOf(std::string_view listing, const std::function<Result<std::string>()>& textListing,
                             const NftTable& ours) {
  auto parsed = json::Parse(listing, {.max_depth = 256});
  if (!parsed) return Fail(Errorf("list ruleset: read nft's answer: %w", parsed.error()));
  nftRuleset rs;
  rs.docs.push_back(std::make_unique<json::Value>(std::move(*parsed)));
  listingTexts texts;
  if (listing.find("\"xt\"") != std::string_view::npos || listing.find("\"ingress\"") != std::string_view::npos) {
    texts = readListingTexts(QB_TRY(textListing()));
  }
  QB_CHECK(addListing(rs, *rs.docs.front(), texts, ours));
  return rs;
}

// Whether an expression list holds an `xt match "set"`.
bool holdsXtSet(const json::Value* expr) {
  if (expr == nullptr || !expr->is_array()) return false;
  return std::any_of(expr->array().begin(), expr->array().end(), [](const json::Value& e) {
    const json::Value* xt = e.Find("xt");
    return xt != nullptr && text(*xt, "type") == "match" && text(*xt, "name") == "set";
  });
}

// The set matches of iptables-nft's rules, which nft lists as a bare `xt
// match "set"`: read from iptables-nft-save's listing of the same rules
// (each by its place in its chain, the set matches of both in the same
// order) against the sets' members as the kernel lists them. A rule whose
// listing does not agree, or a listing that cannot be had, keeps its set
// matches untold.
void addXtSetMatches(const Context& ctx, nftRuleset& rs, const detail::IpSetReader& ipsets) {
  for (bool ipv6 : {false, true}) {
    const std::string family = ipv6 ? "ip6" : "ip";
    std::vector<std::pair<std::string, nftRule*>> wanted;
    for (auto& [ref, t] : rs.tables) {
      if (t.family != family) continue;
      for (auto& [name, c] : t.chains) {
        for (std::size_t i = 0; i < c.rules.size(); ++i) {
          if (!holdsXtSet(c.rules[i].expr)) continue;
          wanted.emplace_back(t.name + " " + name + " " + std::to_string(i + 1), &c.rules[i]);
        }
      }
    }
    if (wanted.empty()) continue;
    auto listing = detail::SaveXtables(ctx, ipv6 ? "ip6tables-nft-save" : "iptables-nft-save");
    if (!listing) continue;
    auto matches = detail::XtablesSetMatches(*listing, ipv6, ipsets);
    if (!matches) continue;
    for (auto& [key, rule] : wanted) {
      auto found = matches->find(key);
      if (found == matches->end()) continue;
      const auto sets = std::count_if(rule->expr->array().begin(), rule->expr->array().end(), [](const json::Value& e) {
        const json::Value* xt = e.Find("xt");
        return xt != nullptr && text(*xt, "name") == "set";
      });
      if (static_cast<std::size_t>(sets) == found->second.size()) rule->xtSets = found->second;
    }
  }
}

Result<nftRuleset> listRuleset(const Context& ctx, const NftTable& ours) {
  const std::string listing = QB_TRY(detail::ListNftRuleset(true));
  nftRuleset rs = QB_TRY(rulesetOf(listing, [] { return detail::ListNftRuleset(false); }, ours));
  const detail::IpSetReader ipsets = [](const std::string& name) { return ListIpSet(name); };
  addXtSetMatches(ctx, rs, ipsets);
  // The kernel runs the legacy tables beside nftables' own: a packet meets
  // both, and an accept of one does not pass it through the other.
  for (bool ipv6 : {false, true}) QB_CHECK(addLegacyTables(ctx, rs, ours, ipv6, ipsets));
  return rs;
}

Error checkProtocol(const std::string& protocol) {
  if (!protocol.empty() && protocol != "tcp" && protocol != "udp") {
    return Errorf("list ruleset: protocol \"%s\" is neither tcp nor udp", protocol);
  }
  return {};
}

Error checkPackets(const std::vector<NftInbound>& packets) {
  for (const NftInbound& p : packets) {
    QB_CHECK(checkProtocol(p.protocol));
    if (p.protocol.empty()) return Error::New("list ruleset: a packet needs its protocol");
  }
  return {};
}

std::vector<NftVerdict> verdictsOf(const nftRuleset& rs, const std::vector<NftInbound>& packets) {
  std::vector<NftVerdict> out;
  for (const NftInbound& p : packets) out.push_back(verdictFor(rs, p, p.protocol, false, nullptr));
  return out;
}

}  // namespace

Result<std::vector<NftVerdict>> InboundNftVerdicts(const Context& ctx, const NftTable& ours,
                                                   const std::vector<NftInbound>& packets) {
  QB_CHECK(checkPackets(packets));
  const nftRuleset rs = QB_TRY(listRuleset(ctx, ours));
  return verdictsOf(rs, packets);
}

Result<std::vector<NftVerdict>> detail::InboundNftVerdictsOf(std::string_view json, std::string_view text,
                                                             const std::array<std::optional<std::string>, 2>& legacy,
                                                             const NftTable& ours,
                                                             const std::vector<NftInbound>& packets) {
  QB_CHECK(checkPackets(packets));
  nftRuleset rs = QB_TRY(rulesetOf(json, [&]() -> Result<std::string> { return std::string(text); }, ours));
  for (bool ipv6 : {false, true}) {
    if (const auto& listing = legacy[ipv6 ? 1 : 0]) addLegacyListing(rs, *listing, ours, ipv6, {});
  }
  return verdictsOf(rs, packets);
}

NftVerdict JoinNftWays(const std::vector<std::pair<std::string, NftVerdict>>& ways, bool dropWhereTheyDiffer) {
  const std::pair<std::string, NftVerdict>* dropped = nullptr;
  const std::pair<std::string, NftVerdict>* open = nullptr;
  for (const auto& way : ways) {
    if (way.second.kind == NftVerdict::Unknown) {
      NftVerdict v = way.second;
      if (ways.size() > 1) v.reason += " (arriving through " + way.first + ")";
      return v;
    }
    if (way.second.kind == NftVerdict::Dropped && dropped == nullptr) dropped = &way;
    if (way.second.kind == NftVerdict::Open && open == nullptr) open = &way;
  }
  if (dropped != nullptr && open != nullptr) {
    NftVerdict v = dropped->second;
    if (dropWhereTheyDiffer) {
      v.reason += " (arriving through " + dropped->first + ")";
    } else {
      v.kind = NftVerdict::Unknown;
      v.reason += " arriving through " + dropped->first + ", not through " + open->first;
    }
    return v;
  }
  if (dropped != nullptr) return dropped->second;
  return open != nullptr ? open->second : NftVerdict{NftVerdict::Open};
}

std::string DescribeNftVerdict(const NftVerdict& verdict) {
  if (verdict.kind == NftVerdict::Open) return "open";
  if (verdict.table.empty()) return verdict.reason;
  return "table " + verdict.table + " chain " + verdict.chain + ": " + verdict.reason;
}

Result<std::vector<NftForeignDrop>> FindForeignNftDrops(const NftTable& ours, std::string_view hook,
                                                        const std::vector<NftPort>& ports) {
  for (const NftPort& p : ports) QB_CHECK(checkProtocol(p.protocol));
  if (hook != "input") return Fail(Errorf("list ruleset: drops at hook \"%s\" are not looked for", hook));
  const nftRuleset rs = QB_TRY(listRuleset(Background(), ours));
  std::vector<NftForeignDrop> drops;
  auto add = [&](const NftVerdict& v) {
    NftForeignDrop d{v.table, v.chain, v.reason};
    if (std::find(drops.begin(), drops.end(), d) == drops.end()) drops.push_back(std::move(d));
  };
  // Each port on its own: a rule that accepts one of them decides nothing
  // for the others.
  std::vector<NftPort> each = ports;
  if (each.empty()) each.emplace_back(std::uint16_t{0});
  for (const NftPort& port : each) {
    for (bool ipv6 : {false, true}) {
      std::vector<NftVerdict> found;
      (void)verdictFor(rs, NftInbound{.port = port.port, .ipv6 = ipv6}, port.protocol, true, &found);
      for (const NftVerdict& v : found) add(v);
    }
  }
  return drops;
}

}  // namespace qb::platform
