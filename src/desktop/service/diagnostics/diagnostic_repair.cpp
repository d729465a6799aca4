// Repairs the desktop application asks for: the owned network resources of
// the active room (through the network actor), the service database's
// bounded caches and the log folder's index.
#include <algorithm>

#include "base/crypto/random.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/json/writer.h"
#include "base/sqlite/sqlite.h"
#include "base/time/format.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {
namespace {

// The name ends in ".json", so the ".log" filter in repairLogIndex passes over it and the index
// never lists itself.
constexpr std::string_view kLogIndexName = "log-index.json";

struct logIndexEntry {
  std::string name;
  std::int64_t sizeBytes = 0;
  Time modifiedAt;
};

// Writes the entries in the order given, so the caller must sort them first. With no entries the
// array is still opened and closed, which gives "[]" rather than an empty file.
Result<std::string> encodeLogIndex(const std::vector<logIndexEntry>& entries) {
  json::Writer w({.indent = true});
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("name");
    w.String(e.name);
    w.Key("size_bytes");
    w.Int(e.sizeBytes);
    w.Key("modified_at");
    w.String(FormatRFC3339Nano(e.modifiedAt));
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace

// Queues the repair as a job and returns without waiting for its outcome. The scope is copied into
// the closure because the caller's view may be gone when the job runs. It also forms the job type:
// "CACHE" becomes "REPAIR_CACHE".
Result<ipcJob> DiagnosticManager::Repair(const Context& ctx, std::string_view callerSID, std::string_view scope,
                                         bool, encoding::ByteView clientOperationID,
                                         encoding::ByteView correlationID) {
  // The decoder refused an unconfirmed request; the scope was checked there
  // too, and the network actor refuses what is not its own.
  auto work = [this, scope = std::string(scope)](diagnosticJob& job, diagnosticResult& result) -> Error {
    // From here the user can no longer cancel it; only a drain stops it.
    QB_CHECK(commitJob(job));
    // CACHE and LOG_INDEX are not network scopes, so after those repairs the summary is asked for
    // "ALL". A network repair is summarised under its own scope.
    std::string summaryScope = scope;
    Error err;
    if (scope == "CACHE") {
      err = repairCache(job.ctx);
      summaryScope = "ALL";
    } else if (scope == "LOG_INDEX") {
      err = repairLogIndex(job.ctx);
      summaryScope = "ALL";
    } else {
      err = network_->RepairOwnedResources(job.ctx, scope);
    }
    if (err) return err;
    // Read after the repair, so the results show the state it left behind. An error here fails the
    // job even though the repair itself has already taken effect.
    auto lines = network_->DiagnosticSummary(job.ctx, summaryScope, {});
    if (!lines) return lines.error();
    result.Results = std::move(*lines);
    return {};
  };
  return start(ctx, callerSID, "REPAIR_" + std::string(scope), std::move(work), clientOperationID, correlationID);
}

// The four deletes and the repair time share one transaction. If one of them fails, nothing is
// deleted and the recorded time stays as it was.
Error DiagnosticManager::repairCache(const Context& ctx) {
  const Time now = clock_.Now();
  const std::int64_t nowMilli = UnixMilli(now);
  // relay_metrics stores the time of the last test and no expiry, so its limit is the retention
  // subtracted from now. The other three tables carry expires_at and are compared with now itself.
  const std::int64_t metricsCutoff = UnixMilli(now - diagnosticRetention);
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Error {
    auto tx = conn.Begin();
    if (!tx) return tx.error();
    struct statement {
      const char* sql;
      std::int64_t parameter;
    };
    // The comparisons are strict: a row that expires exactly at now stays until a later repair. An
    // ACTIVE snapshot is kept however old it is.
    const statement statements[] = {
        {"DELETE FROM service_jobs WHERE expires_at < ?", nowMilli},
        {"DELETE FROM relay_metrics WHERE last_test_at < ?", metricsCutoff},
        {"DELETE FROM network_snapshots WHERE expires_at < ? AND apply_state <> 'ACTIVE'", nowMilli},
        {"DELETE FROM takeover_notifications WHERE expires_at < ?", nowMilli},
    };
    for (const auto& s : statements) {
      if (Error err = tx->Exec(s.sql, s.parameter)) {
        // Join keeps a rollback error beside the cause, so neither hides the other.
        return Join(Wrap(err, "repair bounded service cache: %w"), tx->Rollback());
      }
    }
    if (Error err = tx->Exec("UPDATE service_diagnostic_state SET last_cache_repair_at=? WHERE singleton_id=1",
                             nowMilli)) {
      return Join(Wrap(err, "record service cache repair: %w"), tx->Rollback());
    }
    return tx->Commit();
  });
}

// Removes expired logs, lists the others in a new index, records the time and finally clears
// expired diagnostic parts. Logs removed before a later step fails stay removed.
Error DiagnosticManager::repairLogIndex(const Context& ctx) {
  if (Error err = platform::MakeFolders(logRoot_, platform::kProtectedFolderMode)) {
    return Wrap(err, "create service log root: %w");
  }
  auto dir = fs::Dir::Open(logRoot_);
  if (!dir) return Wrap(dir.error(), "read service log root: %w");
  auto entries = dir->ReadDir();
  if (!entries) return Wrap(entries.error(), "read service log root: %w");
  // Sorting by name makes the index independent of the order in which the directory returns its
  // entries.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  const Time cutoff = clock_.Now() - diagnosticRetention;
  std::vector<logIndexEntry> index;
  for (const auto& entry : *entries) {
    if (Error cause = Cause(ctx)) return cause;
    // The suffix test ignores ASCII case, so "Service.LOG" counts as a log while "notes.txt" is
    // neither indexed nor removed.
    if (entry.type == fs::FileType::Directory || !encoding::ToLowerASCII(entry.name).ends_with(".log")) continue;
    fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(entry.name));
    fs::FileInfo info = QB_TRY(dir->Lstat(leaf));
    if (info.mtime < cutoff) {
      // A log that has vanished since Lstat is already in the wanted state, so ErrNotFound does
      // not stop the rebuild.
      if (Error err = dir->Remove(leaf); err && !Is(err, fs::ErrNotFound)) {
        return Wrap(err, "remove expired service log: %w");
      }
      continue;
    }
    index.push_back({.name = entry.name, .sizeBytes = static_cast<std::int64_t>(info.size), .modifiedAt = info.mtime});
  }
  std::string encoded = QB_TRY(encodeLogIndex(index));

  // Written beside the index and renamed over it, so that a failure leaves
  // the previous index in place.
  encoding::Bytes random = QB_TRY(crypto::RandomBytes(8));
  // Eight random bytes give sixteen hex digits, which keeps the name apart from a leftover of an
  // earlier run. Such a leftover ends in ".json" and so is not indexed as a log.
  const std::string tempName = ".log-index-" + encoding::HexEncode(random) + ".json";
  fs::RelPath temp = QB_TRY(fs::RelPath::Parse(tempName));
  fs::File file = QB_TRY(dir->CreateFile(temp, 0600));
  Error err = file.Write(encoded);
  // The content is synced before the rename, so the index name cannot point at data that has not
  // reached the disk. The directory sync further down does the same for the rename itself.
  if (!err) err = file.Sync();
  // Close runs even after a failed write, but its error counts only if nothing failed earlier.
  Error closeErr = file.Close();
  if (!err) err = closeErr;
  if (!err) err = dir->Rename(temp, *fs::RelPath::Parse(kLogIndexName));
  if (!err) err = dir->Sync();
  if (err) {
    (void)dir->Remove(temp);
    return err;
  }

  // Recorded only once the new index is in place, so the stored time never refers to a failed
  // rebuild.
  const std::int64_t now = UnixMilli(clock_.Now());
  Error recorded = database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Error {
    return conn.Exec("UPDATE service_diagnostic_state SET last_log_index_rebuild_at=? WHERE singleton_id=1", now);
  });
  if (recorded) return Wrap(recorded, "record service log index rebuild: %w");
  return cleanupExpiredParts();
}

}  // namespace qb::desktop::service
