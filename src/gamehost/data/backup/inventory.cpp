/*
 * Compares the archives that the journal lists as READY with the files on disk, sets strays and
 * damaged archives aside, and stores the outcome as a JSON report under the repository's ID.
 * ScanRepositoryInventory drives this: it builds the expected paths and the report entries from
 * the journal, then sweeps for strays, then sweeps the quarantine. That order puts files moved by
 * the same scan into the held count. The steps share one repository handle and the journal's
 * quarantine rows, and a report is validated both when it is saved and when it is loaded.
 */
#include "gamehost/data/backup/inventory.h"

#include <algorithm>

#include "base/archive/archive.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

namespace {

// 1 TiB, the expanded size the scan allows when it validates one archive.
constexpr std::uint64_t kInventoryExpandedBytes = 1ULL << 40;
// Limits the database work of saving or loading a report, measured on the journal's clock.
constexpr Duration kReportDeadline = std::chrono::seconds(5);

// The stored JSON form of a report; digests are arrays of 32 numbers.
struct storedEntry {
  std::string BackupID;
  std::int64_t RepositoryRevision = 0;
  std::int64_t SizeBytes = 0;
  // Held as int, so a stored 256 is still 256 when digestOf checks it.
  std::vector<int> ArchiveSHA256;
  std::vector<int> FileManifestSHA256;
};
struct storedReport {
  std::string RepositoryID;
  std::uint64_t AuthorizationRevision = 0;
  Time ObservedAt{};
  std::uint32_t QuarantinedTotal = 0;
  std::vector<storedEntry> Entries;
};
// These names are the keys of reports already stored. InventoryReport decodes strictly, so after a
// rename older reports may no longer load.
QB_JSON_FIELDS(storedEntry, field("BackupID", &storedEntry::BackupID),
               field("RepositoryRevision", &storedEntry::RepositoryRevision),
               field("SizeBytes", &storedEntry::SizeBytes), field("ArchiveSHA256", &storedEntry::ArchiveSHA256),
               field("FileManifestSHA256", &storedEntry::FileManifestSHA256));
QB_JSON_FIELDS(storedReport, field("RepositoryID", &storedReport::RepositoryID),
               field("AuthorizationRevision", &storedReport::AuthorizationRevision),
               field("ObservedAt", &storedReport::ObservedAt),
               field("QuarantinedTotal", &storedReport::QuarantinedTotal),
               field("Entries", &storedReport::Entries));

std::vector<int> numbers(const std::array<std::uint8_t, 32>& d) { return std::vector<int>(d.begin(), d.end()); }

// Length and range are checked before the cast: 256 would otherwise wrap to 0 and turn a damaged
// report into a plausible digest.
Result<std::array<std::uint8_t, 32>> digestOf(const std::vector<int>& v) {
  if (v.size() != 32) return Fail(ErrBackupIntegrity);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (v[i] < 0 || v[i] > 255) return Fail(ErrBackupIntegrity);
    out[i] = static_cast<std::uint8_t>(v[i]);
  }
  return out;
}

// Hashes the path, not the content. The name is flat, so files called a.zip from two instance
// folders do not collide, while a second file from the same path gets the name of the first.
std::string quarantineName(std::string_view relative) {
  return "quarantine/" + encoding::HexEncode(crypto::Sha256Sum(relative));
}

// ARCHIVED still counts as in flight: the archive may already be at its final path although the
// record is not READY yet.
bool inFlightCreation(const Record& r) {
  return r.OperationKind == kOperationCreate &&
         (r.State == kStatePreflighting || r.State == kStateConsistencyReady || r.State == kStateArchived);
}

}  // namespace

// Errors outside this list, such as a refused permission, return false, and the scan then leaves
// the archive in place.
bool definiteIntegrityFailure(const Error& err) {
  for (const Error* proof : {&ErrBackupIntegrity, &archive::ErrMalformed, &archive::ErrUnsupported,
                             &archive::ErrTooManyEntries, &archive::ErrEntryTooLarge, &archive::ErrTotalTooLarge,
                             &archive::ErrSizeMismatch, &archive::ErrRatioExceeded, &archive::ErrUnsafeName,
                             &archive::ErrLinkEscapes}) {
    if (Is(err, *proof)) return true;
  }
  // The archive checks' own refusals (an entry path or type) carry no cause;
  // one that wraps a failed read says nothing about the archive.
  const auto* failure = As<runtime::Failure>(err);
  return failure != nullptr && failure->Code == "UNSAFE_ARCHIVE" && !failure->Cause;
}

// Moves the file first and writes its row second. If the row cannot be written, the file lies in
// quarantine without one, and sweepExpiredQuarantine later adopts it under its quarantine name. A
// source that no longer exists is a success and writes no row.
Error quarantineRepositoryFile(const Context& ctx, const Journal& journal, const fs::Dir& dir,
                               const std::string& root, const std::string& relative, const Clock& clock) {
  if (journal.Shared() == nullptr) return ErrInvalidRequest;
  const std::string quarantined = quarantineName(relative);
  const fs::RelPath source = QB_TRY(fs::RelPath::Parse(relative));
  const fs::RelPath target = fs::RelPath::MustParse(quarantined);
  if (auto st = dir.Lstat(source); !st) {
    if (Is(st.error(), fs::ErrNotFound)) return {};
    return Wrap(st.error(), "stat quarantined candidate: %w");
  }
  // When an earlier file from the same path is still held, nothing is moved: the new file stays
  // where it is, and the row below is saved again with a fresh seven days.
  auto held = dir.Lstat(target);
  if (!held) {
    if (!Is(held.error(), fs::ErrNotFound)) return Wrap(held.error(), "stat quarantine target: %w");
    QB_CHECK(ensureDirectory(dir, root, root + "/quarantine"));
    QB_CHECK(runtime::ValidateManagedPath(root, root + "/" + quarantined));
    // NoReplace keeps a file that appeared at the target since the Lstat from being overwritten;
    // the rename fails instead.
    if (Error err = dir.Rename(source, target, fs::RenameMode::NoReplace)) {
      return Wrap(err, "move quarantined repository file: %w");
    }
    // The rename changed two directories. Both are flushed before the row is written, so the row
    // does not describe a move that a crash could still undo. A source folder that cannot be
    // opened is passed over.
    fs::Dir q = QB_TRY(dir.OpenDir(fs::RelPath::MustParse("quarantine")));
    QB_CHECK(q.Sync());
    if (auto parent = source.Parent()) {
      if (auto from = dir.OpenDir(*parent)) QB_CHECK(from->Sync());
    }
  }
  const Time at = clock.Now();
  return journal.SaveQuarantineRecord(
      ctx, BackupQuarantineRecord{quarantined, relative, at, clock.Now() + kQuarantinePeriod});
}

// Sets aside each regular file below "backups" whose path is not in expected. The caller must
// therefore list the path of every archive that has to stay, including those it could not read. A
// repository without a "backups" folder has nothing to sweep.
Error sweepUnmanagedRepositoryFiles(const Context& ctx, const Journal& journal, const fs::Dir& repository,
                                    const std::string& root, const std::set<std::string>& expected,
                                    const Clock& clock) {
  // A cancelled or expired context is reported as an incomplete scan, so callers can tell it from
  // a failing disk or journal.
  auto fail = [&](const Error& err) -> Error {
    if (ctx.Err() && Is(err, Cause(ctx))) return ErrInventoryScanIncomplete;
    return Wrap(err, "sweep unmanaged repository files: %w");
  };
  auto backups = repository.OpenDir(fs::RelPath::MustParse("backups"));
  if (!backups) {
    if (Is(backups.error(), fs::ErrNotFound)) return {};
    return fail(backups.error());
  }
  // Collect first: quarantining moves files out of the tree being walked.
  std::vector<std::string> strays;
  Error walk = backups->Walk([&](const fs::WalkEntry& e) -> Error {
    if (ctx.Err()) return Cause(ctx);
    // Directories and symbolic links stay where they are.
    if (e.type != fs::FileType::Regular) return {};
    // Walk gives paths relative to "backups", whereas expected holds paths relative to the
    // repository: "inst-1/stray.zip" becomes "backups/inst-1/stray.zip".
    std::string key = "backups/" + e.path.str();
    if (!expected.contains(key)) strays.push_back(std::move(key));
    return {};
  });
  // Something that vanished during the walk is no failure; the strays collected up to then are
  // still handled.
  if (walk && !Is(walk, fs::ErrNotFound)) return fail(walk);
  for (const auto& key : strays) {
    if (ctx.Err()) return ErrInventoryScanIncomplete;
    if (Error err = quarantineRepositoryFile(ctx, journal, repository, root, key, clock)) return fail(err);
  }
  return {};
}

// Works in two passes. The first goes through the rows: it drops those whose file is gone, deletes
// files whose time has come and counts the rest. The second lists the folder and gives a row to
// each regular file that has none.
Result<std::uint32_t> sweepExpiredQuarantine(const Context& ctx, const Journal& journal, const fs::Dir& dir,
                                             const Clock& clock) {
  if (journal.Shared() == nullptr) return Fail(ErrInvalidRequest);
  auto rows = QB_TRY(journal.QuarantineRecords(ctx));
  const Time now = clock.Now();
  std::set<std::string> known;
  std::uint32_t held = 0;
  for (const auto& row : rows) {
    auto rel = fs::RelPath::Parse(row.QuarantinedRelative);
    if (!rel) return Fail(rel.error());
    auto st = dir.Lstat(*rel);
    if (!st) {
      if (!Is(st.error(), fs::ErrNotFound)) return Fail(Wrap(st.error(), "stat quarantined file: %w"));
      QB_CHECK(journal.DeleteBackupQuarantine(ctx, row.QuarantinedRelative));
      continue;
    }
    // Without this the second pass would take a held file for an orphan, give it a new deadline
    // and count it twice.
    known.insert(row.QuarantinedRelative);
    // A file is due at the exact moment of DeleteAfter, not just after it.
    if (row.DeleteAfter > now) {
      ++held;
      continue;
    }
    // The file goes before its row. If the sweep stops in between, the next one finds a row
    // without a file and drops it; in the reverse order the file would be adopted and kept for
    // another seven days.
    if (Error err = dir.Remove(*rel); err && !Is(err, fs::ErrNotFound)) {
      return Fail(Wrap(err, "remove expired quarantined file: %w"));
    }
    QB_CHECK(journal.DeleteBackupQuarantine(ctx, row.QuarantinedRelative));
  }
  auto quarantine = dir.OpenDir(fs::RelPath::MustParse("quarantine"));
  if (!quarantine) {
    if (Is(quarantine.error(), fs::ErrNotFound)) return held;
    return Fail(Wrap(quarantine.error(), "list quarantine directory: %w"));
  }
  auto entries = quarantine->ReadDir();
  if (!entries) return Fail(Wrap(entries.error(), "list quarantine directory: %w"));
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Regular) continue;
    const std::string key = "quarantine/" + e.name;
    if (known.contains(key)) continue;
    // A file moved before its row could be written, or put here by hand.
    QB_CHECK(journal.SaveQuarantineRecord(ctx, BackupQuarantineRecord{key, key, now, now + kQuarantinePeriod}));
    ++held;
  }
  return held;
}

// Validates before writing, so a report that breaks the rules does not replace a stored one.
Error SaveInventoryReport(const Context& ctx, const Journal& journal, const BackupRepositoryInventory& inventory,
                          Time recorded_at) {
  QB_CHECK(inventory.Validate());
  storedReport r{inventory.RepositoryID, inventory.AuthorizationRevision, inventory.ObservedAt,
                 inventory.QuarantinedTotal, {}};
  for (const auto& e : inventory.Entries) {
    r.Entries.push_back({e.BackupID, e.RepositoryRevision, e.SizeBytes, numbers(e.ArchiveSHA256),
                         numbers(e.FileManifestSHA256)});
  }
  auto text = json::Marshal(r);
  if (!text) return Wrap(text.error(), "marshal inventory report: %w");
  auto [bounded, cancel] = WithTimeout(ctx, kReportDeadline, journal.Shared()->Clock());
  return SaveBackupInventoryReport(journal.Shared(), bounded, inventory.RepositoryID,
                                   encoding::Bytes(text->begin(), text->end()), recorded_at);
}

Result<BackupRepositoryInventory> InventoryReport(const Context& ctx, const Journal& journal,
                                                  std::string_view repository_id) {
  auto [bounded, cancel] = WithTimeout(ctx, kReportDeadline, journal.Shared()->Clock());
  auto row = BackupInventoryReport(journal.Shared(), bounded, repository_id);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return Fail(ErrRecordNotFound);
    return Fail(row.error());
  }
  auto r = json::Unmarshal<storedReport>(
      std::string_view(reinterpret_cast<const char*>(row->Payload.data()), row->Payload.size()),
      json::DecodeOptions::Strict());
  // The payload repeats the repository's ID, so a report stored under the wrong key is refused as
  // well as one that does not decode.
  if (!r || r->RepositoryID != repository_id) return Fail(ErrBackupIntegrity);
  BackupRepositoryInventory inv{r->RepositoryID, r->AuthorizationRevision, r->ObservedAt, r->QuarantinedTotal, {}};
  for (const auto& e : r->Entries) {
    auto archive = digestOf(e.ArchiveSHA256);
    auto manifest = digestOf(e.FileManifestSHA256);
    if (!archive || !manifest) return Fail(ErrBackupIntegrity);
    inv.Entries.push_back({e.BackupID, e.RepositoryRevision, e.SizeBytes, *archive, *manifest});
  }
  // Validate returns an Error, so a true value here means that the report broke a rule.
  if (inv.Validate()) return Fail(ErrBackupIntegrity);
  return inv;
}

Result<BackupRepositoryInventory> ScanRepositoryInventory(const Context& ctx, const Journal& journal,
                                                         RepositoryPlatform* platform,
                                                         const RepositoryAuthorization& authorization,
                                                         const Clock* clock) {
  // Checked before the repository is opened, so a bad request touches no file.
  if (journal.Shared() == nullptr || platform == nullptr || clock == nullptr || authorization.RepositoryID.empty() ||
      authorization.Root.empty()) {
    return Fail(ErrInvalidRequest);
  }
  // Every read, move and removal below is beneath this handle.
  const fs::Dir repository = QB_TRY(holdAuthorizedRepository(ctx, journal, *platform, authorization));
  const std::string& root = authorization.Root;
  auto records = QB_TRY(journal.List(ctx));
  std::set<std::string> expected;
  std::vector<BackupRepositoryInventoryEntry> entries;
  for (const Record& r : records) {
    if (ctx.Err()) return Fail(ErrInventoryScanIncomplete);
    // A creation in flight is matched by the record's own RepositoryID, a READY backup by the one
    // in its Metadata.
    if (inFlightCreation(r) && r.RepositoryID == authorization.RepositoryID && !r.RelativePath.empty()) {
      expected.insert(r.RelativePath);
      continue;
    }
    if (r.State != kStateReady || r.Metadata.RepositoryID != authorization.RepositoryID || r.RelativePath.empty() ||
        r.FinalPath.empty()) {
      continue;
    }
    // Added before the archive is validated. An archive that fails to read now must still count as
    // expected, or the sweep below would set it aside as a stray.
    expected.insert(r.RelativePath);
    auto rel = runtime::ManagedRelative(root, r.FinalPath);
    // The absolute and the relative path of the record must name the same file; otherwise it is
    // left out of the report but stays expected.
    if (!rel || *rel != r.RelativePath) continue;
    auto valid = validateArchiveFile(repository, *rel, "",
                                     runtime::ArchiveLimits{.MaximumEntries = 0,
                                                            .MaximumExpandedBytes = kInventoryExpandedBytes});
    if (!valid) {
      if (definiteIntegrityFailure(valid.error())) {
        // The damaged archive has to be moved here, because its path is in expected and the stray
        // sweep will pass over it.
        QB_CHECK(quarantineRepositoryFile(ctx, journal, repository, root, r.RelativePath, *clock));
      }
      continue;
    }
    const encoding::Bytes digest = QB_TRY(decodeDigest(valid->sha256));
    BackupRepositoryInventoryEntry e{r.Metadata.BackupID, r.Metadata.RepositoryRevision, valid->size, {}, {}};
    std::copy(digest.begin(), digest.end(), e.ArchiveSHA256.begin());
    const auto& manifest = valid->manifest.FileManifestSHA256;
    std::copy(manifest.begin(), manifest.end(), e.FileManifestSHA256.begin());
    entries.push_back(std::move(e));
  }
  QB_CHECK(sweepUnmanagedRepositoryFiles(ctx, journal, repository, root, expected, *clock));
  const std::uint32_t held = QB_TRY(sweepExpiredQuarantine(ctx, journal, repository, *clock));
  // Sorting by BackupID makes the order of the entries independent of the journal's.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.BackupID < b.BackupID; });
  BackupRepositoryInventory inventory{authorization.RepositoryID, authorization.Revision, clock->Now(), held,
                                      std::move(entries)};
  QB_CHECK(inventory.Validate());
  QB_CHECK(SaveInventoryReport(ctx, journal, inventory, clock->Now()));
  return inventory;
}

}  // namespace qb::gamehost::backup
