#include "cmd/service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/fs/fs.h"
#include "platform/crash_output.h"
#include "platform/protected_folder.h"
#include "platform/settings.h"

namespace qb::cmd::service {
namespace {

Error pathError(const char* op, const std::string& path, int code) {
  return Errorf("%s %s: %s", op, path, std::strerror(code));
}

}  // namespace

std::shared_ptr<log::Writer> serviceStderrWriter() {
  // Under systemd standard error goes to the journal: each record carries
  // its level there as the journal's priority.
  if (platform::StandardErrorIsJournal()) return std::make_shared<log::JournalPriorityWriter>(log::StderrWriter());
  return log::StderrWriter();
}

namespace {

constexpr const char* kLogName = "service.log";

// service.<n>.log: the generation n rotations ago.
std::string generationName(int n) { return "service." + std::to_string(n) + ".log"; }

// Writes all of data to fd, as an append.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ServiceLogFile>> ServiceLogFile::Open(fs::Dir logs, std::string path, int64_t limit,
                                                             std::shared_ptr<log::Writer> notes) {
  std::shared_ptr<ServiceLogFile> file(new ServiceLogFile(std::move(logs), std::move(path), limit, std::move(notes)));
  sync::MutexLock lock(file->mu_);
  QB_CHECK(file->openLocked());
  if (file->size_ > file->limit_) file->rotateLocked();
  return file;
}

ServiceLogFile::~ServiceLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error ServiceLogFile::openLocked() {
  // A link in the file's place is refused, not followed: the service never
  // writes its log into a file someone else named.
  const int fd = ::openat(logs_.fd(), kLogName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open service log file: %w", pathError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return Errorf("open service log file: %w", pathError("inspect", path_, code));
  }
  // Owner-only whoever made the file (logrotate's "create" with its mode).
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return Errorf("protect service log file: %w", pathError("chmod", path_, code));
  }
  if (Error err = platform::RouteCrashOutput(fd)) {
    ::close(fd);
    return Errorf("configure service crash output: %w", err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  return {};
}

void ServiceLogFile::followNameLocked() {
  struct stat st {};
  if (::fstatat(logs_.fd(), kLogName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return;
  const int64_t held = size_;
  // Another file of the name (logrotate's create), or none: the records go
  // there from now on. When it cannot be opened (a link in its place), the
  // held file takes them, and the next record tries again.
  if (openLocked()) return;
  noteLocked(log::Level::Warn,
             "service log was moved away or removed while the service ran; a new one was started under its name",
             {{"code", "SERVICE_LOG_REOPENED"}, {"previous_bytes", held}});
}

void ServiceLogFile::rotateLocked() {
  const int64_t held = size_;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  // The oldest generation is the one a rotation drops: said in the note,
  // never gone unsaid.
  std::optional<int64_t> dropped;
  const std::string oldest = generationName(serviceLogGenerations);
  if (struct stat st {}; ::fstatat(logs_.fd(), oldest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) dropped = st.st_size;
  for (int n = serviceLogGenerations - 1; n >= 1; --n) {
    const std::string from = generationName(n);
    if (::renameat(logs_.fd(), from.c_str(), logs_.fd(), generationName(n + 1).c_str()) != 0 && errno != ENOENT) {
      // Nothing is overwritten that was not moved on: the current log stays
      // where it is and grows until the next record tries again.
      return;
    }
  }
  if (::renameat(logs_.fd(), kLogName, logs_.fd(), generationName(1).c_str()) != 0) return;
  // Should the new file fail to open, the held one (now service.1.log) takes
  // the records until it does.
  if (openLocked()) return;
  std::vector<log::Attr> attrs{{"code", "SERVICE_LOG_ROTATED"},
                               {"previous_path", (folder / generationName(1)).string()},
                               {"previous_bytes", held},
                               {"limit_bytes", limit_},
                               {"generations", static_cast<int64_t>(serviceLogGenerations)}};
  if (dropped) {
    attrs.push_back({"dropped_path", (folder / oldest).string()});
    attrs.push_back({"dropped_bytes", *dropped});
  }
  noteLocked(log::Level::Info,
             "service log passed its limit; it was kept whole as service.1.log, the earlier ones moved on to "
             "service.2.log and service.3.log, and a new one started",
             std::move(attrs));
}

void ServiceLogFile::noteLocked(log::Level level, std::string_view msg, std::vector<log::Attr> attrs) {
  // The record is made by a handler of its own: this one is called under the
  // service log's lock.
  auto buffer = std::make_shared<log::BufferWriter>();
  log::Logger note(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{buffer}));
  note.LogAttrs(level, msg, attrs);
  const std::string record = buffer->Contents();
  if (!writeAll(fd_, record, path_)) size_ += static_cast<int64_t>(record.size());
  if (notes_) (void)notes_->WriteRecord(level, record);
}

Error ServiceLogFile::Write(std::string_view data) {
  sync::MutexLock lock(mu_);
  followNameLocked();
  Error err = writeAll(fd_, data, path_);
  // The size is the file's, not a count of what went in: another may have
  // cut it (logrotate's copytruncate) or written to it since.
  if (struct stat st {}; ::fstat(fd_, &st) == 0) {
    size_ = st.st_size;
  } else {
    size_ += static_cast<int64_t>(data.size());
  }
  if (size_ > limit_) rotateLocked();
  return err;
}

void ServiceLogFile::Reopen() {
  sync::MutexLock lock(mu_);
  followNameLocked();
}

Result<ServiceLog> newServiceLogger(const std::string& programRoot, int64_t limit) {
  // The data root is checked, by the handle everything below is reached
  // through, before anything is written in it: a link in its place (to
  // another user's folder, say) is refused rather than followed.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(programRoot, ec))) {
    if (Error err = platform::MakeFolders(programRoot, platform::kProtectedFolderMode)) {
      return Fail(Errorf("create service log directory: %w", err));
    }
  }
  Result<fs::Dir> root = fs::Dir::Open(programRoot);
  if (!root) return Fail(Errorf("open data root: %w", root.error()));
  if (Error err = platform::CheckOwnFolder(*root, "data root")) return Fail(err);

  const fs::RelPath logs = fs::RelPath::MustParse("logs");
  if (Error err = root->Mkdir(logs, platform::kProtectedFolderMode); err && !Is(err, fs::ErrExists)) {
    return Fail(Errorf("create service log directory: %w", err));
  }
  Result<fs::Dir> dir = root->OpenDir(logs);
  if (!dir) return Fail(Errorf("create service log directory: %w", dir.error()));
  if (Error err = platform::CheckOwnFolder(*dir, "service log directory"); err) return Fail(err);
  if (Error err = platform::ProtectOpenFolder(dir->fd(), dir->name())) {
    return Fail(Errorf("protect service log directory: %w", err));
  }

  const std::string path = programRoot + "/logs/service.log";
  // Its end is checked before the first record: read and written here, by a
  // descriptor of its own.
  fs::TornEnd torn;
  {
    int fd = ::openat(dir->fd(), kLogName, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("open service log file: %w", pathError("open", path, errno)));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      Result<fs::TornEnd> mended = fs::CutTornEnd(fd, path);
      if (!mended) {
        ::close(fd);
        return Fail(Errorf("truncate service log file: %w", mended.error()));
      }
      torn = *mended;
    }
    ::close(fd);
  }

  std::shared_ptr<log::Writer> stderrWriter = serviceStderrWriter();
  std::shared_ptr<ServiceLogFile> file = QB_TRY(ServiceLogFile::Open(std::move(*dir), path, limit, stderrWriter));

  auto level = std::make_shared<log::LevelVar>(log::Level::Info);
  auto handler = std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{file, stderrWriter},
                                                    log::JSONHandlerOptions{.level = level});
  log::Logger logger(std::move(handler));
  if (torn.cut > 0) {
    logger.Warn("service log ended in a torn record; it was cut back to its last whole line",
                {{"code", "SERVICE_LOG_TORN_END_CUT"}, {"cut_bytes", torn.cut}, {"nul_bytes", torn.nulBytes}});
  }
  return ServiceLog{std::move(logger), std::move(level), std::move(file)};
}

}  // namespace qb::cmd::service
