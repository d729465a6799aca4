// The file operations of the adapter package's caches (manifests, evidence,
// distribution source descriptors): a cache root that must be an absolute,
// clean path naming a real directory (never a link), files read only when
// they are regular files, and files written whole through a flushed rename
// so that a crash leaves the old content or the new, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::adapter {

// Whether path is absolute and in clean form: no "." or ".." element, no
// doubled separator and no separator at the end (unless it is "/").
bool cleanAbsolutePath(std::string_view path);

// Creates the root and its missing parents (0700) and checks it; the
// caller's plain error when the path is not clean and absolute, or not a
// directory of its own (a link is refused), a creation failure unchanged.
Error prepareCacheRoot(const std::string& root, std::string_view not_canonical, std::string_view unsafe);

// Opens the root for one operation, refusing a root that was replaced by a
// link or by anything that is not a directory: the unsafe error then.
Result<fs::Dir> openCacheRoot(const std::string& root, const Error& unsafe);

// The whole file name under the root, looked at without following links. A
// missing file is fs::ErrNotFound as the file system gave it, so callers can
// tell "not stored" from everything else; anything but a regular file (a
// directory, a link, a device) and a file longer than max are
// ErrManifestIntegrity.
Result<std::string> readRegularFile(const fs::Dir& root, std::string_view name, std::uint64_t max);

// Writes payload as the file name under the root in one step (0600): a
// staging file in the same directory, written and flushed, renamed onto
// the name, and the directory flushed. An interrupted write leaves at most
// a staging file, never read, and the old file intact.
Error atomicWriteFile(const fs::Dir& root, std::string_view name, std::string_view payload);

}  // namespace qb::gamehost::adapter
