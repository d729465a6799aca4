#include "gamehost/nodestate/journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "base/sqlite/migrate.h"
#include "base/time/format.h"
#include "gamehost/nodestate/journal/migrations.h"
#include "platform/file_lock.h"
#include "platform/protected_folder.h"

namespace qb::gamehost {

namespace {

// The names SQLite and the lock give the journal's files beside the database.
constexpr const char* kJournalSideSuffixes[] = {"-wal", "-shm", "-journal", ".lock"};

// Creates the journal's folder (missing folders get 0700) and holds it. The
// folder must be the service's own and writable by nobody else: SQLite
// opens the database and its side files by name, and in a folder another
// account can write it could put a link under one of those names (the
// service would then write its log into, or change the mode of, whatever
// the link names). What is there already must be a plain file: a link or
// anything else refuses the journal.
Result<fs::Dir> holdJournalFolder(const std::string& path) {
  const std::filesystem::path db(path);
  const std::string folder = db.parent_path().string();
  if (Error err = fs::MkdirAll(folder, 0700); err) return Fail(err);
  fs::Dir dir = QB_TRY(fs::Dir::Open(folder));
  if (Error err = platform::CheckOwnFolder(dir, "journal folder")) {
    return Fail(Errorf("%w: %w", ErrUnsafeStorageRoot, err));
  }
  const std::string leaf = db.filename().string();
  std::vector<std::string> names = {leaf};
  for (const char* suffix : kJournalSideSuffixes) names.push_back(leaf + suffix);
  for (const std::string& name : names) {
    auto found = dir.Lstat(QB_TRY(fs::RelPath::Parse(name)));
    if (!found && Is(found.error(), fs::ErrNotFound)) continue;
    if (!found) return Fail(found.error());
    if (found->type != fs::FileType::Regular) {
      return Fail(Errorf("%w: %s/%s is not a plain file", ErrUnsafeStorageRoot, folder, name));
    }
  }
  return dir;
}

Error integrityResult(sqlite::Connection& conn) {
  auto rows = conn.Query("PRAGMA integrity_check");
  if (!rows) return Errorf("%w: start SQLite integrity check: %w", ErrJournalCorrupt, rows.error());
  while (true) {
    auto more = rows->Step();
    if (!more) {
      return Errorf("%w: iterate SQLite integrity result: %w", ErrJournalCorrupt, more.error());
    }
    if (!*more) return {};
    auto text = rows->Column<std::string>(0);
    if (!text) return Errorf("%w: read SQLite integrity result: %w", ErrJournalCorrupt, text.error());
    if (*text != "ok") return Errorf("%w: SQLite integrity check failed", ErrJournalCorrupt);
  }
}

// The check reads every page of the journal, which the connection's cache
// would keep for the life of the service.
Error integrityCheck(sqlite::Connection& conn) {
  Error err = integrityResult(conn);
  conn.ReleaseCache();
  return err;
}

// Words a failure of the migration runner the journal's way.
Error migrationError(const Error& err) {
  const auto* f = As<sqlite::MigrationFailure>(err);
  if (!f) return Errorf("migrate game host journal: %w", err);
  const bool rebuild = f->version >= 41;
  switch (f->step) {
    case sqlite::MigrationStep::CreateLedger:
      return Errorf("create game host migration ledger: %w", f->cause);
    case sqlite::MigrationStep::ReadLedger:
      return Errorf("read game host migration ledger: %w", f->cause);
    case sqlite::MigrationStep::TooNew:
      return Errorf("%w: schema version %d is newer than supported version %d", ErrJournalCorrupt,
                    f->version, f->supported);
    case sqlite::MigrationStep::Checksum:
      return Errorf("%w: migration %d checksum mismatch", ErrJournalCorrupt, f->version);
    case sqlite::MigrationStep::ForeignKeys:
      if (Is(f->cause, sqlite::ErrMigrationForeignKeys)) {
        return Errorf("apply game host migration %d: %w",
                      f->version,
                      Errorf("%w: mod management migration has invalid foreign keys",
                             ErrJournalCorrupt));
      }
      return Errorf("apply game host migration %d: %w", f->version, f->cause);
    case sqlite::MigrationStep::Begin:
      if (rebuild) return Errorf("apply game host migration %d: %w", f->version, f->cause);
      return Errorf("begin game host migration %d: %w", f->version, f->cause);
    case sqlite::MigrationStep::Record:
      if (rebuild) return Errorf("apply game host migration %d: %w", f->version, f->cause);
      return Errorf("record game host migration %d: %w", f->version, f->cause);
    case sqlite::MigrationStep::Commit:
      if (rebuild) return Errorf("apply game host migration %d: %w", f->version, f->cause);
      return Errorf("commit game host migration %d: %w", f->version, f->cause);
    case sqlite::MigrationStep::Restore:
    case sqlite::MigrationStep::Apply:
    case sqlite::MigrationStep::Prepare:
      break;
  }
  return Errorf("apply game host migration %d: %w", f->version, f->cause);
}

Error migrate(sqlite::Connection& conn, const Clock& clock) {
  sqlite::MigrateOptions options;
  options.ledger.table = std::string(kJournalMigrationLedger);
  options.now_unix_millis = [&clock] { return UnixMilli(clock.Now()); };
  auto report = sqlite::Migrate(conn, JournalMigrations(), options);
  if (!report) {
    // A failure and the rollback that followed it arrive joined: word the
    // failure, keep every member reachable.
    Error worded = migrationError(report.error());
    if (As<sqlite::MigrationFailure>(report.error()) &&
        report.error().Unwrap().size() > 1) {
      return Join(worded, report.error());
    }
    return worded;
  }
  if (report->applied.empty()) return {};
  auto result = conn.Checkpoint(sqlite::CheckpointMode::Truncate);
  if (!result) return Errorf("checkpoint game host migrations: %w", result.error());
  if (result->busy) return Errorf("%w: migration checkpoint is busy", ErrJournalCorrupt);
  return {};
}

// Owner read and write only for the database and whatever side files a
// crash left, set before SQLite opens them: it gives the files it creates
// later (the write-ahead log and its index, which hold the same rows until
// checkpointed) the database's own mode. Each is opened beneath the held
// folder without following a link, never after SQLite holds its locks:
// closing any descriptor of a file drops this process's locks on it.
Error restrictPermissions(const fs::Dir& folder, const std::string& leaf) {
  const fs::RelPath db = QB_TRY(fs::RelPath::Parse(leaf));
  auto created = folder.CreateFile(db, 0600);
  if (created) return created->Close();
  if (!Is(created.error(), fs::ErrExists)) return Errorf("create game host journal: %w", created.error());
  for (const std::string& name : {leaf, leaf + "-wal", leaf + "-shm"}) {
    auto file = folder.OpenFile(QB_TRY(fs::RelPath::Parse(name)));
    if (!file && Is(file.error(), fs::ErrNotFound) && name != leaf) continue;
    if (!file) return Errorf("restrict game host journal permissions: %w", file.error());
    if (::fchmod(file->fd(), 0600) != 0) {
      return Errorf("restrict game host journal permissions: %s: %s", name, std::strerror(errno));
    }
  }
  return {};
}

// SQLite reads a file of no bytes as an empty database and the migrations
// would build a new journal over it: a journal cut to nothing (a disk that
// lost its data, a copy that failed half-way) would become a new node
// identity without a word. It goes into "corrupt" beside it, with whatever
// side files SQLite left, so that the operator can see what was there, and
// the open goes on as for a missing journal. Only a write-ahead log with
// frames in it can still hold a journal whose main file was never written:
// that one is opened as it is. Called with the lock held, so no other open
// is using the files.
Result<std::optional<JournalSetAside>> setAsideEmptyJournal(const fs::Dir& folder, const std::string& path,
                                                            const std::string& leaf, Time now) {
  auto rel = [](const std::string& name) { return fs::RelPath::Parse(name); };
  auto main = folder.Lstat(QB_TRY(rel(leaf)));
  if (!main && Is(main.error(), fs::ErrNotFound)) return std::optional<JournalSetAside>();
  if (!main) return Fail(main.error());
  if (main->type != fs::FileType::Regular || main->size != 0) return std::optional<JournalSetAside>();
  auto log = folder.Lstat(QB_TRY(rel(leaf + "-wal")));
  if (log && log->size != 0) return std::optional<JournalSetAside>();
  if (!log && !Is(log.error(), fs::ErrNotFound)) return Fail(log.error());

  fs::Dir corrupt = QB_TRY(folder.MkdirAll(QB_TRY(rel("corrupt")), 0700));
  const std::string moved = leaf + "." + FormatFileStampUTC(now);
  QB_CHECK(folder.Rename(QB_TRY(rel(leaf)), corrupt, QB_TRY(rel(moved)), fs::RenameMode::NoReplace));
  for (const char* suffix : {"-wal", "-shm"}) {
    Error err = folder.Rename(QB_TRY(rel(leaf + suffix)), corrupt, QB_TRY(rel(moved + suffix)),
                              fs::RenameMode::NoReplace);
    if (err && !Is(err, fs::ErrNotFound)) return Fail(err);
  }
  QB_CHECK(corrupt.Sync());
  QB_CHECK(folder.Sync());
  const std::string folderPath = std::filesystem::path(path).parent_path().string();
  return std::optional<JournalSetAside>(
      JournalSetAside{.QuarantinePath = folderPath + "/corrupt/" + moved, .Reason = path + " is empty (0 bytes)"});
}

Result<bool> restoreRuntimeMemoryMode(sqlite::Connection& conn) {
  auto row = conn.QueryOne<std::int64_t, std::int64_t>(
      "SELECT enabled,sequence FROM runtime_memory_metadata WHERE singleton=1");
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) {
      return Fail(Errorf("%w: runtime memory metadata singleton is missing", ErrJournalCorrupt));
    }
    return Fail(Errorf("read runtime memory metadata: %w", row.error()));
  }
  auto [enabled, sequence] = *row;
  if ((enabled != 0 && enabled != 1) || sequence < 0) {
    return Fail(Errorf("%w: runtime memory metadata values are invalid", ErrJournalCorrupt));
  }
  return enabled == 1;
}

}  // namespace

struct Journal::LockHandle {
  platform::FileLock file;
};

Error NewSequenceGapError(std::uint64_t expected, std::uint64_t received) {
  return Error::Typed(
      Errorf("game host command sequence gap: expected %d, received %d", expected, received).Message(),
      SequenceGapError{expected, received});
}

Journal::Journal(std::string path, const qb::Clock* clock, WorkshopEventDecoders workshop_events, bool read_in_place)
    : path_(std::move(path)),
      clock_(clock),
      workshop_events_(std::move(workshop_events)),
      read_in_place_(read_in_place) {}

Journal::~Journal() { (void)Close(); }

Error Journal::Close() { return closeAll(!read_in_place_); }

Result<JournalChangeStamp> ChangeStampOf(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) -> Result<JournalChangeStamp> {
    const std::int64_t changes = QB_TRY(db.QueryOne<std::int64_t>("SELECT total_changes()"));
    const std::int64_t version = QB_TRY(db.QueryOne<std::int64_t>("PRAGMA data_version"));
    return JournalChangeStamp{changes, version};
  });
}

Error Journal::closeAll(bool checkpoint) {
  Error checkpointErr;
  Error closeErr;
  if (db_open_) {
    db_open_ = false;
    if (checkpoint) {
      checkpointErr = db_.With(Background(), [](sqlite::Connection& conn) -> Error {
        auto r = conn.Checkpoint(sqlite::CheckpointMode::Truncate);
        return r ? Error() : r.error();
      });
    }
    closeErr = db_.Close();
  }
  Error unlockErr;
  if (lock_) {
    unlockErr = lock_->file.Close();
    lock_.reset();
  }
  return Join(checkpointErr, closeErr, unlockErr);
}

Result<std::unique_ptr<Journal>> OpenJournal(const Context& ctx, const JournalLocation& location,
                                             const JournalOptions& options) {
  auto open = [&]() -> Result<std::unique_ptr<Journal>> {
    if (options.clock == nullptr) return Fail(Error::New("game host journal clock is required"));
    const std::string& path = location.Path;
    // The location must already be the verified, clean absolute path the
    // layout hands out, a file below the root.
    if (!fs::IsCleanAbsolute(path) || path == "/") {
      return Fail(Errorf("open game host journal: %w: verified location is required", ErrInvalidCommand));
    }
    if (Error err = ctx.Err(); err) return Fail(Errorf("open game host journal: %w", err));
    auto folder = holdJournalFolder(path);
    if (!folder) return Fail(Errorf("prepare game host journal directory: %w", folder.error()));
    const std::string leaf = std::filesystem::path(path).filename().string();

    auto lock = platform::LockFile(path + ".lock");
    if (!lock) {
      // One line: the refusal is shown whole in a status line.
      if (Is(lock.error(), platform::ErrFileLocked)) return Fail(Errorf("%w: %w", ErrDeletionBusy, lock.error()));
      return Fail(lock.error());
    }

    const bool inPlace = options.read_in_place;
    std::unique_ptr<Journal> journal(new Journal(path, options.clock, options.workshop_events, inPlace));
    journal->lock_ = std::make_unique<Journal::LockHandle>(Journal::LockHandle{std::move(*lock)});
    // Every step from here on leaves nothing open when it fails.
    auto fail = [&](Error err) { return Fail(Join(err, journal->closeAll(false))); };

    if (!inPlace) {
      auto setAside = setAsideEmptyJournal(*folder, path, leaf, options.clock->Now());
      if (!setAside) return fail(Errorf("set aside empty game host journal: %w", setAside.error()));
      journal->set_aside_ = std::move(*setAside);
      if (Error err = restrictPermissions(*folder, leaf); err) return fail(err);
    }
    // A read without a row answers the journal's own not-found error.
    const sqlite::Options connOptions{.read_in_place = inPlace, .no_rows = ErrRecordNotFound};
    auto conn = sqlite::Connection::OpenFile(path, connOptions);
    if (!conn) return fail(Errorf("open game host journal: %w", conn.error()));

    if (Error err = inPlace ? Error{} : conn->Configure(sqlite::Options{}); err) {
      // A file that is not a database, or a damaged header, is found here
      // before the integrity check can run.
      Error worded = sqlite::IsCorruption(err)
                         ? Errorf("configure game host journal: %w: %w", ErrJournalCorrupt, err)
                         : Errorf("configure game host journal: %w", err);
      return fail(Join(worded, conn->Close()));
    }
    journal->db_ = sqlite::Database(std::move(*conn));
    journal->db_open_ = true;

    Error err = journal->db_.With(ctx, [&](sqlite::Connection& c) -> Error {
      QB_CHECK(integrityCheck(c));
      if (!inPlace) QB_CHECK(migrate(c, *options.clock));
      auto enabled = restoreRuntimeMemoryMode(c);
      if (!enabled) return enabled.error();
      journal->SetMemoryBudgetEnabledFlag(*enabled);
      return {};
    });
    if (err) return fail(err);
    return journal;
  };
  auto journal = open();
  // A journal refused as corrupt is named by its file, so that whoever
  // reads the refusal knows which file to restore or move.
  if (!journal && Is(journal.error(), ErrJournalCorrupt)) {
    return Fail(Errorf("game host journal %s: %w", location.Path, journal.error()));
  }
  return journal;
}

}  // namespace qb::gamehost

