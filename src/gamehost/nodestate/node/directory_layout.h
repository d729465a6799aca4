// The managed directory layout: the game host's only way to name a folder of
// its storage root. Every path it hands out has been checked lexically to lie
// inside the root and confirmed on disk by the DirectoryPlatform, so no link
// leads out of the root.
//
//   auto layout = QB_TRY(OpenDirectoryLayout(ctx, {"local-default", 1}, platform));
//   InstanceDirectories dirs = QB_TRY(layout.Instance(ctx, "inst-1"));
//
// A layout is an immutable value shared freely between threads; the
// operations that bind resolvers or a clean-up root return modified copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

// The storage root asked for.
struct StorageRootCandidate {
  std::string ID;             // a stable opaque identifier; "local-default"
  std::uint64_t Revision = 0;  // at least 1
};

// A storage root as the platform established it.
struct CanonicalRoot {
  std::string Path;      // absolute and clean
  std::string Identity;  // 1 to 256 bytes naming the folder's file identity
  friend bool operator==(const CanonicalRoot&, const CanonicalRoot&) = default;
};

// Judges what paths resolve to on disk. Implementations are safe for
// concurrent calls.
class DirectoryPlatform {
 public:
  virtual ~DirectoryPlatform() = default;
  // The canonical root of a candidate, or ErrUnsafeStorageRoot.
  virtual Result<CanonicalRoot> CanonicalizeStorageRoot(const Context& ctx, const StorageRootCandidate& c) = 0;
  // Nothing when path, resolved on disk, lies inside root.
  virtual Error VerifyContained(const Context& ctx, const CanonicalRoot& root, const std::string& path) = 0;
  // The root itself, opened from a trusted anchor and proven on its handle
  // to be the directory recorded, for the operations that must work below
  // it through a handle held to their end. A platform that cannot hold its
  // root refuses (ErrUnsafeStorageRoot). The handle is named by root.Path,
  // so that a managed path is placed beneath it by that name.
  virtual Result<fs::Dir> OpenRoot(const Context& ctx, const CanonicalRoot& root);
};

// One instance's six folders: the supervisor's instance paths.
using InstanceDirectories = runtime::InstancePaths;

struct ToolPackagePaths {
  std::string Payload;
  std::string Unpack;
};

class DirectoryLayout;
// Picks the layout of one instance (its own storage, or its clean-up).
// Returning no layout and no error means "use this one".
using InstanceLayoutResolver =
    std::function<Result<std::shared_ptr<const DirectoryLayout>>(const Context&, std::string_view instance_id)>;
// The accounts the service itself lets write in the folders an instance
// hands to its game: the game's account (none while it has none) and the
// local users' group.
struct HandedFolderAccounts {
  std::optional<std::uint32_t> Game;
  std::optional<std::uint32_t> Users;
};
using HandedFolderAccountsResolver =
    std::function<Result<HandedFolderAccounts>(const Context&, std::string_view instance_id)>;

class DirectoryLayout {
 public:
  // An unusable layout: every operation fails with ErrUnsafeStorageRoot.
  DirectoryLayout() = default;

  // root.Path and root.Identity; empty strings for an unusable layout.
  std::pair<std::string, std::string> RootIdentity() const;

  Error VerifyManagedPath(const Context& ctx, const std::string& path) const;
  // Renames source to target (never replacing it) and makes both parents
  // durable. Both paths are verified first.
  Error MoveManagedPath(const Context& ctx, const std::string& source, const std::string& target) const;
  // {root}/state/gamehost.db; nothing is created.
  Result<std::string> JournalLocation(const Context& ctx) const;
  // {root}/instances/{id} (or {root}/instance on a direct layout) and its
  // install, config, save, log and tmp folders; nothing is created.
  Result<InstanceDirectories> Instance(const Context& ctx, std::string_view instance_id) const;
  // The root folder of Instance(instance_id), opened through the platform's
  // held root and then beneath it without following a link: what is done
  // through it is done to that instance's folder, whatever its path names
  // meanwhile. On a layout bound to the handed folders' accounts
  // (WithHandedFolderJudgement) the folders handed to the game are judged
  // too, as JudgeInstanceFolders judges them, before the root is given:
  // every road that reaches an instance's files by its root asks the one
  // judgement there, and none can act on a folder another account may
  // change.
  Result<fs::Dir> OpenInstanceRoot(const Context& ctx, std::string_view instance_id) const;
  // The one judgement an instance's road asks before it acts: each folder
  // from the storage root down to the instance's root, judged as
  // OpenInstanceRoot judges them, and each folder the instance hands to
  // its game (install, config, save, log, tmp), the service's own, opened
  // beneath the root without following a link, that no account may write
  // in but the game's (game_account) and the local users' group (users),
  // to whom the service itself gives their entries there. Folders not made
  // yet are nothing to judge. A refusal wraps ErrUnsafeStorageRoot,
  // platform::ErrNotOwnFolder and the runtime failure UNSAFE_MANAGED_PATH,
  // with the command that closes it (as OpenInstanceRoot's); any other
  // error (the instance's storage cannot be resolved, a link on the way)
  // does not wrap platform::ErrNotOwnFolder.
  Error JudgeInstanceFolders(const Context& ctx, std::string_view instance_id, std::optional<std::uint32_t> game_account,
                             std::optional<std::uint32_t> users) const;
  // The same judgement with the accounts this layout is bound to
  // (WithHandedFolderJudgement), for a road that reaches the instance's
  // files by other paths than its root's handle; a layout bound to none
  // judges the folders down to the root alone.
  Error JudgeInstanceFolders(const Context& ctx, std::string_view instance_id) const;
  // The folder at path (the root itself or one below it), opened the same
  // way: the held root, then beneath it one component at a time without
  // following a link. A path outside the root is ErrPathEscape; a link or a
  // non-directory on the way ErrUnsafeStorageRoot; a missing folder the
  // lookup's not-found error, unchanged, for the caller to judge.
  Result<fs::Dir> OpenManagedDirectory(const Context& ctx, const std::string& path) const;
  // OpenManagedDirectory, the missing folders of path made first beneath
  // the held root (mkdirat, each opened beneath the one before, never
  // through a link) with mode; created tells whether the last one was made
  // here, so that the caller can secure it on the handle it is given.
  struct MadeDirectory {
    fs::Dir dir;
    bool created = false;
  };
  Result<MadeDirectory> MakeManagedDirectory(const Context& ctx, const std::string& path,
                                             std::uint32_t mode = 0700) const;
  // The root of the storage that holds the instance (this layout's root, or
  // the instance's own storage where the layout resolves one), opened
  // through the platform's held root: the anchor from which every road
  // reaches the instance's folders by handle.
  Result<fs::Dir> OpenStorageRoot(const Context& ctx, std::string_view instance_id) const;
  Result<std::string> Backup(const Context& ctx, std::string_view instance_id) const;
  Result<std::string> Staging(const Context& ctx, std::string_view job_id) const;
  // {root}/tools, created.
  Result<std::string> Tools(const Context& ctx) const;
  // The payload and unpack paths of a package; the package folder is created.
  Result<ToolPackagePaths> ToolPackageCache(const Context& ctx, std::string_view package_id) const;
  // {root}/tools/workspace/{tool}, created.
  Result<std::string> ToolWorkspace(const Context& ctx, std::string_view tool) const;

  // Per-instance resolution (the instance-storage code binds a resolver).
  // No layout gives ErrUnsafeStorageRoot; a bound resolver answers; otherwise
  // a copy without the resolver.
  Result<std::shared_ptr<const DirectoryLayout>> ForInstance(const Context& ctx, std::string_view instance_id) const;

  // The layout a creation clean-up removes from: the clean-up resolver's
  // answer, or a copy without resolvers. ErrUnsafeStorageRoot for an
  // identifier that is not a portable name.
  Result<std::shared_ptr<const DirectoryLayout>> ForInstanceCleanup(const Context& ctx,
                                                                    std::string_view instance_id) const;
  // As ForInstanceCleanup, narrowed to the "instance" folder of a published
  // custom root, which keeps the root and its marker for the storage's own
  // finalisation.
  Result<std::shared_ptr<const DirectoryLayout>> ForInstanceDirectoryCleanup(const Context& ctx,
                                                                             std::string_view instance_id) const;
  // A copy without resolvers whose instance root is root and whose
  // creation's final root is final_root, both direct children of this
  // layout's root (ErrUnsafeStorageRoot otherwise).
  Result<DirectoryLayout> WithCreationCleanupRoot(const Context& ctx, const std::string& root,
                                                  const std::string& final_root) const;
  const std::string& cleanupRoot() const { return cleanup_root_; }

  // Modified copies, for the instance-storage and deletion code.
  DirectoryLayout WithInstanceResolver(InstanceLayoutResolver resolver) const;
  DirectoryLayout WithCleanupResolver(InstanceLayoutResolver resolver) const;
  DirectoryLayout WithDirectInstance(bool direct) const;
  DirectoryLayout WithCleanupRoot(std::string root, std::string final_root) const;
  // A copy whose instance root the group may write in as well as the
  // service (the local users, to whom an instance's unrestricted files
  // belong): its entries pass the judgement of that one folder.
  DirectoryLayout WithInstanceRootOpenTo(std::optional<std::uint32_t> group) const;
  // A copy whose OpenInstanceRoot judges the folders handed to the game,
  // the accounts let write there read from accounts at each open; the
  // layouts ForInstance gives inherit it.
  DirectoryLayout WithHandedFolderJudgement(HandedFolderAccountsResolver accounts) const;

  const std::string& cleanupFinalRoot() const { return cleanup_final_root_; }
  const InstanceLayoutResolver& resolveCleanup() const { return resolve_cleanup_; }

 private:
  friend Result<DirectoryLayout> OpenDirectoryLayout(const Context&, const StorageRootCandidate&,
                                                     std::shared_ptr<DirectoryPlatform>);
  friend Result<DirectoryLayout> OpenDirectoryLayoutAt(const StorageRootCandidate&, CanonicalRoot,
                                                       std::shared_ptr<DirectoryPlatform>);
  Error check() const;
  Error verify(const Context& ctx, const std::string& path) const;
  Result<InstanceDirectories> instanceHere(const Context& ctx, std::string_view instance_id) const;
  // OpenInstanceRoot of this layout; none when a folder on the way is
  // missing and missing_ok.
  Result<std::optional<fs::Dir>> openInstanceRootHere(const Context& ctx, std::string_view instance_id,
                                                      bool missing_ok) const;
  // The folders of the instance held at root handed to its game, judged
  // with accounts let write there (JudgeInstanceFolders' second half).
  Error judgeHandedHere(const Context& ctx, const fs::Dir& root, std::string_view instance_id,
                        const HandedFolderAccounts& accounts) const;
  Error makeFolders(const Context& ctx, const std::string& rel) const;

  InstanceLayoutResolver resolve_cleanup_;
  std::string cleanup_root_;
  std::string cleanup_final_root_;
  InstanceLayoutResolver resolve_instance_;
  bool direct_instance_ = false;
  std::optional<std::uint32_t> instance_root_open_to_;
  HandedFolderAccountsResolver handed_accounts_;
  CanonicalRoot root_;
  std::shared_ptr<DirectoryPlatform> platform_;
};

// Opens the layout of a candidate over the platform.
Result<DirectoryLayout> OpenDirectoryLayout(const Context& ctx, const StorageRootCandidate& candidate,
                                            std::shared_ptr<DirectoryPlatform> platform);

// The layout of a root the caller established itself (its identity read
// from a handle it holds): nothing is looked up on disk here; the platform
// checks every later use as usual.
Result<DirectoryLayout> OpenDirectoryLayoutAt(const StorageRootCandidate& candidate, CanonicalRoot root,
                                              std::shared_ptr<DirectoryPlatform> platform);

// ErrUnsafeStorageRoot unless the identity is 1 to 256 bytes and the path is
// absolute, clean and not the file system root.
Error validateCanonicalRoot(const CanonicalRoot& root);

}  // namespace qb::gamehost
