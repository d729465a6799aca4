/*
 * Restricts an open regular file to its owner and at most one reader by setting its mode and
 * writing the ACL attribute byte by byte. GrantReadOnlyTo resolves the reader, resets the mode,
 * then either removes the list or builds and stores a new one. Its answer tells the caller whether
 * a uid was given an entry.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/reader_grant.h"
#include "platform/sid.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

// The kernel's POSIX ACL extended attribute: a version word, then entries of
// tag, permission and id, sorted by tag and id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint16_t kRead = 4, kWrite = 2;
constexpr std::uint32_t kUndefinedID = 0xFFFFFFFFu;

// Lowest byte first whatever the host's order: 65534 in four bytes becomes fe ff 00 00.
void putLE(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void appendEntry(std::vector<unsigned char>& out, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  putLE(out, tag, 2);
  putLE(out, perm, 2);
  putLE(out, id, 4);
}

}  // namespace

Result<std::optional<std::uint32_t>> GrantReadOnlyTo(int fd, const std::string& display,
                                                     std::string_view readerSID) {
  std::optional<unsigned> reader = UIDForSID(readerSID);
  if (!reader && readerSID != kLocalSystemSID) return Fail(Errorf("%s: %w", std::string(readerSID), ErrUnknownReader));

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("restrict", display, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("restrict %s: not a regular file", display));
  // On a file that already has an ACL the group bits of the mode are its mask, so 0600 also cuts
  // off earlier named entries before the list is replaced.
  if (::fchmod(fd, 0600) != 0) return Fail(SysError("restrict: set mode of", display, errno));
  const bool ownEntry = reader && *reader != 0 && *reader != st.st_uid;
  if (!ownEntry) {
    // Owner-only is all that is needed; drop whatever grant was there.
    if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
      return Fail(SysError("restrict: remove ACL of", display, errno));
    }
    return std::optional<std::uint32_t>();
  }
  // Entries go in ascending tag order. The mask must hold the read bit because it limits the named
  // reader. The whole value takes 4 + 5 * 8 = 44 bytes.
  std::vector<unsigned char> acl;
  putLE(acl, kAclVersion, 4);
  appendEntry(acl, kUserObj, kRead | kWrite, kUndefinedID);
  appendEntry(acl, kUser, kRead, *reader);
  appendEntry(acl, kGroupObj, 0, kUndefinedID);
  appendEntry(acl, kMask, kRead, kUndefinedID);
  appendEntry(acl, kOther, 0, kUndefinedID);
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return Fail(SysError("restrict: set ACL of", display, errno));
  }
  return std::optional<std::uint32_t>(*reader);
}

}  // namespace qb::platform
