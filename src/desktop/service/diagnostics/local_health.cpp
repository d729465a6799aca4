// The service's own condition as short name=value lines: the health lines of
// a diagnostic job, and the component and job lines of a diagnostic part.
#include <algorithm>
#include <filesystem>

#include "base/crypto/file_digest.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/sqlite/sqlite.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/diagnostics/component_hash_factor.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

// Ends a directory walk early without an error.
const Error errWalkLimit = Error::New("diagnostic directory walk limit reached");

}  // namespace

// Adds up the sizes of everything below root that is not a directory; a missing root counts as 0.
// The maximum ends the walk but does not cap the result: with a maximum of 100 and files of 60, 70
// and 50 met in that order, it returns 130. A result above the maximum is therefore a lower bound.
Result<std::uint64_t> directoryBytes(const std::string& root, std::uint64_t maximum) {
  auto dir = fs::Dir::Open(root);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return std::uint64_t{0};
    return Fail(dir.error());
  }
  std::uint64_t total = 0;
  Error err = dir->Walk([&](const fs::WalkEntry& entry) -> Error {
    if (entry.type == fs::FileType::Directory) return {};
    // Lstat measures a link itself, not its target. A file deleted between the listing and this
    // call is skipped, as logs and temporary files can vanish during the walk.
    auto info = dir->Lstat(entry.path);
    if (!info) {
      if (Is(info.error(), fs::ErrNotFound)) return {};
      return info.error();
    }
    // Saturates rather than wraps: the walk stops past the maximum anyway.
    total = info->size > UINT64_MAX - total ? UINT64_MAX : total + info->size;
    if (total > maximum) return errWalkLimit;
    return {};
  });
  // Reaching the limit is a normal end, and so is an entry that vanished; in both cases the total
  // so far is returned.
  if (err && !Is(err, errWalkLimit) && !Is(err, fs::ErrNotFound)) return Fail(err);
  return total;
}

// Opens the parent directory first and then the file within it; a bare file name uses ".". Open
// errors are passed on unchanged, because componentSummaries recognises a missing component by
// ErrNotFound.
Result<boundedFileHash> hashBoundedFile(const std::string& path, std::uint64_t maximum) {
  stdfs::path p(path);
  std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  fs::Dir dir = QB_TRY(fs::Dir::Open(parent));
  fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(p.filename().string()));
  fs::File file = QB_TRY(dir.OpenFile(leaf));
  // Hashing runs under Background(), so cancelling a job does not interrupt it. The maximum bounds
  // the work, and componentSummaries checks its context between files.
  Result<crypto::FileDigest> digest = crypto::Sha256File(Background(), file, {.max = maximum});
  if (!digest && Is(digest.error(), fs::ErrTooLarge)) return Fail(Error::New("component exceeds diagnostic hash limit"));
  if (!digest) return Fail(digest.error());
  return boundedFileHash{.sha256 = encoding::HexEncode(encoding::ByteView(digest->sha256)), .size = digest->size};
}

// Adds the service's own lines to those passed in and sorts them all together, so the two groups
// end up mixed. An unreachable control service becomes a line, while a failing database query or
// directory walk fails the whole call.
Result<std::vector<std::string>> DiagnosticManager::appendLocalHealth(const Context& ctx,
                                                                      std::vector<std::string> lines) {
  auto quick = database_.DB.With(ctx, [](sqlite::Connection& conn) -> Result<std::string> {
    return conn.QueryOne<std::string>("PRAGMA quick_check");
  });
  if (!quick) return Fail(Wrap(quick.error(), "check service database health: %w"));

  DiagnosticControlProbe probe;
  DiagnosticControlState state;
  std::int64_t recoveries = 0;
  std::optional<Time> supportUntil;
  {
    // The callbacks and values are copied under the mutex and used after it is released, so a slow
    // probe does not block other users of the manager.
    sync::MutexLock lock(mutex_);
    probe = controlProbe_;
    state = controlState_;
    recoveries = recoveryCount_;
    supportUntil = supportModeUntil_;
  }
  Time now = clock_.Now();
  lines.push_back("service_db=" + *quick);
  lines.push_back("service_recoveries=" + std::to_string(recoveries));
  lines.push_back("control_state=" + (state ? encoding::ToLowerASCII(state()) : std::string("unconfigured")));
  // An unset end time, or one equal to now, reads as "false".
  lines.push_back(std::string("support_mode=") + (supportUntil && *supportUntil > now ? "true" : "false"));
  if (!probe) {
    // The two clock lines depend on a measured skew, so they appear only when the probe succeeds.
    lines.push_back("control_dns_tls=unconfigured");
  } else if (auto skew = probe(ctx); !skew) {
    lines.push_back("control_dns_tls=unreachable");
  } else {
    lines.push_back("control_dns_tls=healthy");
    // The cast truncates towards zero, so a skew of 1.9 ms is written as 1. The check that follows
    // compares the untruncated value.
    lines.push_back("clock_skew_ms=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*skew).count()));
    lines.push_back(std::string("clock_synchronized=") + (*skew <= maximumClockSkew ? "true" : "false"));
  }
  std::uint64_t logBytes = QB_TRY(directoryBytes(logRoot_, maximumServiceLogBytes));
  std::uint64_t tempBytes = QB_TRY(directoryBytes(tempRoot_, maximumDiagnosticTempBytes));
  lines.push_back("service_log_bytes=" + std::to_string(logBytes));
  lines.push_back("diagnostic_temp_bytes=" + std::to_string(tempBytes));
  lines.push_back("clock_utc_unix_ms=" + std::to_string(UnixMilli(now)));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Puts the network engine revision first and then reports each component as present, missing, or
// with its hash and size. Callers get these lines in this order, not sorted as a whole.
Result<std::vector<std::string>> DiagnosticManager::componentSummaries(const Context& ctx) {
  std::map<std::string, std::string> paths;
  {
    sync::MutexLock lock(mutex_);
    // Copied so that hashing large files does not hold the mutex.
    paths = componentPaths_;
  }
  std::vector<std::string> lines{"network_core=" + std::string(kNetworkEngineRevision)};
  for (const auto& [name, path] : paths) {  // a map: ascending name order
    if (Error cause = Cause(ctx)) return Fail(cause);
    // A device (the kernel's TUN device) has no content to hash: its line
    // says that it is there.
    std::error_code ec;
    // symlink_status does not follow a link. For a path that does not exist the type is not
    // "character", so control falls through to the hash, which reports it missing.
    if (stdfs::symlink_status(path, ec).type() == stdfs::file_type::character) {
      lines.push_back(name + "=present");
      continue;
    }
    auto hashed = hashBoundedFile(path, maximumComponentHashBytes * buildComponentHashLimitFactor());
    if (!hashed) {
      if (Is(hashed.error(), fs::ErrNotFound)) {
        lines.push_back(name + "=missing");
        continue;
      }
      // Only absence is tolerated. An unreadable or oversized component fails the summary and is
      // named in the error.
      return Fail(Errorf("hash diagnostic component %s: %w", name, hashed.error()));
    }
    lines.push_back(name + "_sha256=" + hashed->sha256);
    lines.push_back(name + "_bytes=" + std::to_string(hashed->size));
  }
  return lines;
}

// Counts unexpired jobs by type and state. Two finished ROOM_SWITCH jobs, for example, give
// "room_switch_succeeded=2".
Result<std::vector<std::string>> DiagnosticManager::jobSummaries(const Context& ctx) {
  std::int64_t now = UnixMilli(clock_.Now());
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<std::string>> {
    auto st = conn.Query(
        "SELECT job_type,state,count(*) FROM service_jobs WHERE expires_at>? GROUP BY job_type,state "
        "ORDER BY job_type,state",
        now);
    if (!st) return Fail(Wrap(st.error(), "read diagnostic job summaries: %w"));
    std::vector<std::string> lines;
    while (QB_TRY(st->Step())) {
      auto [type, state, count] = QB_TRY((st->Read<std::string, std::string, std::int64_t>()));
      lines.push_back(encoding::ToLowerASCII(type) + "_" + encoding::ToLowerASCII(state) + "=" +
                      std::to_string(count));
    }
    // An explicit line tells an empty table apart from a summary that was never made.
    if (lines.empty()) lines.push_back("recent_jobs=none");
    return lines;
  });
}

}  // namespace qb::desktop::service
