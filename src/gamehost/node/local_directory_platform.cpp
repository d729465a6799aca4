/*
 * Makes and guards the one folder a local game host stores its data in. newLocalDirectoryPlatform
 * creates or opens the folder, checks that its path resolves to itself, and records an identity
 * built from device and inode number. From then on CanonicalizeStorageRoot hands out that path and
 * identity without looking at the disk, while VerifyContained opens the folder afresh at each call
 * and compares the identity before it judges a target below it.
 */
#include "gamehost/node/local_directory_platform.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/fs/fs.h"
#include "gamehost/command/errors.h"
#include "gamehost/runtime/paths.h"

namespace qb::gamehost {
namespace {

std::string identityOf(const fs::FileInfo& info) {
  char buf[64];
  // Device 0x801 and inode 0x1234 give 00000801-0000000000001234. The tests compare this text with
  // DirectoryIdentity, so the two formats must stay equal.
  std::snprintf(buf, sizeof buf, "%08llx-%08llx%08llx", static_cast<unsigned long long>(info.id.dev),
                static_cast<unsigned long long>(info.id.ino >> 32),
                static_cast<unsigned long long>(info.id.ino & 0xffffffffULL));
  return buf;
}

class LocalDirectoryPlatform final : public DirectoryPlatform {
 public:
  LocalDirectoryPlatform(std::string path, std::string identity)
      : path_(std::move(path)), identity_(std::move(identity)) {}

  Result<CanonicalRoot> CanonicalizeStorageRoot(const Context&, const StorageRootCandidate& c) override {
    if (c.ID != "local-default" || c.Revision != 1) return Fail(ErrUnsafeStorageRoot);
    return CanonicalRoot{path_, identity_};
  }

  Error VerifyContained(const Context&, const CanonicalRoot& root, const std::string& path) override {
    if (root.Path != path_ || path.empty() || path[0] != '/') return ErrUnsafeStorageRoot;
    // The root must still be the very folder the platform was made over.
    Result<fs::Dir> dir = fs::Dir::Open(path_);
    if (!dir) return Errorf("%w: %v", ErrUnsafeStorageRoot, dir.error());
    Result<fs::FileInfo> info = dir->Info();
    if (!info || info->type != fs::FileType::Directory || identityOf(*info) != identity_) {
      return ErrUnsafeStorageRoot;
    }
    std::string clean = runtime::CleanPath(path);
    if (clean == path_) return {};
    // With root /srv/qb, the slash test keeps /srv/qbx from passing as a path below it. Cleaning
    // comes first, so /srv/qb/../x is judged as /srv/x and is an escape.
    if (!(clean.size() > path_.size() && clean.compare(0, path_.size(), path_) == 0 && clean[path_.size()] == '/')) {
      return ErrPathEscape;
    }
    Result<fs::RelPath> rel = fs::RelPath::Parse(clean.substr(path_.size() + 1));
    if (!rel) return ErrPathEscape;
    // Walk down from the root; the first missing component ends the walk
    // (what does not exist yet cannot lead anywhere).
    fs::RelPath prefix = fs::RelPath::MustParse(".qb");  // replaced by the first segment below
    bool first = true;
    for (std::string_view seg : rel->Segments()) {
      Result<fs::RelPath> next = first ? fs::RelPath::Parse(seg) : prefix.Child(seg);
      if (!next) return ErrPathEscape;
      prefix = std::move(*next);
      first = false;
      // Each prefix is looked at without following it: for a/b/c that is a, a/b and a/b/c, so a
      // link is caught before anything beneath it is looked up.
      Result<fs::FileInfo> st = dir->Lstat(prefix);
      if (!st) {
        if (Is(st.error(), fs::ErrNotFound)) return {};
        return Errorf("%w: %v", ErrUnsafeStorageRoot, st.error());
      }
      if (st->type == fs::FileType::Symlink) {
        return Errorf("%w: managed path passes through a link: %s", ErrUnsafeStorageRoot, prefix.str());
      }
    }
    return {};
  }

 private:
  std::string path_;
  std::string identity_;
};

}  // namespace

Result<std::shared_ptr<DirectoryPlatform>> newLocalDirectoryPlatform(const std::string& root) {
  if (root.empty() || root[0] != '/' || runtime::CleanPath(root) != root || root == "/") {
    return Fail(ErrUnsafeStorageRoot);
  }
  std::error_code ec;
  // symlink_status sees the link itself, so a dangling link counts as present and is refused by
  // canonical below, with no attempt to create a folder. A folder that already exists keeps its
  // mode.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) {
    std::filesystem::create_directories(root, ec);
    if (ec) return Fail(Errorf("%w: create storage root: %s", ErrUnsafeStorageRoot, ec.message()));
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    if (ec) return Fail(Errorf("%w: storage root permissions: %s", ErrUnsafeStorageRoot, ec.message()));
  }
  // Resolving every link must give the same text back: if /srv were a link to /data, /srv/qb would
  // come out as /data/qb and be refused.
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec || canonical.string() != root) return Fail(ErrUnsafeStorageRoot);
  Result<fs::Dir> dir = fs::Dir::Open(root);
  if (!dir) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, dir.error()));
  Result<fs::FileInfo> info = dir->Info();
  if (!info || info->type != fs::FileType::Directory) return Fail(ErrUnsafeStorageRoot);
  return std::shared_ptr<DirectoryPlatform>(std::make_shared<LocalDirectoryPlatform>(root, identityOf(*info)));
}

}  // namespace qb::gamehost
