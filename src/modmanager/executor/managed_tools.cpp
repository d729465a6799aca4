#include "modmanager/executor/managed_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_walk.h"
#include "platform/directory_chain.h"
#include "platform/file_handle.h"
#include "platform/managed_security.h"

namespace qb::modmanager::executor {

namespace {

using platform::AclEntry;
using Tag = platform::AclEntry::Tag;

constexpr auto kBusyTotal = std::chrono::seconds(3);
constexpr auto kBusyWait = std::chrono::milliseconds(100);

bool missing(const Error& err) {
  const auto* p = As<fs::PathError>(err);
  return p != nullptr && p->code == ENOENT;
}

// Removes the directory name inside parent and all it holds. Links and
// files are unlinked where they are; only real directories are entered.
Error removeTree(const Context& ctx, int parent, const std::string& name, int depth, std::int64_t& budget) {
  QB_CHECK(ctx.Err());
  if (depth > kToolTreeDepth || budget <= 0) return fileConflict("depth_or_entry_limit");
  --budget;
  auto status = platform::StatEntry(parent, name);
  if (!status) return missing(status.error()) ? Error() : status.error();
  if (status->kind != platform::HandleKind::Directory) return fileConflict("reparse_point");
  auto opened = platform::OpenEntry(parent, name);
  if (!opened) return missing(opened.error()) ? Error() : opened.error();
  if (opened->fd < 0) return fileConflict("reparse_point");
  managedFile dir(opened->fd);
  // The names first: a listing read while its directory shrinks may skip
  // entries.
  std::vector<std::string> names;
  QB_CHECK(platform::ListNames(dir.fd(), [&](std::string_view n) -> Error {
    if (names.size() >= kMaxDirectoryNames) return fileConflict("depth_or_entry_limit");
    names.emplace_back(n);
    return {};
  }));
  for (const std::string& n : names) {
    QB_CHECK(ctx.Err());
    auto entry = platform::StatEntry(dir.fd(), n);
    if (!entry) {
      if (missing(entry.error())) continue;
      return entry.error();
    }
    if (entry->kind == platform::HandleKind::Directory) {
      QB_CHECK(removeTree(ctx, dir.fd(), n, depth + 1, budget));
      continue;
    }
    if (Error err = platform::UnlinkAt(dir.fd(), n); err && !missing(err)) return err;
  }
  QB_CHECK(dir.close());
  if (Error err = platform::RemoveDirectoryAt(parent, name); err && !missing(err)) return err;
  return {};
}

}  // namespace

Error retryModToolBusy(const Context& ctx, const Clock& clock, const std::function<Error()>& action) {
  const Time deadline = clock.Now() + kBusyTotal;
  for (;;) {
    QB_CHECK(ctx.Err());
    Error err = action();
    if (!err || !IsTransientFileBusy(err)) return err;
    const auto left = deadline - clock.Now();
    if (left <= Duration::zero()) return err;
    QB_CHECK(clock.Sleep(ctx, std::min<Duration>(left, kBusyWait)));
  }
}

namespace {

// The identity of a tool directory held by the caller, with the checks
// holdManagedRoot makes on a root it holds.
Result<managedRoot> heldToolRoot(const Context& ctx, const fs::Dir& dir) {
  QB_CHECK(ctx.Err());
  if (!dir.valid()) return Fail(domain::CodeInvalidInput.AsError());
  managedObjectInfo info = managedObject(dir.fd(), true);
  if (info.err) return Fail(info.err);
  if (QB_TRY(platform::OnUnmanagedFileSystem(dir.fd()))) return Fail(domain::CodeCapabilityUnavailable.AsError());
  return managedRoot{dir.name(), info.status.device, info.status.inode};
}

Error sealHeld(const Context& ctx, int fd, const managedRoot& root, std::uint32_t toolUID) {
  managedACL acl = serviceACL();
  if (!gameAccount(toolUID, acl.service)) return domain::CodeCapabilityUnavailable.AsError();
  acl.finishedTool = toolUID;
  managedObjectInfo info = managedObject(fd, true);
  if (info.err) return modFileError(info.err);
  // A port of one root, the tool directory, for the walk's checks.
  std::shared_ptr<ManagedFiles> port = ManagedFiles::forToolDirectory(acl, root);
  std::int64_t budget = kToolTreeBudget;
  return port->walkTakeoverTree(ctx, ports::RootModJournal, fd, "", true, budget, [&](int at, bool directory) -> Error {
    if (acl.inspect(at, ports::RootModJournal, directory)) return {};
    return modFileError(acl.protect(at, ports::RootModJournal, directory));
  });
}

}  // namespace

Result<fs::Dir> CreateModToolDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child) {
  if (!modChildName(child)) return Fail(domain::CodeInvalidInput.AsError());
  auto create = [&]() -> Result<fs::Dir> {
    const managedRoot root = QB_TRY(heldToolRoot(ctx, parent));
    QB_CHECK(platform::MakeDirectoryAt(parent.fd(), child, 0700));
    fs::Dir made = QB_TRY(parent.OpenDir(QB_TRY(fs::RelPath::Parse(child))));
    // The name looked up again may lead elsewhere if anyone else can write
    // the parent: only the service's own new, empty directory is taken.
    managedObjectInfo info = managedObject(made.fd(), true);
    if (info.err) return Fail(info.err);
    if (info.status.uid != ::geteuid() || info.status.device != root.device) return Fail(fileConflict("reparse_point"));
    bool empty = true;
    QB_CHECK(platform::ListNames(made.fd(), [&](std::string_view) -> Error {
      empty = false;
      return {};
    }));
    if (!empty) return Fail(fileConflict("reparse_point"));
    // Owner-only, and so is everything the tool creates in it.
    const std::vector<AclEntry> owner = {{Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 0}, {Tag::Other, 0, 0}};
    QB_CHECK(platform::WriteAccessList(made.fd(), owner));
    QB_CHECK(platform::WriteDefaultList(made.fd(), owner));
    return made;
  };
  auto made = create();
  if (!made) return Fail(modFileError(made.error()));
  return made;
}

Error VerifyModToolWorkspaceAt(const Context& ctx, const fs::Dir& parent, const fs::Dir& workspace) {
  auto check = [&]() -> Error {
    QB_CHECK(ctx.Err());
    if (!parent.valid()) return domain::CodeInvalidInput.AsError();
    (void)QB_TRY(heldToolRoot(ctx, workspace));
    const managedACL acl = serviceACL();
    // Whoever may write where the workspace lies could swap it.
    QB_TRY(acl.takeoverRights(parent.fd(), true));
    return acl.check(workspace.fd(), ports::RootModJournal, true);
  };
  return modFileError(check());
}

Error SealModToolDirectoryAt(const Context& ctx, const fs::Dir& directory, std::uint32_t toolUID,
                             const Clock& clock) {
  auto root = heldToolRoot(ctx, directory);
  if (!root) return modFileError(root.error());
  return retryModToolBusy(ctx, clock, [&]() -> Error { return sealHeld(ctx, directory.fd(), *root, toolUID); });
}

namespace {

// Removes the tool directory name beneath the held parent on device.
Error removeChildBeneath(const Context& ctx, int parent, std::uint64_t device, const std::string& name) {
  auto opened = platform::OpenEntry(parent, name);
  if (!opened) return modFileNotFound(opened.error()) ? Error() : modFileError(opened.error());
  if (opened->fd < 0) return fileConflict("reparse_point");
  managedFile dir(opened->fd);
  managedObjectInfo info = managedObject(dir.fd(), true);
  if (Error err = Join(info.err, dir.close())) return modFileError(err);
  if (info.status.device != device) return fileConflict("volume_mismatch");
  std::int64_t budget = kToolTreeBudget;
  return modFileError(removeTree(ctx, parent, name, 0, budget));
}

}  // namespace

Error RemoveModToolDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child, const Clock& clock) {
  if (!modChildName(child)) return domain::CodeInvalidInput.AsError();
  auto root = heldToolRoot(ctx, parent);
  if (!root) return modFileError(root.error());
  // The workspace held must still be private to the service: a tool or a
  // user with a right on it could have left anything in it.
  QB_CHECK(modFileError(serviceACL().check(parent.fd(), ports::RootModJournal, true)));
  const std::string name(child);
  return retryModToolBusy(ctx, clock, [&]() -> Error { return removeChildBeneath(ctx, parent.fd(), root->device, name); });
}

Error RemoveModInboxDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                const Clock& clock) {
  if (!modChildName(child)) return domain::CodeInvalidInput.AsError();
  auto root = heldToolRoot(ctx, parent);
  if (!root) return modFileError(root.error());
  // Passage entries are allowed; a write right of anyone else is not.
  if (auto rights = serviceACL().takeoverRights(parent.fd(), true); !rights) return modFileError(rights.error());
  const std::string name(child);
  return retryModToolBusy(ctx, clock, [&]() -> Error { return removeChildBeneath(ctx, parent.fd(), root->device, name); });
}

}  // namespace qb::modmanager::executor
