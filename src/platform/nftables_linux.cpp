#include <nftables/libnftables.h>

#include <linux/netfilter.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/dynlib/library.h"
#include "base/sync/mutex.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"
#include "platform/nftables_linux.h"

namespace qb::platform {
namespace {

// libnftables keeps parser and cache state in its context; one run at a time
// keeps two owners' transactions from interleaving in one process. It
// serializes the runs and guards no data of ours.
sync::Mutex& nftMutex() {
  static sync::Mutex mu;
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

Result<RunResult> runNft(const std::string& commands, bool json, unsigned extraFlags = 0) {
  const NftLibrary& nft = *QB_TRY(loadNft());
  sync::MutexLock lock(nftMutex());
  nft_ctx* ctx = nft.ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Fail(Errorf("start libnftables: %w", ErrNftablesUnavailable));
  // Rulesets are built in memory; nothing from the file system is included.
  nft.ctx_clear_include_paths(ctx);
  unsigned flags = nft.ctx_output_get_flags(ctx) | extraFlags;
  if (json) flags |= NFT_CTX_OUTPUT_JSON;
  nft.ctx_output_set_flags(ctx, flags);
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

Result<std::string> detail::ListNftRuleset(bool json) {
  // The text form carries each rule's handle, to be matched with the JSON
  // form's, and no counters, which only change between the two readings.
  auto run = runNft("list ruleset\n", json, json ? 0u : unsigned{NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_STATELESS});
  if (!run) return Fail(run.error());
  if (run->rc != 0) {
    std::string detail = run->error.empty() ? "nft failed" : run->error;
    if (unavailable(run->error)) return Fail(Errorf("list ruleset: %s: %w", detail, ErrNftablesUnavailable));
    return Fail(Errorf("list ruleset: %s", detail));
  }
  return run->output;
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
