#include "modmanager/persistence/journal/journal.h"

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Absent is fine; anything there must be a plain file, since SQLite would
// otherwise fail on a directory later and less clearly (and refuses a link).
Error checkRegularOrAbsent(const fs::Dir& dir, const std::string& name) {
  auto info = dir.Lstat(fs::RelPath::MustParse(name));
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return {};
    return Wrap(info.error(), "examine mod journal: %w");
  }
  if (info->type != fs::FileType::Regular) return domain::ErrInvalidValue;
  return {};
}

// Made here rather than by SQLite, so that it is born owner-only.
Error createExclusive(const fs::Dir& dir, const std::string& name) {
  auto made = dir.CreateFile(fs::RelPath::MustParse(name), 0600);
  if (!made) {
    if (Is(made.error(), fs::ErrExists)) return {};
    return Wrap(made.error(), "create mod journal: %w");
  }
  return made->Close();
}

Error applyConnectionSettings(sqlite::Connection& conn) {
  // In this order on every connection; WAL is entered only once the schema
  // is in place.
  for (const char* pragma : {"PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL",
                             "PRAGMA trusted_schema=OFF"}) {
    auto st = conn.Query(pragma);
    if (!st) return st.error();
    while (true) {
      auto more = st->Step();
      if (!more) return more.error();
      if (!*more) break;
    }
  }
  return {};
}

}  // namespace

Error requireOne(sqlite::Connection& conn, const Error& exec_err) {
  if (exec_err) return exec_err;
  if (conn.Changes() != 1) return ErrConflict.AsError();
  return {};
}

Result<Journal> Journal::Open(const Context& ctx, const fs::Dir& dir) {
  if (!dir.valid()) return Fail(domain::ErrInvalidValue);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    QB_CHECK(checkRegularOrAbsent(dir, std::string(kFileName) + suffix));
  }
  QB_CHECK(createExclusive(dir, kFileName));

  sqlite::Options options;
  options.create = false;
  // A read without a row answers the journal's own not-found error.
  options.no_rows = ErrNotFound;
  sqlite::Connection conn = QB_TRY(sqlite::Connection::OpenBeneath(dir, kFileName, options));
  if (Error err = applyConnectionSettings(conn); err) {
    return Fail(Join(err, conn.Close()));
  }
  sqlite::Database db(std::move(conn));

  Error migrated = db.Transact(ctx, [](sqlite::Tx& tx) -> Error { return migrate(tx); });
  if (migrated) {
    return Fail(Join(Errorf("初始化模组 journal: %w", migrated), db.Close()));
  }
  auto mode = db.With(ctx, [](sqlite::Connection& c) -> Result<std::string> {
    return c.QueryOne<std::string>("PRAGMA journal_mode=WAL");
  });
  if (!mode) return Fail(Join(mode.error(), db.Close()));
  if (*mode != "wal") return Fail(Join(Error::New("模组 journal 未进入 WAL 模式"), db.Close()));
  return Journal(std::move(db));
}

Error Journal::Close() { return db_.Close(); }

}  // namespace qb::modmanager::journal
