#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/reader_grant.h"
#include "platform/sid.h"
#include "platform/sys_error.h"
#include "platform/tool_access.h"

namespace qb::platform {
namespace {

// The kernel's POSIX ACL extended attribute: a version word, then entries of
// tag, permission and id, sorted by tag and id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint16_t kRead = 4, kWrite = 2;
constexpr std::uint32_t kUndefinedID = 0xFFFFFFFFu;

void putLE(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void appendEntry(std::vector<unsigned char>& out, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  putLE(out, tag, 2);
  putLE(out, perm, 2);
  putLE(out, id, 4);
}

}  // namespace

Error GrantReadOnlyTo(const std::string& path, std::string_view readerSID) {
  std::optional<unsigned> reader = UIDForSID(readerSID);
  if (!reader && readerSID != kLocalSystemSID) return Errorf("%s: %w", std::string(readerSID), ErrUnknownReader);

  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("restrict", path, errno);
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = SysError("restrict", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Errorf("restrict %s: not a regular file", path);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (!err && ::chmod(proc.c_str(), 0600) != 0) err = SysError("restrict: set mode of", path, errno);
  if (!err) {
    const bool ownEntry = reader && *reader != 0 && *reader != st.st_uid;
    if (!ownEntry) {
      // Owner-only is all that is needed; drop whatever grant was there.
      if (::removexattr(proc.c_str(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
        err = SysError("restrict: remove ACL of", path, errno);
      }
    } else {
      std::vector<unsigned char> acl;
      putLE(acl, kAclVersion, 4);
      appendEntry(acl, kUserObj, kRead | kWrite, kUndefinedID);
      appendEntry(acl, kUser, kRead, *reader);
      appendEntry(acl, kGroupObj, 0, kUndefinedID);
      appendEntry(acl, kMask, kRead, kUndefinedID);
      appendEntry(acl, kOther, 0, kUndefinedID);
      if (::setxattr(proc.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        err = SysError("restrict: set ACL of", path, errno);
      }
    }
  }
  ::close(fd);
  // The file sits in the service's private folders: without passage through
  // them the reader's entry would never let it open the file.
  // The kernel checks the folders the path resolves to: the passage goes on
  // those, whether the data root was named relatively or through a link.
  if (!err && reader && *reader != 0 && *reader != st.st_uid) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
    if (ec) return SysError("restrict: resolve folder of", path, ec.value());
    err = GrantPassageTo((parent / std::filesystem::path(path).filename()).string(), *reader);
  }
  return err;
}

}  // namespace qb::platform
