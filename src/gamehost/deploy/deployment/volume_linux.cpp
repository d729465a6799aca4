#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/deploy/deployment/volume_platform.h"

namespace qb::gamehost::deployment::detail {

namespace {

Error platformError(std::string_view op, const std::string& path, int code) {
  return Error::Typed(std::string(op) + " " + path + ": " + ::strerror(code), platformFileError{code});
}

}  // namespace

Result<objectInformation> byHandleInformation(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Errorf("%w: path holds a zero character", fs::ErrUnsafePath));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    Error failure = platformError("stat", path, code);
    if (code == ENOENT || code == ENOTDIR) return Fail(Errorf("%w: %v", fs::ErrNotFound, failure));
    return Fail(failure);
  }
  return objectInformation{.volume = static_cast<std::uint64_t>(st.st_dev), .index = static_cast<std::uint64_t>(st.st_ino)};
}

renameOutcome renameWriteThroughAt(const fs::Dir& from_dir, std::string_view from, const fs::Dir& to_dir,
                                   std::string_view to, const std::string& source, const std::string& target) {
  const std::string from_name(from);
  const std::string to_name(to);
  if (from_name.empty() || to_name.empty() || from_name.find('/') != std::string::npos ||
      to_name.find('/') != std::string::npos) {
    return {.renamed = false, .err = platformError("rename " + source + " to", target, EINVAL)};
  }
  if (::renameat2(from_dir.fd(), from_name.c_str(), to_dir.fd(), to_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return {.renamed = false, .err = platformError("rename " + source + " to", target, code)};
  }
  Error flushed = Join(to_dir.Sync(), from_dir.Sync());
  return {.renamed = true, .err = flushed};
}

// A file held open elsewhere: busy mounts, running executables. (An open
// handle does not stop a rename here; these are the cases that do.)
bool platformErrorInUse(int code) { return code == EBUSY || code == ETXTBSY; }

bool platformErrorDenied(int code) { return code == EACCES || code == EPERM; }

bool platformErrorRetryable(int code) { return code == EACCES || platformErrorInUse(code); }

}  // namespace qb::gamehost::deployment::detail
