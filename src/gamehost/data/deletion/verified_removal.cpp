#include "gamehost/data/deletion/verified_removal.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/crypto/file_digest.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/tree_access.h"

namespace qb::gamehost::deletion {
namespace {

namespace fsys = std::filesystem;

Error unsafe(std::string_view what, const std::string& path) {
  return Errorf("%w: %s %s", ErrUnsafeStorageRoot, what, path);
}

Result<fs::RelPath> leafOf(const std::string& path) {
  return fs::RelPath::Parse(fsys::path(path).filename().string());
}

bool safePath(const std::string& path) {
  return runtime::CanonicalAbsolute(path) && fsys::path(path).parent_path() != path;
}

// Feeds at most size+1 bytes of the file into SHA-256: a file that grew
// while it is read shows as more bytes than its size.
Result<DeletionDigest> hashOpenFile(fs::File& file, std::uint64_t size) {
  if (size >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(Errorf("%w: file size out of range", ErrUnsafeStorageRoot));
  }
  Result<crypto::FileDigest> d = crypto::Sha256File(Background(), file, {.max = size});
  if (!d && Is(d.error(), fs::ErrTooLarge)) return DeletionDigest{static_cast<std::int64_t>(size) + 1, {}};
  if (!d) return Fail(d.error());
  return DeletionDigest{static_cast<std::int64_t>(d->size), d->sha256};
}

Error checkSizes(const DeletionDigest& d, std::uint64_t opened, std::uint64_t after, const std::string& name) {
  if (static_cast<std::uint64_t>(d.Size) != opened || opened != after) {
    return unsafe("file changed while it was digested:", name);
  }
  return {};
}

}  // namespace

bool deletionNotFound(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  const fs::PathError* path = As<fs::PathError>(err);
  return path != nullptr && path->code == ENOENT;
}

std::string deletionQuarantineName(const Digest& planned) {
  return ".quillbrook-delete-" + encoding::HexEncode(encoding::ByteView(planned.data(), 12));
}

Result<fs::Dir> verifiedDeletionParent(const Context& ctx, const DirectoryLayout& layout,
                                       StagedDeletionController& controller, const std::string& path) {
  if (!safePath(path)) return Fail(unsafe("deletion path is not absolute and clean:", path));
  const std::string parent_path = fsys::path(path).parent_path().string();
  if (!safePath(parent_path)) return Fail(unsafe("deletion parent:", parent_path));
  if (Error err = controller.VerifyPath(ctx, path); err) {
    if (!deletionNotFound(err)) return Fail(err);
    // The source is gone: its removal may have stopped with the file in
    // quarantine. The parent then carries the check.
    QB_CHECK(controller.VerifyPath(ctx, parent_path));
  }
  // From the layout's held root, never following a link: a folder swapped
  // for a link after the check fails here instead of leading elsewhere.
  return layout.OpenManagedDirectory(ctx, parent_path);
}

Error verifyDeletionLinks(const fs::File& file) {
  fs::FileInfo info = QB_TRY(file.Info());
  if (info.links != 1) return unsafe("file has more than one link:", file.name());
  return {};
}

Result<DeletionDigest> digestDeletionLeaf(const fs::Dir& parent, const std::string& name) {
  fs::RelPath rel = QB_TRY(fs::RelPath::Parse(name));
  fs::FileInfo before = QB_TRY(parent.Lstat(rel));
  if (before.type != fs::FileType::Regular) return Fail(unsafe("not a regular file:", name));
  fs::File file = QB_TRY(parent.OpenFile(rel));
  fs::FileInfo opened = QB_TRY(file.Info());
  if (!fs::SameFile(opened, before)) return Fail(unsafe("file was replaced:", name));
  QB_CHECK(verifyDeletionLinks(file));
  DeletionDigest d = QB_TRY(hashOpenFile(file, opened.size));
  fs::FileInfo after = QB_TRY(parent.Lstat(rel));
  if (!fs::SameFile(after, opened) || after.type != fs::FileType::Regular) {
    return Fail(unsafe("file was replaced while it was digested:", name));
  }
  QB_CHECK(checkSizes(d, opened.size, after.size, name));
  QB_CHECK(file.Close());
  return d;
}

Result<DeletionDigest> sourceDigest(const Context& ctx, const DirectoryLayout& layout,
                                    StagedDeletionController& controller, const std::string& path) {
  fs::Dir parent = QB_TRY(verifiedDeletionParent(ctx, layout, controller, path));
  return digestDeletionLeaf(parent, fsys::path(path).filename().string());
}

Result<DeletionDigest> deletionFileDigest(const Context& ctx, const DirectoryLayout& layout,
                                          const std::string& path) {
  if (!safePath(path)) return Fail(unsafe("digest path is not absolute and clean:", path));
  const fsys::path p(path);
  fs::Dir parent = QB_TRY(layout.OpenManagedDirectory(ctx, p.parent_path().string()));
  fs::RelPath rel = QB_TRY(leafOf(path));
  fs::File file = QB_TRY(parent.OpenFile(rel));
  fs::FileInfo opened = QB_TRY(file.Info());
  if (opened.type != fs::FileType::Regular) return Fail(unsafe("not a regular file:", path));
  QB_CHECK(verifyDeletionLinks(file));
  DeletionDigest d = QB_TRY(hashOpenFile(file, opened.size));
  fs::FileInfo after = QB_TRY(parent.Lstat(rel));
  if (!fs::SameFile(after, opened) || after.type == fs::FileType::Symlink) {
    return Fail(unsafe("file was replaced while it was digested:", path));
  }
  QB_CHECK(checkSizes(d, opened.size, after.size, path));
  QB_CHECK(file.Close());
  return d;
}

Error removeVerifiedSource(const Context& ctx, const DirectoryLayout& layout, StagedDeletionController& controller,
                           const DeletionAction& action) {
  fs::Dir parent = QB_TRY(verifiedDeletionParent(ctx, layout, controller, action.Source));
  const fs::RelPath name = QB_TRY(leafOf(action.Source));
  const fs::RelPath quarantine = QB_TRY(fs::RelPath::Parse(deletionQuarantineName(action.Digest)));
  const fs::RelPath body = QB_TRY(fs::RelPath::Parse(quarantine.str() + "/body"));

  Result<fs::FileInfo> named = parent.Lstat(name);
  if (!named && !deletionNotFound(named.error())) return named.error();
  Result<fs::FileInfo> held = parent.Lstat(body);
  if (!held && !deletionNotFound(held.error()) && !Is(held.error(), fs::ErrNotDir)) return held.error();
  if (named) {
    if (named->type != fs::FileType::Regular) return unsafe("deletion source is not a regular file:", action.Source);
    if (held) return Errorf("%w: %s is both in place and in quarantine", ErrJournalCorrupt, action.Source);
    if (Error err = parent.Mkdir(quarantine, 0700); err && !Is(err, fs::ErrExists)) return err;
    fs::FileInfo q = QB_TRY(parent.Lstat(quarantine));
    if (q.type != fs::FileType::Directory) return unsafe("quarantine is not a directory:", action.Source);
    QB_CHECK(parent.Sync());
    QB_CHECK(parent.Rename(name, body, fs::RenameMode::NoReplace));
    QB_CHECK(parent.Sync());
  } else if (!held) {
    // Removed already; a quarantine directory may be left.
    Result<fs::FileInfo> q = parent.Lstat(quarantine);
    if (q) {
      if (q->type != fs::FileType::Directory) return unsafe("quarantine is not a directory:", action.Source);
      QB_CHECK(parent.Remove(quarantine));
    } else if (!deletionNotFound(q.error())) {
      return q.error();
    }
    return parent.Sync();
  }
  fs::Dir qdir = QB_TRY(parent.OpenDir(quarantine));
  DeletionDigest d = QB_TRY(digestDeletionLeaf(qdir, "body"));
  if (d.SHA256 != action.Digest || d.Size != action.Size) {
    return Errorf("%w: %s no longer matches the plan; it stays in %s", ErrJournalCorrupt, action.Source,
                  quarantine.str());
  }
  QB_CHECK(qdir.Remove(fs::RelPath::MustParse("body")));
  QB_CHECK(qdir.Sync());
  QB_CHECK(parent.Remove(quarantine));
  return parent.Sync();
}

Error removeVerifiedDirectory(const Context& ctx, const DirectoryLayout& layout, StagedDeletionController& controller,
                              const std::string& path) {
  fs::Dir parent = QB_TRY(verifiedDeletionParent(ctx, layout, controller, path));
  const fs::RelPath name = QB_TRY(leafOf(path));
  fs::FileInfo info = QB_TRY(parent.Lstat(name));
  if (info.type != fs::FileType::Directory) return unsafe("not a directory:", path);
  // The instance root, when it is the one removed, is the service's own
  // no longer: a folder made later at its inode is a stranger's.
  if (Result<fs::Dir> dir = parent.OpenDir(name)) platform::ForgetServiceFolder(dir->fd());
  QB_CHECK(parent.Remove(name));
  return parent.Sync();
}

Error renameDeletionFile(const fs::Dir& from, const std::string& source, const fs::Dir& to,
                         const std::string& target) {
  if (!safePath(source) || !safePath(target)) return unsafe("rename path is not absolute and clean:", target);
  const fs::RelPath from_name = QB_TRY(leafOf(source));
  const fs::RelPath to_name = QB_TRY(leafOf(target));
  QB_CHECK(from.Rename(from_name, to, to_name, fs::RenameMode::NoReplace));
  QB_CHECK(to.Sync());
  if (fsys::path(source).parent_path() != fsys::path(target).parent_path()) QB_CHECK(from.Sync());
  return {};
}

}  // namespace qb::gamehost::deletion
