#include <nftables/libnftables.h>

#include <mutex>
#include <sstream>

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

Result<RunResult> runNft(const std::string& commands, bool json) {
  std::lock_guard lock(nftMutex());
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Fail(Errorf("start libnftables: %w", ErrNftablesUnavailable));
  // Rulesets are built in memory; nothing from the file system is included.
  nft_ctx_clear_include_paths(ctx);
  if (json) nft_ctx_output_set_flags(ctx, nft_ctx_output_get_flags(ctx) | NFT_CTX_OUTPUT_JSON);
  RunResult result;
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    return Fail(Errorf("start libnftables: buffer output: %w", ErrNftablesUnavailable));
  }
  result.rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
  if (const char* out = nft_ctx_get_output_buffer(ctx)) result.output = out;
  if (const char* err = nft_ctx_get_error_buffer(ctx)) result.error = err;
  nft_ctx_free(ctx);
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

std::string tableRef(const NftTable& table) {
  return std::string(NftFamilyName(table.family)) + " " + table.name;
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

Error NftablesAvailable() {
  auto run = runNft("list tables\n", false);
  if (!run) return run.error();
  if (run->rc != 0) {
    return Errorf("list tables: %s: %w", run->error.empty() ? "nft failed" : run->error, ErrNftablesUnavailable);
  }
  return {};
}

Error ApplyNftTable(const NftTable& table, std::string_view body) {
  QB_CHECK(checkName(table));
  QB_CHECK(checkBody(table, body));
  // "add" makes the table when absent, so the "delete" that follows always has
  // something to drop; the whole text is one batch.
  const std::string ref = tableRef(table);
  std::string commands = "add table " + ref + "\ndelete table " + ref + "\ntable " + ref + " {\n";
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

}  // namespace qb::platform
