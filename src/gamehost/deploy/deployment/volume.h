// The file-system primitives of the install swap: object identities of
// paths (a rename within a volume keeps them, a copy does not), the rule
// that staging, the old-install stage and the install lie on one volume,
// the directory move (a rename that never copies, never replaces and is on
// disk when it returns, retried while the object is briefly held), the
// in-use test and the flush after a removal.
//
// An identity is "volume:%08x:index:%08x%08x"; on this platform the volume
// is the file system's device number and the index its inode number.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/time.h"

namespace qb::gamehost::deployment {

// The object identity of what path names, reached without following a link
// (one on the way is refused, one at the end has its own identity). A
// missing path fails wrapping fs::ErrNotFound.
Result<std::string> pathObjectIdentity(const std::string& path);

// The object identity of an entry as a held directory reports it (fs::Dir's
// Lstat or Info: a link has its own identity, never its target's).
std::string objectIdentity(const fs::FileInfo& info);

// "volume:%08x" of the file system holding path.
Result<std::string> platformVolumeIdentity(const std::string& path);
inline Result<std::string> volumeIdentity(const std::string& path) { return platformVolumeIdentity(path); }

// The volume identity of path, or of its nearest existing ancestor when it
// does not exist yet.
Result<std::string> resolveVolumeIdentity(const std::string& path);

// ErrGameDeploymentCrossVolume unless both paths resolve to one volume.
Error verifySameVolume(const std::string& left, const std::string& right);

// The path below a held root (a folder the root's name lies lexically
// above), for the calls made beneath the root's handle; the root itself and a
// path outside it are refused (fs::ErrUnsafePath).
Result<fs::RelPath> belowHeldRoot(const fs::Dir& root, const std::string& path);

// What a move needs of the platform, replaceable in tests.
struct directoryMoveHooks {
  // One rename attempt: same volume only, never over an existing target,
  // durable when it returns.
  std::function<Error(const std::string& source, const std::string& target)> rename;
  // Waits d or until ctx ends (returns ctx's error then).
  std::function<Error(const Context& ctx, Duration d)> sleep;
};
// The platform's moves, pausing between attempts on clock (which must
// outlive the hooks).
directoryMoveHooks platformDirectoryMoveHooks(const Clock& clock);

// What a move answers: moved tells whether the rename happened.
struct directoryMove {
  bool moved = false;
  Error err;
};

// Moves `from` in from_dir to `to` in to_dir (single names): renameat2 with
// RENAME_NOREPLACE, both folders flushed; retries (50 ms ... 1 s, six times)
// while the object is held or access is refused, as long as the source
// still has expected_identity and the target is still absent. The names are looked up in the held folders only, so a folder on
// the way swapped for a link cannot redirect it; source and target are the
// paths for the hooks and messages.
directoryMove moveDeploymentDirectoryAt(const Context& ctx, const fs::Dir& from_dir, std::string_view from,
                                        const fs::Dir& to_dir, std::string_view to, const std::string& source,
                                        const std::string& target, std::string_view expected_identity,
                                        const directoryMoveHooks& hooks);

// Whether err says a file is held by another process.
bool isDeploymentFileInUse(const Error& err);

// Whether err says the operating system denied access, carried by these
// primitives or by a path error of the file module.
bool isDeploymentPermissionDenied(const Error& err);

// The platform's error number carried by a failure of these primitives.
struct platformFileError {
  int code = 0;
};

}  // namespace qb::gamehost::deployment
