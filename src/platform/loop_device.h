// Disk images attached as loop devices, and mount roots: what the service
// needs to retire a disk image an older installation kept its work in. A
// directory something is mounted on is this system's junction or mount
// point, and is never entered or removed on a guess.
//
//   if (QB_TRY(IsMountRoot(dir))) return conflict();
//   QB_CHECK(DetachLoopImage(ctx, dir + "/image.img"));   // then the file can go
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::platform {

// Whether path (a link at the end not followed) is the root of a mount: a
// file system or a bind mount is attached there. fs::ErrNotFound when the
// path is gone.
Result<bool> IsMountRoot(const std::string& path);
// The same for name in the open directory dirfd, looked up there without
// following a link at the end (name "." is dirfd itself); label is the name
// for messages.
Result<bool> IsMountRootAt(int dirfd, const std::string& name, const std::string& label);

// Detaches every loop device backed by the file at image (matched by device
// and inode, not by name). Nothing to do, and no error, when no device is
// attached. A device that is mounted, held by another device or still open
// elsewhere is an error, and then no device is detached: the image stays in
// use and must not be deleted.
Error DetachLoopImage(const Context& ctx, const std::string& image);
// The same for the image named name in the open directory dirfd (a link at
// the end not followed): the image is identified from there, whatever the
// folders above dirfd are named meanwhile. label is the name for messages.
Error DetachLoopImageAt(const Context& ctx, int dirfd, const std::string& name, const std::string& label);

}  // namespace qb::platform
