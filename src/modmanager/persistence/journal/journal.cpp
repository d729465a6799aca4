#include "modmanager/persistence/journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

namespace stdfs = std::filesystem;

Error fsError(const std::string& op, const std::string& path, const std::error_code& ec) {
  return Errorf("%s %q: %s", op, path, ec.message());
}

// Absent is fine; anything there must be a plain file, since SQLite would
// otherwise follow a link or fail on a directory later and less clearly.
Error checkRegularOrAbsent(const std::string& path) {
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fsError("examine", path, ec);
  }
  if (st.type() == stdfs::file_type::not_found) return {};
  if (st.type() != stdfs::file_type::regular) return domain::ErrInvalidValue;
  return {};
}

Error createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Errorf("create %q: %s", path, std::strerror(errno));
  }
  if (::close(fd) != 0) return Errorf("close %q: %s", path, std::strerror(errno));
  return {};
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

Result<Journal> Journal::Open(const Context& ctx, const std::string& dir) {
  // Clean form: no ".", "..", doubled or trailing separator.
  if (dir.empty() || dir.front() != '/' || (dir.size() > 1 && dir.back() == '/') ||
      stdfs::path(dir).lexically_normal().string() != dir) {
    return Fail(domain::ErrInvalidValue);
  }
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(dir, ec);
  if (ec) return Fail(fsError("examine", dir, ec));
  if (st.type() == stdfs::file_type::not_found) {
    return Fail(fsError("examine", dir, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (st.type() != stdfs::file_type::directory) return Fail(domain::ErrInvalidValue);

  const std::string path = (stdfs::path(dir) / kFileName).string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    QB_CHECK(checkRegularOrAbsent(path + suffix));
  }
  QB_CHECK(createExclusive(path));

  sqlite::Options options;
  options.create = false;
  sqlite::Connection conn = QB_TRY(sqlite::Connection::OpenFile(path, options));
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
