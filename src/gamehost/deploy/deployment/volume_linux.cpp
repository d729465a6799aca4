#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/deploy/deployment/volume_platform.h"
#include "platform/directory_chain.h"

namespace qb::gamehost::deployment::detail {

namespace {

Error platformError(std::string_view op, const std::string& path, int code) {
  return Error::Typed(std::string(op) + " " + path + ": " + ::strerror(code), platformFileError{code});
}

}  // namespace

Result<objectInformation> byHandleInformation(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Errorf("%w: path holds a zero character", fs::ErrUnsafePath));
  if (!fs::IsCleanAbsolute(path)) return Fail(Errorf("%w: %q is not a clean absolute path", fs::ErrUnsafePath, path));
  // The folders on the way are held from / without a link (a user may own
  // one above a custom root, the game's account those below it), and the
  // object itself is read beneath the last of them, a link there reporting
  // its own identity: a link swapped in can make the answer a refusal,
  // never another tree's identity.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = path.substr(slash + 1);
  Result<platform::DirectoryChain> chain = platform::OpenDirectoryChain(parent, platform::ChainAccess::Path);
  if (!chain) {
    if (Is(chain.error(), fs::ErrNotFound)) return Fail(Errorf("%w: %v", fs::ErrNotFound, chain.error()));
    return Fail(Errorf("%w: %s: %v", fs::ErrUnsafePath, parent, chain.error()));
  }
  struct stat st {};
  const int rc = leaf.empty() ? ::fstat(chain->Descriptor(), &st)
                              : ::fstatat(chain->Descriptor(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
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
