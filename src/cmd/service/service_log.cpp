#include "cmd/service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs/fs.h"
#include "platform/crash_output.h"

namespace qb::cmd::service {
namespace {

Error pathError(const char* op, const std::string& path, int code) {
  return Errorf("%s %s: %s", op, path, std::strerror(code));
}

}  // namespace

Result<ServiceLog> newServiceLogger(const std::string& programRoot) {
  const std::string dir = programRoot + "/logs";
  if (Error err = fs::MkdirAll(dir, 0700)) return Fail(Errorf("create service log directory: %w", err));

  const std::string path = dir + "/service.log";
  // A link in the file's place is refused, not followed: the service never
  // writes its log into a file someone else named.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open service log file: %w", pathError("open", path, errno)));

  // The file is cut only here, once per start; while the service runs it
  // grows without bound.
  struct stat st {};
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
  }

  if (Error err = platform::RouteCrashOutput(fd)) {
    ::close(fd);
    return Fail(Errorf("configure service crash output: %w", err));
  }

  auto level = std::make_shared<log::LevelVar>(log::Level::Info);
  auto handler = std::make_shared<log::JSONHandler>(
      std::vector<std::shared_ptr<log::Writer>>{log::FileWriter::Adopt(fd), log::StderrWriter()},
      log::JSONHandlerOptions{.level = level});
  return ServiceLog{log::Logger(std::move(handler)), std::move(level)};
}

}  // namespace qb::cmd::service
