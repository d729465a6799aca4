#include "modmanager/executor/managed_walk.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

namespace {

Error stale() { return domain::CodePlanStale.AsError(); }

bool cleanRootPath(std::string_view path) {
  return path != "/" && fs::IsCleanAbsolute(path) && path.find('\0') == std::string_view::npos;
}

}  // namespace

managedObjectInfo managedObject(int fd, bool directory) {
  managedObjectInfo out;
  auto status = platform::StatHandle(fd);
  if (!status) {
    out.err = status.error();
    return out;
  }
  out.status = *status;
  using platform::HandleKind;
  if (out.status.kind != HandleKind::Directory && out.status.kind != HandleKind::Regular) {
    out.err = fileConflict("reparse_point");
  } else if ((out.status.kind == HandleKind::Directory) != directory) {
    out.err = fileConflict("object_kind_mismatch");
  } else if (!directory && out.status.links != 1) {
    out.err = fileConflict("hard_link");
  }
  return out;
}

Result<bool> managedDirectoryEntry(const Context& ctx, int dirfd, std::string_view name) {
  const std::string key = managedpaths::foldPath(name);
  std::size_t count = 0;
  bool present = false;
  QB_CHECK(platform::ListNames(dirfd, [&](std::string_view seen) -> Error {
    if ((count & 255) == 0) QB_CHECK(ctx.Err());
    if (++count > kMaxDirectoryNames) return domain::CodeFileConflict.AsError();
    if (seen == name) {
      present = true;
    } else if (managedpaths::foldPath(seen) == key) {
      // A case or normalisation twin: two objects the game may take for one.
      return domain::CodeFileConflict.AsError();
    }
    return {};
  }));
  QB_CHECK(ctx.Err());
  return present;
}

namespace {

// What the kept names of all directories may grow to before they are
// dropped and gathered again: twice the largest item, and a directory count
// far above any install's folders of one operation.
constexpr std::size_t kMaxKeptNames = 2 * kMaxDirectoryNames;
constexpr std::size_t kMaxKeptDirectories = 4096;

}  // namespace

managedDirectoryNames::~managedDirectoryNames() = default;

void managedDirectoryNames::add(directory& d, std::string_view name) {
  std::vector<std::string>& spellings = d.byKey[managedpaths::foldPath(name)];
  if (std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return;
  spellings.emplace_back(name);
  ++d.names;
  ++kept_;
}

void managedDirectoryNames::remove(directory& d, std::string_view name) {
  auto it = d.byKey.find(managedpaths::foldPath(name));
  if (it == d.byKey.end()) return;
  auto at = std::find(it->second.begin(), it->second.end(), name);
  if (at == it->second.end()) return;
  it->second.erase(at);
  if (it->second.empty()) d.byKey.erase(it);
  --d.names;
  --kept_;
}

void managedDirectoryNames::forget(int watch) {
  auto it = byWatch_.find(watch);
  if (it == byWatch_.end()) return;
  kept_ -= it->second.names;
  watchOf_.erase(it->second.identity);
  byWatch_.erase(it);
  if (queue_) queue_->Unwatch(watch);
}

void managedDirectoryNames::forgetAll() {
  byWatch_.clear();
  watchOf_.clear();
  kept_ = 0;
  // A fresh queue: nothing of the old one is read again.
  queue_.reset();
}

void managedDirectoryNames::drain() {
  if (!queue_) return;
  bool lost = false;
  std::vector<int> gone;
  Error err = queue_->Drain([&](int watch, platform::DirectoryWatch::Notice notice, std::string_view name) {
    using Notice = platform::DirectoryWatch::Notice;
    if (notice == Notice::Overflow) {
      lost = true;
    } else if (notice == Notice::Gone) {
      gone.push_back(watch);
    } else if (auto it = byWatch_.find(watch); it != byWatch_.end()) {
      it->second.doubtful.emplace(name);
    }
  });
  if (err || lost) {
    forgetAll();
    return;
  }
  for (int watch : gone) forget(watch);
}

Result<bool> managedDirectoryNames::settle(directory& d, int dirfd) {
  for (const std::string& name : d.doubtful) {
    Result<bool> exists = platform::NameExists(dirfd, name);
    if (!exists) return false;
    if (*exists) {
      add(d, name);
    } else {
      remove(d, name);
    }
  }
  d.doubtful.clear();
  return true;
}

Result<bool> managedDirectoryNames::list(const Context& ctx, int watch, int dirfd) {
  directory& d = byWatch_[watch];
  kept_ -= d.names;
  d.byKey.clear();
  d.names = 0;
  d.doubtful.clear();
  std::size_t count = 0;
  Error err = platform::ListNames(dirfd, [&](std::string_view seen) -> Error {
    if ((count & 255) == 0) QB_CHECK(ctx.Err());
    if (++count > kMaxDirectoryNames) return domain::CodeFileConflict.AsError();
    add(d, seen);
    return {};
  });
  if (err) return Fail(err);
  // What changed while the listing ran is doubtful now, and settled below.
  drain();
  auto it = byWatch_.find(watch);
  if (it == byWatch_.end()) return false;
  return settle(it->second, dirfd);
}

Result<bool> managedDirectoryNames::entry(const Context& ctx, int dirfd, std::string_view name) {
  QB_CHECK(ctx.Err());
  sync::MutexLock lock(mu_);
  if (unavailable_) return managedDirectoryEntry(ctx, dirfd, name);
  if (!queue_) {
    Result<platform::DirectoryWatch> opened = platform::DirectoryWatch::Open();
    if (!opened) {
      // No queue to be had (the account's limit of queues): list every time.
      unavailable_ = true;
      return managedDirectoryEntry(ctx, dirfd, name);
    }
    queue_ = std::move(*opened);
  }
  drain();
  Result<platform::HandleStatus> status = platform::StatHandle(dirfd);
  if (!status) return Fail(status.error());
  const std::pair<std::uint64_t, std::uint64_t> identity{status->device, status->inode};
  auto known = watchOf_.find(identity);
  int watch = known == watchOf_.end() ? -1 : known->second;
  bool ready = watch >= 0;
  if (ready) {
    Result<bool> settled = settle(byWatch_.at(watch), dirfd);
    if (!settled) return Fail(settled.error());
    ready = *settled;
  }
  if (!ready) {
    // A case-folding directory answers a lookup in any spelling, so a name
    // found there says nothing of how it is spelled.
    Result<bool> folds = platform::FoldsCase(dirfd);
    if (!folds || *folds) return managedDirectoryEntry(ctx, dirfd, name);
    if (kept_ > kMaxKeptNames || byWatch_.size() >= kMaxKeptDirectories) forgetAll();
    if (!queue_) return managedDirectoryEntry(ctx, dirfd, name);
    if (watch < 0) {
      Result<int> added = queue_->Watch(dirfd);
      if (!added) return managedDirectoryEntry(ctx, dirfd, name);
      watch = *added;
      // The queue gives one number to one directory; a number known for
      // another identity belonged to a directory since gone.
      if (auto old = byWatch_.find(watch); old != byWatch_.end() && old->second.identity != identity) {
        kept_ -= old->second.names;
        watchOf_.erase(old->second.identity);
        byWatch_.erase(old);
      }
      byWatch_[watch].identity = identity;
      watchOf_[identity] = watch;
    }
    Result<bool> listed = list(ctx, watch, dirfd);
    if (!listed) {
      forget(watch);
      return Fail(listed.error());
    }
    if (!*listed) {
      forget(watch);
      return managedDirectoryEntry(ctx, dirfd, name);
    }
  }
  const directory& d = byWatch_.at(watch);
  if (d.names > kMaxDirectoryNames) return Fail(domain::CodeFileConflict.AsError());
  bool present = false;
  if (auto it = d.byKey.find(managedpaths::foldPath(name)); it != d.byKey.end()) {
    for (const std::string& spelling : it->second) {
      // A case or normalisation twin: two objects the game may take for one.
      if (spelling != name) return Fail(domain::CodeFileConflict.AsError());
      present = true;
    }
  }
  QB_CHECK(ctx.Err());
  return present;
}

Error managedParent::check(const Context& ctx) const {
  if (!dirs.Held() || dirs.Size() <= rootIndex) return stale();
  for (std::size_t i = 0; i < dirs.Size(); ++i) {
    QB_CHECK(ctx.Err());
    managedObjectInfo info = managedObject(dirs.DescriptorAt(i), true);
    if (info.err) return info.err;
    // The directories above the root belong to the system's layout and may
    // lie on other file systems; from the root down everything is on one.
    if (i >= rootIndex && info.status.device != root.device) return stale();
    if (i == rootIndex && info.status.inode != root.inode) return stale();
  }
  if (Error err = dirs.Recheck()) return Join(stale(), err);
  return {};
}

namespace {

// The link-free walk of a root by its path from "/": absolute, clean ("/"
// separated, no ".", ".." or empty parts, not "/" itself) else
// MOD_INVALID_INPUT; a link on the way is MOD_FILE_CONFLICT tag
// reparse_point. Only openRecordedRoot walks by name: no walk tells a root
// from another directory put at its name, so its end is always compared
// with the identity the trusted side recorded.
Result<managedParent> openManagedRootLeaf(const Context& ctx, std::string_view path) {
  QB_CHECK(ctx.Err());
  if (!cleanRootPath(path)) return Fail(domain::CodeInvalidInput.AsError());
  auto chain = platform::OpenDirectoryChain(path, platform::ChainAccess::Readable);
  if (!chain) {
    if (Is(chain.error(), platform::ErrNotPlainDirectory)) return Fail(fileConflict("reparse_point", chain.error()));
    return Fail(chain.error());
  }
  managedParent out;
  out.dirs = std::move(*chain);
  out.rootIndex = out.dirs.Size() - 1;
  managedObjectInfo info = managedObject(out.directory(), true);
  if (info.err) return Fail(info.err);
  if (QB_TRY(platform::OnUnmanagedFileSystem(out.directory()))) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  out.root = managedRoot{std::string(path), info.status.device, info.status.inode};
  return out;
}

}  // namespace

Result<managedParent> holdManagedRoot(const Context& ctx, int fd, std::string_view label) {
  QB_CHECK(ctx.Err());
  auto chain = platform::HoldDirectoryChain(fd, std::string(label));
  if (!chain) {
    if (Is(chain.error(), platform::ErrNotPlainDirectory)) return Fail(fileConflict("reparse_point", chain.error()));
    return Fail(chain.error());
  }
  managedParent out;
  out.dirs = std::move(*chain);
  out.rootIndex = 0;
  managedObjectInfo info = managedObject(out.directory(), true);
  if (info.err) return Fail(info.err);
  if (QB_TRY(platform::OnUnmanagedFileSystem(out.directory()))) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  out.root = managedRoot{std::string(label), info.status.device, info.status.inode};
  return out;
}

Result<managedParent> openRecordedRoot(const Context& ctx, const managedRoot& expected) {
  QB_CHECK(ctx.Err());
  if (expected.device == 0 && expected.inode == 0) return Fail(domain::CodeInvalidInput.AsError());
  managedParent out = QB_TRY(openManagedRootLeaf(ctx, expected.path));
  if (!(out.root == expected)) {
    out.close();
    return Fail(stale());
  }
  return out;
}

bool managedRootsOverlap(std::string_view left, std::string_view right) {
  std::string l(left), r(right);
  std::replace(l.begin(), l.end(), '/', '\\');
  std::replace(r.begin(), r.end(), '/', '\\');
  return managedpaths::windowsRootsOverlap(l, r);
}

}  // namespace qb::modmanager::executor
