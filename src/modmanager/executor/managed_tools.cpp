#include "modmanager/executor/managed_tools.h"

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

Error VerifyModToolWorkspace(const Context& ctx, std::string_view path) {
  auto check = [&]() -> Error {
    managedParent chain = QB_TRY(openManagedRootLeaf(ctx, path));
    const managedACL acl = serviceACL();
    // Whoever may write where the workspace lies could swap it.
    QB_TRY(acl.takeoverRights(chain.dirs.DescriptorAt(chain.rootIndex - 1), true));
    return acl.check(chain.directory(), ports::RootModJournal, true);
  };
  return modFileError(check());
}

Error CreateModToolDirectory(const Context& ctx, std::string_view parentPath, std::string_view child) {
  if (!modChildName(child)) return domain::CodeInvalidInput.AsError();
  auto create = [&]() -> Error {
    managedParent parent = QB_TRY(openManagedRootLeaf(ctx, parentPath));
    QB_CHECK(platform::MakeDirectoryAt(parent.directory(), child, 0700));
    QB_CHECK(parent.dirs.Descend(child));
    // Owner-only, and so is everything the tool creates in it.
    const std::vector<AclEntry> owner = {{Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 0}, {Tag::Other, 0, 0}};
    QB_CHECK(platform::WriteAccessList(parent.directory(), owner));
    return platform::WriteDefaultList(parent.directory(), owner);
  };
  return modFileError(create());
}

Error SealModToolDirectory(const Context& ctx, std::string_view path, std::uint32_t toolUID, const Clock& clock) {
  return retryModToolBusy(ctx, clock, [&]() -> Error {
    auto chain = openManagedRootLeaf(ctx, path);
    if (!chain) return modFileError(chain.error());
    managedACL acl = serviceACL();
    if (!gameAccount(toolUID, acl.service)) return domain::CodeCapabilityUnavailable.AsError();
    acl.finishedTool = toolUID;
    managedObjectInfo info = managedObject(chain->directory(), true);
    if (info.err) return modFileError(info.err);
    // A port of one root, the tool directory, for the walk's checks.
    std::shared_ptr<ManagedFiles> port = ManagedFiles::forToolDirectory(acl, chain->root);
    std::int64_t budget = kToolTreeBudget;
    return port->walkTakeoverTree(ctx, ports::RootModJournal, chain->directory(), "", true, budget,
                                  [&](int fd, bool directory) -> Error {
                                    if (acl.inspect(fd, ports::RootModJournal, directory)) return {};
                                    return modFileError(acl.protect(fd, ports::RootModJournal, directory));
                                  });
  });
}

namespace {

Error removeToolChild(const Context& ctx, std::string_view parentPath, const std::string& name, const Clock& clock) {
  return retryModToolBusy(ctx, clock, [&]() -> Error {
    auto parent = openManagedRootLeaf(ctx, parentPath);
    if (!parent) return modFileError(parent.error());
    auto opened = platform::OpenEntry(parent->directory(), name);
    if (!opened) return modFileNotFound(opened.error()) ? Error() : modFileError(opened.error());
    if (opened->fd < 0) return fileConflict("reparse_point");
    managedFile dir(opened->fd);
    managedObjectInfo info = managedObject(dir.fd(), true);
    if (Error err = Join(info.err, dir.close())) return modFileError(err);
    if (info.status.device != parent->root.device) return fileConflict("volume_mismatch");
    std::int64_t budget = kToolTreeBudget;
    return modFileError(removeTree(ctx, parent->directory(), name, 0, budget));
  });
}

}  // namespace

Error RemoveModToolDirectory(const Context& ctx, std::string_view parentPath, std::string_view child,
                             const Clock& clock) {
  if (!modChildName(child)) return domain::CodeInvalidInput.AsError();
  QB_CHECK(VerifyModToolWorkspace(ctx, parentPath));
  return removeToolChild(ctx, parentPath, std::string(child), clock);
}

Error RemoveModInboxDirectory(const Context& ctx, std::string_view parentPath, std::string_view child,
                              const Clock& clock) {
  if (!modChildName(child)) return domain::CodeInvalidInput.AsError();
  auto check = [&]() -> Error {
    managedParent chain = QB_TRY(openManagedRootLeaf(ctx, parentPath));
    // Passage entries are allowed; a write right of anyone else is not.
    QB_TRY(serviceACL().takeoverRights(chain.directory(), true));
    return {};
  };
  QB_CHECK(modFileError(check()));
  return removeToolChild(ctx, parentPath, std::string(child), clock);
}

}  // namespace qb::modmanager::executor
