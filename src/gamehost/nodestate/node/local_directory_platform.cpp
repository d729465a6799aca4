#include "gamehost/nodestate/node/local_directory_platform.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/directory_chain.h"

namespace qb::gamehost {

std::string DirectoryIdentityText(const fs::FileInfo& info) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%08llx%08llx", static_cast<unsigned long long>(info.id.dev),
                static_cast<unsigned long long>(info.id.ino >> 32),
                static_cast<unsigned long long>(info.id.ino & 0xffffffffULL));
  return buf;
}

Result<std::string> DirectoryIdentityOf(const fs::Dir& dir) {
  fs::FileInfo info = QB_TRY(dir.Info());
  std::string text = DirectoryIdentityText(info);
  std::string incarnation = QB_TRY(dir.Incarnation());
  if (!incarnation.empty()) text += "-" + incarnation;
  return text;
}

Result<std::string> DirectoryIdentity(const std::string& path) {
  // Walked from "/" without a link: the identity recorded is that of the
  // real folder at path, never of what a link on the way points at.
  fs::Dir dir = QB_TRY(OpenPlainDirectory(path, false));
  return DirectoryIdentityOf(dir);
}

bool SameDirectoryIdentity(std::string_view recorded, std::string_view current) {
  if (recorded.empty()) return false;
  if (recorded == current) return true;
  // Device and inode only: a single separator, and current carries the
  // same two with its incarnation after them.
  return std::count(recorded.begin(), recorded.end(), '-') == 1 && current.size() > recorded.size() &&
         current.starts_with(recorded) && current[recorded.size()] == '-';
}

Result<fs::Dir> OpenRecordedDirectory(const std::string& path, const std::string& identity) {
  if (identity.empty()) return Fail(Errorf("%w: no identity recorded for %q", ErrUnsafeStorageRoot, path));
  Result<platform::DirectoryChain> chain = platform::OpenDirectoryChain(path, platform::ChainAccess::Readable);
  if (!chain) {
    if (Is(chain.error(), fs::ErrNotFound)) return Fail(chain.error());
    return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, chain.error()));
  }
  const int fd = ::fcntl(chain->Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("%w: hold %q: %s", ErrUnsafeStorageRoot, path, std::strerror(errno)));
  fs::Dir dir = fs::Dir::FromFd(fd, path);
  Result<fs::FileInfo> info = dir.Info();
  if (!info) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, info.error()));
  Result<std::string> current = DirectoryIdentityOf(dir);
  if (info->type != fs::FileType::Directory || !current || !SameDirectoryIdentity(identity, *current)) {
    return Fail(Errorf("%w: %q is not the directory recorded", ErrUnsafeStorageRoot, path));
  }
  return dir;
}

Result<fs::Dir> OpenRecordedDirectorySettled(const std::string& path, const std::string& identity) {
  return OpenRecordedDirectorySettled(path, identity,
                                      [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

Result<fs::Dir> OpenRecordedDirectorySettled(const std::string& path, const std::string& identity,
                                             const std::function<void(int failedAttempt)>& waitBeforeRetry) {
  constexpr int kAttempts = 25;
  for (int attempt = 1;; ++attempt) {
    Result<fs::Dir> dir = OpenRecordedDirectory(path, identity);
    if (dir || !Is(dir.error(), ErrUnsafeStorageRoot) || attempt == kAttempts) return dir;
    waitBeforeRetry(attempt);
  }
}

Result<fs::Dir> OpenPlainDirectory(const std::string& path, bool create) {
  if (path.empty() || path[0] != '/' || runtime::CleanPath(path) != path || path == "/") {
    return Fail(Errorf("%w: %q is not an absolute clean path", ErrUnsafeStorageRoot, path));
  }
  fs::Dir top = QB_TRY(fs::Dir::Open("/"));
  Result<fs::RelPath> rel = fs::RelPath::Parse(path.substr(1));
  if (!rel) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, rel.error()));
  Result<fs::Dir> dir = create ? top.MkdirAll(*rel, 0700) : top.OpenDir(*rel);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return Fail(dir.error());
    // Both kept: the storage root's refusal, and what the walk met (a link,
    // a non-folder) for the callers that tell those apart.
    return Fail(Errorf("%w: %w", ErrUnsafeStorageRoot, dir.error()));
  }
  return std::move(*dir);
}

namespace {

// The root as a real directory reached by its own path (no link on the way,
// none at the end), opened, with its identity.
struct OpenedRoot {
  fs::Dir dir;
  std::string identity;
};
Result<OpenedRoot> openRoot(const std::string& root) {
  // Walked from "/" one held folder at a time, no link followed: a parent
  // another account owns cannot redirect the walk.
  Result<fs::Dir> dir = OpenPlainDirectory(root, false);
  if (!dir) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, dir.error()));
  Result<fs::FileInfo> info = dir->Info();
  if (!info || info->type != fs::FileType::Directory) return Fail(ErrUnsafeStorageRoot);
  Result<std::string> identity = DirectoryIdentityOf(*dir);
  if (!identity) return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, identity.error()));
  return OpenedRoot{std::move(*dir), std::move(*identity)};
}

// The containment walk below an opened root: the lexical check, then every
// existing element down to the first missing one must be a real entry, not
// a link (what does not exist yet cannot lead anywhere).
Error containedBelow(const fs::Dir& dir, const std::string& root, const std::string& target) {
  std::string clean = runtime::CleanPath(target);
  if (clean == root) return {};
  if (!(clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 && clean[root.size()] == '/')) {
    return ErrPathEscape;
  }
  Result<fs::RelPath> rel = fs::RelPath::Parse(clean.substr(root.size() + 1));
  if (!rel) return ErrPathEscape;
  std::optional<fs::RelPath> prefix;
  for (std::string_view seg : rel->Segments()) {
    Result<fs::RelPath> next = prefix ? prefix->Child(seg) : fs::RelPath::Parse(seg);
    if (!next) return ErrPathEscape;
    prefix = std::move(*next);
    Result<fs::FileInfo> st = dir.Lstat(*prefix);
    if (!st) {
      if (Is(st.error(), fs::ErrNotFound)) return {};
      return Errorf("%w: %v", ErrUnsafeStorageRoot, st.error());
    }
    if (st->type == fs::FileType::Symlink) {
      return Errorf("%w: managed path passes through a link: %s", ErrUnsafeStorageRoot, prefix->str());
    }
  }
  return {};
}

// A root argument other than the platform's, or a relative target, is an
// escape, not an unsafe root: the caller named something outside.
bool rootArgumentMatches(const CanonicalRoot& given, const std::string& root, const std::string& target) {
  return given.Path == root && !target.empty() && target[0] == '/';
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
    if (!rootArgumentMatches(root, path_, path)) return ErrPathEscape;
    // The root must still be the very folder the platform was made over.
    Result<fs::Dir> dir = OpenRecordedDirectory(path_, identity_);
    if (!dir) return Errorf("%w: %v", ErrUnsafeStorageRoot, dir.error());
    Result<fs::FileInfo> info = dir->Info();
    Result<std::string> identity = DirectoryIdentityOf(*dir);
    if (!info || info->type != fs::FileType::Directory || !identity || *identity != identity_) {
      return ErrUnsafeStorageRoot;
    }
    return containedBelow(*dir, path_, path);
  }

  Result<fs::Dir> OpenRoot(const Context&, const CanonicalRoot& root) override {
    if (root.Path != path_ || root.Identity != identity_) return Fail(ErrPathEscape);
    return OpenRecordedDirectory(path_, identity_);
  }

 private:
  std::string path_;
  std::string identity_;
};

class ManagedDirectoryPlatform final : public DirectoryPlatform {
 public:
  ManagedDirectoryPlatform(std::string root, std::string expected)
      : root_(std::move(root)), expected_(std::move(expected)) {}

  Result<CanonicalRoot> CanonicalizeStorageRoot(const Context&, const StorageRootCandidate& c) override {
    if (c.ID != "local-default" || c.Revision == 0) return Fail(ErrUnsafeStorageRoot);
    OpenedRoot opened = QB_TRY(open());
    return CanonicalRoot{root_, opened.identity};
  }

  Error VerifyContained(const Context&, const CanonicalRoot& root, const std::string& path) override {
    if (!rootArgumentMatches(root, root_, path) || !SameDirectoryIdentity(expected_, root.Identity)) {
      return ErrPathEscape;
    }
    OpenedRoot opened = QB_TRY(open());
    return containedBelow(opened.dir, root_, path);
  }

  Result<fs::Dir> OpenRoot(const Context&, const CanonicalRoot& root) override {
    if (root.Path != root_ || !SameDirectoryIdentity(expected_, root.Identity)) return Fail(ErrPathEscape);
    return OpenRecordedDirectory(root_, expected_);
  }

 private:
  // Checked on every call: the root may have been moved or replaced since
  // the storage-root state recorded it.
  Result<OpenedRoot> open() const {
    OpenedRoot opened = QB_TRY(openRoot(root_));
    if (!SameDirectoryIdentity(expected_, opened.identity)) return Fail(ErrUnsafeStorageRoot);
    return opened;
  }

  std::string root_;
  std::string expected_;
};

class HeldDirectoryPlatform final : public DirectoryPlatform {
 public:
  HeldDirectoryPlatform(std::string root, std::string identity, fs::Dir held)
      : root_(std::move(root)), identity_(std::move(identity)), held_(std::move(held)) {}

  Result<CanonicalRoot> CanonicalizeStorageRoot(const Context&, const StorageRootCandidate& c) override {
    if (c.ID != "local-default" || c.Revision == 0) return Fail(ErrUnsafeStorageRoot);
    return CanonicalRoot{root_, identity_};
  }

  Error VerifyContained(const Context&, const CanonicalRoot& root, const std::string& path) override {
    if (!rootArgumentMatches(root, root_, path) || root.Identity != identity_) return ErrPathEscape;
    return containedBelow(held_, root_, path);
  }

  Result<fs::Dir> OpenRoot(const Context&, const CanonicalRoot& root) override {
    if (root.Path != root_ || root.Identity != identity_) return Fail(ErrPathEscape);
    // Named by the root's recorded path, as every platform names the root
    // it hands out: callers place managed paths beneath it by that name.
    const int fd = ::fcntl(held_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("%w: hold %q: %s", ErrUnsafeStorageRoot, root_, std::strerror(errno)));
    return fs::Dir::FromFd(fd, root_);
  }

 private:
  // The root as it was when the caller proved it: the user who owns the
  // folder around it may rename it or put another in its place, and none
  // of that reaches what is done through this handle.
  std::string root_;
  std::string identity_;
  fs::Dir held_;
};

}  // namespace

Result<std::shared_ptr<DirectoryPlatform>> newLocalDirectoryPlatform(const std::string& root) {
  if (root.empty() || root[0] != '/' || runtime::CleanPath(root) != root || root == "/") {
    return Fail(ErrUnsafeStorageRoot);
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) {
    std::filesystem::create_directories(root, ec);
    if (ec) return Fail(Errorf("%w: create storage root: %s", ErrUnsafeStorageRoot, ec.message()));
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    if (ec) return Fail(Errorf("%w: storage root permissions: %s", ErrUnsafeStorageRoot, ec.message()));
  }
  OpenedRoot opened = QB_TRY(openRoot(root));
  return std::shared_ptr<DirectoryPlatform>(std::make_shared<LocalDirectoryPlatform>(root, opened.identity));
}

std::shared_ptr<DirectoryPlatform> newManagedDirectoryPlatform(std::string root, std::string expected_identity) {
  return std::make_shared<ManagedDirectoryPlatform>(std::move(root), std::move(expected_identity));
}

Result<std::shared_ptr<DirectoryPlatform>> newHeldDirectoryPlatform(std::string root, fs::Dir held) {
  if (root.empty() || root[0] != '/' || runtime::CleanPath(root) != root || root == "/" || !held.valid()) {
    return Fail(ErrUnsafeStorageRoot);
  }
  Result<fs::FileInfo> info = held.Info();
  Result<std::string> identity = DirectoryIdentityOf(held);
  if (!info || info->type != fs::FileType::Directory || !identity) {
    return Fail(Errorf("%w: %q cannot be identified on its handle", ErrUnsafeStorageRoot, root));
  }
  return std::shared_ptr<DirectoryPlatform>(
      std::make_shared<HeldDirectoryPlatform>(std::move(root), std::move(*identity), std::move(held)));
}

}  // namespace qb::gamehost
