// The directory platforms of a local game host: one over the fixed game host
// root the service owns (created 0700 when missing), one over the current
// managed storage root as the storage-root state records it. Paths are
// judged through directory handles that never follow a link, so a link
// anywhere below the root, wherever it points, makes the path unsafe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost {

// The directory identity text that recognises a storage root again after it
// was named by another path: "%08x-%08x%08x" of its device (standing for the
// volume serial number, printed whole, all 64 bits, so two volumes never
// share a text) and the high and low 32 bits of its inode (the file index).
// This alone is the identity of an entry seen without a handle.
std::string DirectoryIdentityText(const fs::FileInfo& info);
// The identity of an open directory: the text above, then "-" and the
// directory's incarnation (fs::Dir::Incarnation) where its file system has
// one, so that a directory deleted and made again, which may get the same
// inode number, gets another identity.
Result<std::string> DirectoryIdentityOf(const fs::Dir& dir);
// The identity of the directory at path, opened without following a link;
// the file system's error, unchanged, for a link, a missing path or a
// non-directory.
Result<std::string> DirectoryIdentity(const std::string& path);
// Whether an identity recorded earlier names the directory whose identity is
// current. An identity recorded before incarnations were part of it (device
// and inode only) still names the directory with that device and inode.
bool SameDirectoryIdentity(std::string_view recorded, std::string_view current);

// The directory at path as it was recorded with identity: "/" and every
// component below it opened by handle without following a link, each from
// the one before, and the directory's identity read from its own handle.
// What is done through the returned handle is done to that directory,
// whatever the path names afterwards. fs::ErrNotFound (wrapped) when the
// path no longer exists; ErrUnsafeStorageRoot for a link anywhere on the
// path, a non-directory or another directory than the recorded one.
Result<fs::Dir> OpenRecordedDirectory(const std::string& path, const std::string& identity);
// The same, tried again a few times over about half a second while the
// answer is ErrUnsafeStorageRoot: a root below a folder its user can write
// may be behind a link for a moment (the user swapping folders), and the
// start of the service or a clean-up must not give the root up for that.
// A folder that stays unsafe is still refused.
Result<fs::Dir> OpenRecordedDirectorySettled(const std::string& path, const std::string& identity);
// The same with the wait before each further attempt given (called with the
// number of the attempt that failed): a test ends the swap there instead of
// racing a thread of its own against the attempts.
Result<fs::Dir> OpenRecordedDirectorySettled(const std::string& path, const std::string& identity,
                                             const std::function<void(int failedAttempt)>& waitBeforeRetry);

// The directory at path, absolute and clean, reached from "/" one component
// at a time without following a link, opened for reading; with create, the
// missing components are made (mode 0700) below the handle of the one
// before, never by path. fs::ErrNotFound (wrapped) for a missing path
// without create; ErrUnsafeStorageRoot for a link or a non-directory on the
// way.
Result<fs::Dir> OpenPlainDirectory(const std::string& path, bool create = false);

// The platform over root, which must be absolute and clean and, after being
// created when missing, resolve to itself as a real folder. Any failure is
// ErrUnsafeStorageRoot. It accepts only the candidate "local-default" at
// revision 1.
Result<std::shared_ptr<DirectoryPlatform>> newLocalDirectoryPlatform(const std::string& root);

// The platform over a managed storage root recorded at root with
// expected_identity. Nothing is checked here: every call checks again that
// root is a real directory reached by its own path with that identity. It
// accepts the candidate "local-default" at any revision but 0.
std::shared_ptr<DirectoryPlatform> newManagedDirectoryPlatform(std::string root, std::string expected_identity);

// The platform over a root the caller already holds open, reached from a
// trusted anchor and proved on that handle (a folder in a parent another
// account owns, who can rename what is in it at any moment): root names it
// in paths and messages only. Containment is judged below the held handle
// and OpenRoot hands out copies of it, so nothing done through the layout
// looks the root up again by its path. The identity is read from the
// handle; ErrUnsafeStorageRoot for a path that is not absolute and clean or
// a handle that is not a directory. It accepts the candidate
// "local-default" at any revision but 0.
Result<std::shared_ptr<DirectoryPlatform>> newHeldDirectoryPlatform(std::string root, fs::Dir held);

}  // namespace qb::gamehost
