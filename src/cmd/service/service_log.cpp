#include "cmd/service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

Result<ServiceLog> newServiceLogger(const std::string& programRoot) {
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
  // A link in the file's place is refused, not followed: the service never
  // writes its log into a file someone else named.
  // Read as well as written: its end is checked before the first record.
  int fd = ::openat(dir->fd(), "service.log", O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open service log file: %w", pathError("open", path, errno)));

  // The file is cut only here, once per start; while the service runs it
  // grows without bound.
  struct stat st {};
  fs::TornEnd torn;
  if (::fstat(fd, &st) == 0 && st.st_size > serviceLogCutBytes) {
    if (::ftruncate(fd, 0) != 0) {
      const int code = errno;
      ::close(fd);
      return Fail(Errorf("truncate service log file: %w", pathError("truncate", path, code)));
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      const int code = errno;
      ::close(fd);
      return Fail(Errorf("rewind service log file: %w", pathError("seek", path, code)));
    }
  } else if (st.st_size > 0) {
    Result<fs::TornEnd> mended = fs::CutTornEnd(fd, path);
    if (!mended) {
      ::close(fd);
      return Fail(Errorf("truncate service log file: %w", mended.error()));
    }
    torn = *mended;
  }

  if (Error err = platform::RouteCrashOutput(fd)) {
    ::close(fd);
    return Fail(Errorf("configure service crash output: %w", err));
  }

  auto level = std::make_shared<log::LevelVar>(log::Level::Info);
  auto handler = std::make_shared<log::JSONHandler>(
      std::vector<std::shared_ptr<log::Writer>>{log::FileWriter::Adopt(fd), serviceStderrWriter()},
      log::JSONHandlerOptions{.level = level});
  log::Logger logger(std::move(handler));
  if (torn.cut > 0) {
    logger.Warn("service log ended in a torn record; it was cut back to its last whole line",
                {{"code", "SERVICE_LOG_TORN_END_CUT"}, {"cut_bytes", torn.cut}, {"nul_bytes", torn.nulBytes}});
  }
  return ServiceLog{std::move(logger), std::move(level)};
}

}  // namespace qb::cmd::service
