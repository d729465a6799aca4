#include <nftables/libnftables.h>

#include <linux/netfilter.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/dynlib/library.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"

namespace qb::platform {
namespace {

// libnftables keeps parser and cache state in its context; one run at a time
// keeps two owners' transactions from interleaving in one process.
std::mutex& nftMutex() {
  static std::mutex mu;
  return mu;
}

struct RunResult {
  int rc = 0;
  std::string output;
  std::string error;
};

// libnftables, with its libnftnl, libxtables, libjansson and libgmp, is
// loaded by the first run rather than at every start (five libraries, a
// millisecond or more of the loader's work): a start that finds no table of
// ours to clear never runs it.
struct NftLibrary {
  decltype(&::nft_ctx_new) ctx_new = nullptr;
  decltype(&::nft_ctx_free) ctx_free = nullptr;
  decltype(&::nft_ctx_clear_include_paths) ctx_clear_include_paths = nullptr;
  decltype(&::nft_ctx_output_get_flags) ctx_output_get_flags = nullptr;
  decltype(&::nft_ctx_output_set_flags) ctx_output_set_flags = nullptr;
  decltype(&::nft_ctx_buffer_output) ctx_buffer_output = nullptr;
  decltype(&::nft_ctx_buffer_error) ctx_buffer_error = nullptr;
  decltype(&::nft_ctx_get_output_buffer) ctx_get_output_buffer = nullptr;
  decltype(&::nft_ctx_get_error_buffer) ctx_get_error_buffer = nullptr;
  decltype(&::nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
};

Result<NftLibrary> bindNft() {
  auto lib = QB_TRY(dynlib::Library::Open("libnftables.so.1"));
  NftLibrary t;
  QB_CHECK(lib.Bind(t.ctx_new, "nft_ctx_new"));
  QB_CHECK(lib.Bind(t.ctx_free, "nft_ctx_free"));
  QB_CHECK(lib.Bind(t.ctx_clear_include_paths, "nft_ctx_clear_include_paths"));
  QB_CHECK(lib.Bind(t.ctx_output_get_flags, "nft_ctx_output_get_flags"));
  QB_CHECK(lib.Bind(t.ctx_output_set_flags, "nft_ctx_output_set_flags"));
  QB_CHECK(lib.Bind(t.ctx_buffer_output, "nft_ctx_buffer_output"));
  QB_CHECK(lib.Bind(t.ctx_buffer_error, "nft_ctx_buffer_error"));
  QB_CHECK(lib.Bind(t.ctx_get_output_buffer, "nft_ctx_get_output_buffer"));
  QB_CHECK(lib.Bind(t.ctx_get_error_buffer, "nft_ctx_get_error_buffer"));
  QB_CHECK(lib.Bind(t.run_cmd_from_buffer, "nft_run_cmd_from_buffer"));
  return t;
}

Result<const NftLibrary*> loadNft() {
  static const Result<NftLibrary> table = bindNft();
  if (!table) return Fail(Errorf("start libnftables: %w: %w", table.error(), ErrNftablesUnavailable));
  return &*table;
}

Result<RunResult> runNft(const std::string& commands, bool json) {
  const NftLibrary& nft = *QB_TRY(loadNft());
  std::lock_guard lock(nftMutex());
  nft_ctx* ctx = nft.ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Fail(Errorf("start libnftables: %w", ErrNftablesUnavailable));
  // Rulesets are built in memory; nothing from the file system is included.
  nft.ctx_clear_include_paths(ctx);
  if (json) nft.ctx_output_set_flags(ctx, nft.ctx_output_get_flags(ctx) | NFT_CTX_OUTPUT_JSON);
  RunResult result;
  if (nft.ctx_buffer_output(ctx) != 0 || nft.ctx_buffer_error(ctx) != 0) {
    nft.ctx_free(ctx);
    return Fail(Errorf("start libnftables: buffer output: %w", ErrNftablesUnavailable));
  }
  result.rc = nft.run_cmd_from_buffer(ctx, commands.c_str());
  if (const char* out = nft.ctx_get_output_buffer(ctx)) result.output = out;
  if (const char* err = nft.ctx_get_error_buffer(ctx)) result.error = err;
  nft.ctx_free(ctx);
  while (!result.error.empty() && (result.error.back() == '\n' || result.error.back() == ' ')) {
    result.error.pop_back();
  }
  return result;
}

bool mentions(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// A kernel without nf_tables answers EPROTONOSUPPORT on the netlink socket; a
// process without CAP_NET_ADMIN gets EPERM. Both mean the facility is not
// there for us, not that the ruleset was wrong.
bool unavailable(const std::string& error) {
  return mentions(error, "Protocol not supported") || mentions(error, "Operation not permitted") ||
         mentions(error, "Address family not supported");
}

Error runFailure(std::string_view what, const NftTable& table, const RunResult& run) {
  std::string detail = run.error.empty() ? "nft failed" : run.error;
  if (unavailable(run.error)) {
    return Errorf("%s table %s %s: %s: %w", what, NftFamilyName(table.family), table.name, detail,
                  ErrNftablesUnavailable);
  }
  return Errorf("%s table %s %s: %s", what, NftFamilyName(table.family), table.name, detail);
}

Error checkName(const NftTable& table) {
  const std::string& n = table.name;
  bool ok = !n.empty() && n.size() <= 64 && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'));
  for (char c : n) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) return Errorf("table name %q: %w", n, ErrNftInvalidTable);
  const std::string& o = table.owner;
  if (o.empty() || o.size() > 128 || o.find_first_of("\"\\\r\n") != std::string::npos) {
    return Errorf("owner mark of table %s: %w", n, ErrNftInvalidTable);
  }
  return {};
}

// The body stays inside its table's braces: quoted strings aside, no closing
// brace may end the table early, and every brace it opens is closed.
Error checkBody(const NftTable& table, std::string_view body) {
  int depth = 0;
  bool quoted = false;
  for (char c : body) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) break;
  }
  if (depth != 0 || quoted) return Errorf("ruleset of table %s: unbalanced braces or quotes: %w", table.name, ErrNftInvalidTable);
  return {};
}

// The kernel's number of a family, as its table list names it.
std::uint8_t kernelFamily(NftFamily family) {
  switch (family) {
    case NftFamily::Inet: return NFPROTO_INET;
    case NftFamily::IPv4: return NFPROTO_IPV4;
    case NftFamily::IPv6: return NFPROTO_IPV6;
    case NftFamily::Arp: return NFPROTO_ARP;
    case NftFamily::Bridge: return NFPROTO_BRIDGE;
    case NftFamily::Netdev: return NFPROTO_NETDEV;
  }
  return NFPROTO_INET;
}

std::string tableRef(const NftTable& table) {
  return std::string(NftFamilyName(table.family)) + " " + table.name;
}

// Whether the table, as nft prints it, carries the service's mark as its own
// comment (at the table's level, not a chain's or a rule's).
// A table made before tables carried the mark is still known by its rules
// when its owner names theirs: it has at least one rule, and every rule
// carries a comment beginning with that mark.
bool markedAsOurs(const std::string& listing, const NftTable& table) {
  const std::string mark = "comment \"" + table.owner + "\"";
  const std::string ruleMark = "comment \"" + table.legacyRuleMark;
  int depth = 0;
  int rules = 0;
  bool rulesMarked = !table.legacyRuleMark.empty();
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto begin = line.find_first_not_of(" \t");
    const std::string trimmed = begin == std::string::npos ? std::string() : line.substr(begin);
    if (depth == 1 && trimmed == mark) return true;
    // Inside a chain, every line but its type and policy, and its closing
    // brace, is a rule.
    if (depth == 2 && !trimmed.empty() && trimmed != "}" && !trimmed.starts_with("type ") &&
        !trimmed.starts_with("policy ")) {
      ++rules;
      if (trimmed.find(ruleMark) == std::string::npos) rulesMarked = false;
    }
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
  }
  return rulesMarked && rules > 0;
}

// Nothing when the table is absent or ours; ErrNftForeignTable when another
// owner made a table of that name. Only a process with CAP_NET_ADMIN can
// make one between this look and the batch that follows.
// Whether the table is there (and then ours; a foreign one is refused).
Result<bool> checkOwnership(std::string_view what, const NftTable& table) {
  // An absent table (what every start that clears a leftover one meets) is
  // told by the kernel's table list alone, without libnftables; when the
  // list cannot be had, the listing below says why in nft's words.
  if (auto listed = ListNftablesTables()) {
    const NftablesTableName want{kernelFamily(table.family), table.name};
    if (std::find(listed->begin(), listed->end(), want) == listed->end()) return false;
  }
  auto run = runNft("list table " + tableRef(table) + "\n", false);
  if (!run) return Fail(run.error());
  if (run->rc != 0) {
    if (mentions(run->error, "No such file or directory")) return false;
    return Fail(runFailure(what, table, *run));
  }
  if (!markedAsOurs(run->output, table)) {
    return Fail(Errorf("%s table %s: %w", what, tableRef(table), ErrNftForeignTable));
  }
  return true;
}

// Whether a match's right side takes one of the ports: a number, a range, or
// a set of numbers and ranges. Anything else (a named set, a map) might.
bool takesPort(const json::Value& right, const std::vector<std::uint16_t>& ports) {
  auto inRange = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::any_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return p >= lo && p <= hi; });
  };
  auto element = [&](const json::Value& v, auto& self) -> bool {
    if (v.is_number()) {
      auto n = v.Uint64();
      return !n || inRange(*n, *n);
    }
    const json::Value* range = v.Find("range");
    if (range != nullptr && range->is_array() && range->array().size() == 2) {
      auto lo = range->array()[0].Uint64();
      auto hi = range->array()[1].Uint64();
      return !lo || !hi || inRange(*lo, *hi);
    }
    if (const json::Value* set = v.Find("set"); set != nullptr && set->is_array()) {
      return std::any_of(set->array().begin(), set->array().end(), [&](const json::Value& e) { return self(e, self); });
    }
    return true;
  };
  return element(right, element);
}

// Whether a match's right side names a value: the value itself, or a set
// holding it.
bool namesValue(const json::Value& right, const std::vector<std::string_view>& values) {
  auto one = [&](const json::Value& v) {
    if (v.is_string()) return std::find(values.begin(), values.end(), v.string_value()) != values.end();
    if (v.is_number()) {
      auto n = v.Uint64();
      return n && std::find(values.begin(), values.end(), std::to_string(*n)) != values.end();
    }
    return false;
  };
  if (const json::Value* set = right.Find("set"); set != nullptr && set->is_array()) {
    return std::any_of(set->array().begin(), set->array().end(), one);
  }
  // Flags listed with commas ("established,related") come as a list.
  if (right.is_array()) return std::any_of(right.array().begin(), right.array().end(), one);
  return one(right);
}

// How a protocol's packets are named in a match of the layer 4 protocol
// (either of the two for none).
std::vector<std::string_view> protocolNames(std::string_view protocol) {
  if (protocol == "tcp") return {"tcp", "6"};
  if (protocol == "udp") return {"udp", "17"};
  return {"tcp", "udp", "6", "17"};
}

// What a rule does to the first packet of a new TCP or UDP connection (ct
// state new) to one of the ports (of the protocol, when one is given),
// unicast for this host: passes over it (its port match spares the ports,
// or its other conditions leave it to the next rule), drops it, accepts it,
// returns from its chain, hands it to another chain (`target`, with
// `conditional` when only some packets go), or may do anything (a verdict
// map, a queue): Undetermined.
struct RuleFate {
  enum Kind { Passes, Drops, Accepts, Returns, Jumps, Goes, Undetermined } kind = Passes;
  bool conditional = false;
  std::string target;
};

RuleFate ruleFate(const json::Value& expr, std::string_view hook, const std::vector<std::uint16_t>& ports,
                  std::string_view protocol) {
  if (!expr.is_array()) return {RuleFate::Undetermined};
  bool conditional = false;
  for (const json::Value& e : expr.array()) {
    if (const json::Value* match = e.Find("match")) {
      const json::Value* left = match->Find("left");
      const json::Value* right = match->Find("right");
      const json::Value* opValue = match->Find("op");
      const std::string op = opValue != nullptr && opValue->is_string() ? opValue->string_value() : "==";
      const bool equal = op == "==" || op == "in";
      const json::Value* payload = left != nullptr ? left->Find("payload") : nullptr;
      const json::Value* field = payload != nullptr ? payload->Find("field") : nullptr;
      const json::Value* meta = left != nullptr ? left->Find("meta") : nullptr;
      const json::Value* key = meta != nullptr ? meta->Find("key") : nullptr;
      const json::Value* fib = left != nullptr ? left->Find("fib") : nullptr;
      const json::Value* ct = left != nullptr ? left->Find("ct") : nullptr;
      const json::Value* ctKey = ct != nullptr ? ct->Find("key") : nullptr;
      if (field != nullptr && field->is_string() && field->string_value() == "dport") {
        // "tcp dport" never meets a UDP packet; "th dport" meets both.
        const json::Value* of = payload->Find("protocol");
        const std::string header = of != nullptr && of->is_string() ? of->string_value() : "";
        if (!protocol.empty() && (header == "tcp" || header == "udp" || header == "sctp" || header == "dccp") &&
            header != protocol) {
          return {RuleFate::Passes};
        }
        if (!equal) conditional = true;
        else if (!ports.empty() && (right == nullptr || !takesPort(*right, ports))) return {RuleFate::Passes};
        continue;
      }
      // A rule of the packet's protocol may meet it; one of other protocols
      // (ICMP) never does.
      if (key != nullptr && key->is_string() && key->string_value() == "l4proto") {
        if (right == nullptr || op == "!=") {
          conditional = true;
        } else if (equal && !namesValue(*right, protocolNames(protocol))) {
          return {RuleFate::Passes};
        }
        continue;
      }
      // The packet in question opens a connection: its state is "new".
      if (ctKey != nullptr && ctKey->is_string() && ctKey->string_value() == "state" && right != nullptr &&
          (equal || op == "!=")) {
        if (namesValue(*right, {"new"}) != equal) return {RuleFate::Passes};
        continue;
      }
      // At the input hook a packet for this host has a local destination
      // (the probes and players of the service send unicast).
      if (hook == "input" && fib != nullptr && right != nullptr && (equal || op == "!=")) {
        const json::Value* result = fib->Find("result");
        const json::Value* flags = fib->Find("flags");
        const bool daddrType = result != nullptr && result->is_string() && result->string_value() == "type" &&
                               flags != nullptr && flags->is_array() && flags->array().size() == 1 &&
                               flags->array()[0].is_string() && flags->array()[0].string_value() == "daddr";
        if (daddrType) {
          if (namesValue(*right, {"local"}) != equal) return {RuleFate::Passes};
          continue;
        }
      }
      conditional = true;
      continue;
    }
    if (e.Find("counter") != nullptr || e.Find("log") != nullptr) continue;
    // A rate limit lets some packets on and not others: a condition.
    if (e.Find("limit") != nullptr) {
      conditional = true;
      continue;
    }
    if (const json::Value* to = e.Find("jump"); to != nullptr) {
      const json::Value* target = to->Find("target");
      if (target == nullptr || !target->is_string()) return {RuleFate::Undetermined};
      return {RuleFate::Jumps, conditional, target->string_value()};
    }
    if (const json::Value* to = e.Find("goto"); to != nullptr) {
      const json::Value* target = to->Find("target");
      if (target == nullptr || !target->is_string()) return {RuleFate::Undetermined};
      return {RuleFate::Goes, conditional, target->string_value()};
    }
    if (e.Find("drop") != nullptr || e.Find("reject") != nullptr) {
      return {conditional ? RuleFate::Passes : RuleFate::Drops};
    }
    if (e.Find("accept") != nullptr) return {conditional ? RuleFate::Passes : RuleFate::Accepts};
    if (e.Find("return") != nullptr) return {RuleFate::Returns, conditional};
    // Anything else (a queue, a map verdict) may decide: stop there.
    return {conditional ? RuleFate::Passes : RuleFate::Undetermined};
  }
  return {RuleFate::Passes};
}

// A chain's rules in the order the kernel runs them, with their handles.
struct listedRule {
  const json::Value* expr = nullptr;
  std::string handle;
};
struct listedChain {
  std::string table, name, hook;
  bool dropPolicy = false;
  std::vector<listedRule> rules;
};

// What a chain, entered by a jump, does to one of the service's packets:
// accepts it, drops it (where), hands it back to its caller (Continues: it
// ran off its end or returned), or cannot be told (Unknown: a verdict map, a
// loop, or branches that end differently).
struct chainFate {
  enum Kind { Accepts, Drops, Continues, Unknown } kind = Unknown;
  NftForeignDrop drop;
  friend bool operator==(const chainFate&, const chainFate&) = default;
};

// Follows one table's chains for one packet of the ports. A rule whose
// condition other packets fail (a jump for one interface) splits the road:
// the fate is known only when both branches end the same way, so a drop is
// reported only where every branch drops.
class chainWalker {
 public:
  chainWalker(const std::map<std::string, listedChain>& chains, std::string_view hook,
              const std::vector<std::uint16_t>& ports, std::string_view protocol)
      : chains_(chains), hook_(hook), ports_(ports), protocol_(protocol) {}

  chainFate chain(const std::string& name, int depth) {
    auto it = chains_.find(name);
    // nftables itself refuses jumps deeper than 16 chains.
    if (it == chains_.end() || depth > 16) return {chainFate::Unknown};
    if (auto known = memo_.find(name); known != memo_.end()) return known->second;
    if (!walking_.insert(name).second) return {chainFate::Unknown};
    chainFate fate = rules(it->second, 0, depth);
    walking_.erase(name);
    memo_[name] = fate;
    return fate;
  }

 private:
  static chainFate both(const chainFate& taken, const chainFate& other) {
    // Two drops in different places: the branch of the packets that meet no
    // extra condition names the place.
    if (taken.kind == other.kind) return other;
    return {chainFate::Unknown};
  }

  chainFate rules(const listedChain& c, std::size_t from, int depth) {
    for (std::size_t i = from; i < c.rules.size(); ++i) {
      const listedRule& r = c.rules[i];
      const RuleFate fate = r.expr != nullptr ? ruleFate(*r.expr, hook_, ports_, protocol_) : RuleFate{};
      switch (fate.kind) {
        case RuleFate::Passes: continue;
        case RuleFate::Accepts: return {chainFate::Accepts};
        case RuleFate::Drops: return {chainFate::Drops, {c.table, c.name, "rule " + r.handle + " drops"}};
        case RuleFate::Undetermined: return {chainFate::Unknown};
        case RuleFate::Returns: {
          if (!fate.conditional) return {chainFate::Continues};
          return both({chainFate::Continues}, rules(c, i + 1, depth));
        }
        case RuleFate::Jumps:
        case RuleFate::Goes: {
          chainFate taken = chain(fate.target, depth + 1);
          // Back from a jump the packet goes on here; a goto's chain ends
          // where this one would.
          if (taken.kind == chainFate::Continues && fate.kind == RuleFate::Jumps) continue;
          if (taken.kind == chainFate::Unknown) return taken;
          if (!fate.conditional) return taken;
          return both(taken, rules(c, i + 1, depth));
        }
      }
    }
    return {chainFate::Continues};
  }

  const std::map<std::string, listedChain>& chains_;
  std::string_view hook_;
  const std::vector<std::uint16_t>& ports_;
  std::string_view protocol_;
  std::map<std::string, chainFate> memo_;
  std::set<std::string> walking_;
};

}  // namespace

std::string_view NftFamilyName(NftFamily family) {
  switch (family) {
    case NftFamily::Inet: return "inet";
    case NftFamily::IPv4: return "ip";
    case NftFamily::IPv6: return "ip6";
    case NftFamily::Arp: return "arp";
    case NftFamily::Bridge: return "bridge";
    case NftFamily::Netdev: return "netdev";
  }
  return "inet";
}

// The kernel's table list alone, straight over netlink: libnftables would
// also fetch and parse every chain and rule of the ruleset (milliseconds on
// a host with a busy firewall), which the answer does not need.
Error NftablesAvailable() {
  if (auto listed = ListNftablesTables(); !listed) {
    return Errorf("list tables: %w: %w", listed.error(), ErrNftablesUnavailable);
  }
  return {};
}

Error ApplyNftTable(const NftTable& table, std::string_view body) {
  QB_CHECK(checkName(table));
  QB_CHECK(checkBody(table, body));
  // "add" makes the table when absent, so the "delete" that follows always has
  // something to drop; the whole text is one batch.
  QB_CHECK(checkOwnership("apply", table));
  const std::string ref = tableRef(table);
  std::string commands = "add table " + ref + "\ndelete table " + ref + "\ntable " + ref + " {\n";
  commands += "comment \"" + table.owner + "\"\n";
  commands.append(body);
  commands += "\n}\n";
  auto run = runNft(commands, false);
  if (!run) return run.error();
  if (run->rc != 0) return runFailure("apply", table, *run);
  return {};
}

Result<std::string> ListNftTable(const NftTable& table, bool json) {
  QB_CHECK(checkName(table));
  auto run = runNft("list table " + tableRef(table) + "\n", json);
  if (!run) return Fail(run.error());
  if (run->rc != 0) {
    if (mentions(run->error, "No such file or directory")) {
      return Fail(Errorf("list table %s: %w", tableRef(table), ErrNftTableAbsent));
    }
    return Fail(runFailure("list", table, *run));
  }
  return run->output;
}

Error DeleteNftTable(const NftTable& table) {
  QB_CHECK(checkName(table));
  // Only a table that is there is deleted: the write is a ruleset commit,
  // whose socket the kernel lets go of only after a grace period (about
  // 28 ms of every start that clears a table that was never made).
  if (!QB_TRY(checkOwnership("delete", table))) return {};
  const std::string ref = tableRef(table);
  auto run = runNft("add table " + ref + "\ndelete table " + ref + "\n", false);
  if (!run) return run.error();
  if (run->rc != 0) return runFailure("delete", table, *run);
  return {};
}

Result<std::vector<std::string>> ListNftTableNames(NftFamily family, std::string_view prefix) {
  const std::string fam(NftFamilyName(family));
  auto run = runNft("list tables " + fam + "\n", false);
  if (!run) return Fail(run.error());
  if (run->rc != 0) {
    std::string detail = run->error.empty() ? "nft failed" : run->error;
    if (unavailable(run->error)) return Fail(Errorf("list tables %s: %s: %w", fam, detail, ErrNftablesUnavailable));
    return Fail(Errorf("list tables %s: %s", fam, detail));
  }
  std::vector<std::string> names;
  std::istringstream lines(run->output);
  std::string word, tableFamily, name;
  while (lines >> word >> tableFamily >> name) {
    if (word == "table" && tableFamily == fam && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

Result<std::vector<NftForeignDrop>> FindForeignNftDrops(const NftTable& ours, std::string_view hook,
                                                        const std::vector<NftPort>& ports) {
  QB_CHECK(checkName(ours));
  for (const NftPort& p : ports) {
    if (!p.protocol.empty() && p.protocol != "tcp" && p.protocol != "udp") {
      return Fail(Errorf("list ruleset: protocol \"%s\" is neither tcp nor udp", p.protocol));
    }
  }
  auto run = runNft("list ruleset\n", true);
  if (!run) return Fail(run.error());
  if (run->rc != 0) {
    std::string detail = run->error.empty() ? "nft failed" : run->error;
    if (unavailable(run->error)) return Fail(Errorf("list ruleset: %s: %w", detail, ErrNftablesUnavailable));
    return Fail(Errorf("list ruleset: %s", detail));
  }
  auto doc = json::Parse(run->output, {.max_depth = 256});
  if (!doc) return Fail(Errorf("list ruleset: read nft's answer: %w", doc.error()));
  const json::Value* items = doc->Find("nftables");
  if (items == nullptr || !items->is_array()) return Fail(Error::New("list ruleset: nft's answer holds no ruleset"));
  auto text = [](const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f != nullptr && f->is_string() ? f->string_value() : std::string();
  };
  const std::string ourFamily(NftFamilyName(ours.family));
  // Every chain of every other table with its rules in the listing's order
  // (the order the kernel runs them); the base chains at the hook are
  // followed through the chains they hand packets to until one decides for
  // the ports, and a base chain none decides ends in its policy.
  std::map<std::string, std::map<std::string, listedChain>> tables;  // "<family> <name>" -> chains
  std::vector<std::pair<std::string, std::string>> bases;            // in the listing's order
  for (const json::Value& item : items->array()) {
    if (const json::Value* chain = item.Find("chain")) {
      const std::string family = text(*chain, "family");
      const std::string tableName = text(*chain, "table");
      if (family == ourFamily && tableName == ours.name) continue;
      const std::string table = family + " " + tableName;
      listedChain& c = tables[table][text(*chain, "name")];
      c.table = table;
      c.name = text(*chain, "name");
      c.hook = text(*chain, "hook");
      c.dropPolicy = text(*chain, "policy") == "drop";
      if (c.hook == hook) bases.emplace_back(table, c.name);
    } else if (const json::Value* rule = item.Find("rule")) {
      auto table = tables.find(text(*rule, "family") + " " + text(*rule, "table"));
      if (table == tables.end()) continue;
      auto c = table->second.find(text(*rule, "chain"));
      if (c == table->second.end()) continue;
      const json::Value* handle = rule->Find("handle");
      c->second.rules.push_back(
          {rule->Find("expr"), handle != nullptr && handle->is_number() ? handle->number_text() : "?"});
    }
  }
  // Each port on its own: a rule that accepts one of them decides nothing
  // for the others.
  std::vector<std::pair<std::vector<std::uint16_t>, std::string>> each;
  for (const NftPort& p : ports) each.push_back({{p.port}, p.protocol});
  if (each.empty()) each.emplace_back();
  std::vector<NftForeignDrop> drops;
  auto add = [&](NftForeignDrop d) {
    if (std::find(drops.begin(), drops.end(), d) == drops.end()) drops.push_back(std::move(d));
  };
  for (const auto& [table, name] : bases) {
    for (const auto& [port, protocol] : each) {
      chainWalker walker(tables[table], hook, port, protocol);
      const chainFate fate = walker.chain(name, 0);
      if (fate.kind == chainFate::Drops) add(fate.drop);
      if (fate.kind == chainFate::Continues && tables[table][name].dropPolicy) add({table, name, "policy drop"});
    }
  }
  return drops;
}

std::string DescribeNftDrops(const std::vector<NftForeignDrop>& drops) {
  std::string out;
  for (const NftForeignDrop& d : drops) {
    if (!out.empty()) out += "; ";
    out += "table " + d.table + " chain " + d.chain + ": " + d.reason;
  }
  return out;
}

Error RemoveUnlessNoForeignNftDrops(const NftTable& ours, std::string_view hook, const std::vector<NftPort>& ports,
                                    std::string_view what) {
  auto drops = FindForeignNftDrops(ours, hook, ports);
  if (drops && drops->empty()) return {};
  Error removed = DeleteNftTable(ours);
  Error cause = drops ? Errorf("traffic %s admit is dropped by another table: %s", what, DescribeNftDrops(*drops))
                      : Wrap(drops.error(), "check other tables' drops: %w");
  return Join(cause, removed);
}

}  // namespace qb::platform
