#include "cmd/service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/crash_output.h"

namespace qb::cmd::service {
namespace {

Error pathError(const char* op, const std::string& path, int code) {
  return Errorf("%s %s: %s", op, path, std::strerror(code));
}

// mkdir -p with the given mode for every folder it creates; folders that
// exist are left as they are.
Error mkdirAll(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int code = errno;
    struct stat st {};
    if (code == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return pathError("mkdir", prefix, code == EEXIST ? ENOTDIR : code);
  }
  return {};
}

}  // namespace

Result<ServiceLog> newServiceLogger(const std::string& programRoot) {
  const std::string dir = programRoot + "/logs";
  if (Error err = mkdirAll(dir, 0700)) return Fail(Errorf("create service log directory: %w", err));

  const std::string path = dir + "/service.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
