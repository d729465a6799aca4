/*
 * Wraps a directory handle with the adapter's own errors: a root path is checked and opened into
 * the handle, and names are then parsed as relative paths and resolved against it. Reading reports
 * an unusable name or file as ErrManifestIntegrity and passes other failures on unchanged.
 */
#include "gamehost/adapter/cache_files.h"

#include "base/fs/lexical.h"
#include "gamehost/adapter/errors.h"

namespace qb::gamehost::adapter {

Error prepareCacheRoot(const std::string& root, std::string_view not_canonical, std::string_view unsafe) {
  // A std::string can hold bytes after a NUL that a C path call would drop, so "/a\0b" could
  // otherwise be checked as one path and created as "/a".
  if (root.find('\0') != std::string::npos || !fs::IsCleanAbsolute(root)) return Error::New(std::string(not_canonical));
  QB_CHECK(fs::MkdirAll(root, 0700));
  Result<fs::Dir> dir = openCacheRoot(root, Error::New(std::string(unsafe)));
  return dir ? Error{} : dir.error();
}

Result<fs::Dir> openCacheRoot(const std::string& root, const Error& unsafe) {
  // Opening refuses a link in place of the root; the type check refuses
  // anything else that is not a directory.
  Result<fs::Dir> dir = fs::Dir::Open(root);
  if (!dir) return Fail(unsafe);
  Result<fs::FileInfo> info = dir->Info();
  if (!info || info->type != fs::FileType::Directory) return Fail(unsafe);
  return dir;
}

Result<std::string> readRegularFile(const fs::Dir& root, std::string_view name, std::uint64_t max) {
  Result<fs::RelPath> rel = fs::RelPath::Parse(name);
  if (!rel) return Fail(Errorf("%w: cache file name %q is invalid", ErrManifestIntegrity, name));
  fs::FileInfo info = QB_TRY(root.Lstat(*rel));
  if (info.type != fs::FileType::Regular) {
    return Fail(Errorf("%w: cache file %q is not a regular file", ErrManifestIntegrity, name));
  }
  Result<std::string> bytes = root.ReadFile(*rel, max);
  // The entry can change between Lstat and ReadFile, so the read's own error is judged too. The
  // second %w keeps the cause visible to Is.
  if (!bytes && (Is(bytes.error(), fs::ErrTooLarge) || Is(bytes.error(), fs::ErrNotRegular) ||
                 Is(bytes.error(), fs::ErrIsLink))) {
    return Fail(Errorf("%w: cache file %q: %w", ErrManifestIntegrity, name, bytes.error()));
  }
  return bytes;
}

Error atomicWriteFile(const fs::Dir& root, std::string_view name, std::string_view payload) {
  fs::RelPath rel = QB_TRY(fs::RelPath::Parse(name));
  return root.WriteFile(rel, payload, {.mode = 0600});
}

}  // namespace qb::gamehost::adapter
