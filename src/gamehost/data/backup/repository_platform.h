// The backup repository platform over this machine's file system: who owns a
// repository folder and who else may reach into it (its POSIX access and
// default ACLs, read from the kernel's extended attributes), the identity
// that recognises it again under another name (device and inode), whether a
// symbolic link lies on its path or anywhere below it, the space of its
// volume, and the publication of an archive into it, all through a handle
// held on the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::backup {

// The held folder's identity without Root and LinkFree: owner SID, volume
// ("%08x" of the device), directory ("%08x%08x" of the inode's high and low
// halves), the ACL digest and whether the ACLs admit only the owner, root
// and the root group, all read from the handle.
Result<RepositoryIdentity> localRepositoryFileIdentity(const fs::Dir& root);

// Whether the held directory is the authorised repository's root: its
// volume and directory identity, read from the handle, are the ones the
// authorisation recorded; else ErrRepositoryAuthorization. A folder put in
// the root's place (by the user who owns the folder above it) is refused
// before anything in it is read.
Error CheckAuthorizedRepository(const fs::Dir& root, const RepositoryAuthorization& authorization);

// The kernel's binary ACL (a 4-byte version, then 8-byte entries of tag,
// permission and id): whether it admits only allowed_owner (when given),
// root and the root group, and its bytes as read.
struct InspectedACL {
  bool Restricted = false;
  std::vector<std::uint8_t> Raw;
};
Result<InspectedACL> inspectRepositoryACL(const std::vector<std::uint8_t>& acl, std::uint32_t owner_uid,
                                          std::uint32_t owner_gid);

// SHA-256 over the domain tag and the parts, 64 lower-case hex digits.
std::string repositoryACLIdentity(const std::vector<std::string>& parts);

// Whether nothing below the held root is a symbolic link (the path to it
// was opened without following one); the scan visits at most 200,000
// entries.
Result<bool> repositoryLinkFree(const fs::Dir& root, const Context& ctx);

class LinuxRepositoryPlatform final : public RepositoryPlatform {
 public:
  // A null native adapter makes every operation refuse.
  LinuxRepositoryPlatform(runtime::NativeAdapter* native, const Clock& clock) : native_(native), clock_(clock) {}

  Result<DiskMeasurement> MeasureRepository(const Context& ctx, const fs::Dir& root) override;
  // A link anywhere on the root's path, or a root that is not a directory,
  // is refused (ErrRepositoryAuthorization); a missing root is the file
  // system's not-found error.
  Result<RepositoryIdentity> VerifyRepository(const Context& ctx,
                                                      const RepositoryAuthorization& authorization) override;
  Result<HeldRepository> OpenRepository(const Context& ctx,
                                                const RepositoryAuthorization& authorization) override;
  Error PublishArchive(const Context& ctx, const ArchivePublication& publication) override;

 private:
  runtime::NativeAdapter* native_;
  const Clock& clock_;
};

}  // namespace qb::gamehost::backup
