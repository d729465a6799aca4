// The game host's side of the mod manager's file port: where an instance's
// private mod directories live, and the lease-bound per-instance storage the
// commit executor reaches the instance's files through. Every read, write,
// removal, listing and flush is preceded by a fresh check that the mod
// management lease is still valid and that the instance's directories are
// still the ones the lease was granted for: a storage-root switch, a released
// lease or a replaced journal or supervisor makes the next operation fail
// instead of touching a directory that no longer belongs to the operation.
//
//   ModInstanceStorage storage(env, lease, OpenModManagementFiles);
//   ports::InstanceStorage files = QB_TRY(storage.ForInstance(ctx, instance));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/execution/core/mod_file_values.h"
#include "gamehost/execution/core/host_ports.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "modmanager/executor/families/loader/doorstop.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

class AdapterSource;

// Opens the four roots from the anchors of the layouts that hold them
// (INSTALL and CONFIG the instance's storage, TEMPORARY and MOD_JOURNAL the
// private layout of paths, where they are made owner only and secured as
// their roots when missing) and records in roots.Identities the identity
// read on each handle. roots must name paths' own private folders (else
// MOD_PLAN_STALE); a missing install or configuration folder is an error.
Error AnchorModManagementRoots(const Context& ctx, const ModInstancePrivatePaths& paths, ModManagementRoots& roots);

// The managed files' options over the four roots, by the names the journal
// records them under, for the instance account the identity names; refused
// (capability unavailable) when the identity names no account of its own.
Result<modmanager::executor::ManagedFileOptions> ModManagedFileOptions(const ModManagementRoots& roots,
                                                                       const runtime::InstanceIdentity& identity);

// The real factory: the managed file port over the four roots, for the
// instance account the identity names, each root refused unless it is the
// directory roots.Identities records (AnchorModManagementRoots); the
// install and configuration directories must already be secured for mod
// management.
Result<ModManagementFileSet> OpenModManagementFiles(const Context& ctx, const ModManagementRoots& roots,
                                                    const runtime::InstanceIdentity& identity);

// A private mod folder of an instance (its TEMPORARY root, say) as a held
// handle: reached from the file system root through held handles, never
// through a link, and the service's own (its owner, writable by no one
// else), so that a folder another account put in its place on custom
// storage is refused rather than used.
Result<fs::Dir> OpenModPrivateFolder(const std::string& path);

// What the storage borrows its validity from: the mod management lease of
// one instance. The lease's mutex serialises its own checks and every file
// operation opened under it.
// With the local takeover layout: the paths below INSTALL and CONFIG that
// the instance's game writes itself, as its verified adapter's selected
// installation profile names them (ModTakeoverMutableRoots).
using ModTakeoverLayout =
    std::function<Result<std::vector<modmanager::ports::ManagedPath>>(const Context&, std::string_view instance)>;

// The mutable roots of the instance's selected installation profile, for a
// lease of host_id granted for game_id: MOD_PLAN_STALE without such a
// profile, when the desired instance's installation target names another
// profile, when the instance is not desired STOPPED, or when the manifest is
// of another game; the installation must be ready to start. An instance
// without an installation target (a game installed by its adapter's legacy
// recipe) has none.
Result<std::vector<modmanager::ports::ManagedPath>> ModTakeoverMutableRoots(Journal& journal, AdapterSource& adapters,
                                                                            const Context& ctx,
                                                                            std::string_view host_id,
                                                                            std::string_view instance,
                                                                            std::string_view game_id);

class ModStorageLease {
 public:
  virtual ~ModStorageLease() = default;
  // The instance the lease was granted for.
  virtual std::string InstanceID() const = 0;
  // The lease is still valid; with fresh, the grant is asked of the server
  // again.
  virtual Error Confirm(const Context& ctx, bool fresh) REQUIRES(Mutex()) = 0;
  // The lease holds the operation's recovery gate: writes may begin.
  virtual bool GateHeld() const = 0;
  // Not released and its runtime lease still live; read without the mutex.
  virtual bool Live() const = 0;
  virtual sync::Mutex& Mutex() = 0;
};

// The private directories of an instance: below the service root's state
// folder when the instance's install shares its volume, else below the
// instance's own "modmanager" folder.
Result<ModInstancePrivatePaths> modInstancePrivatePaths(const Context& ctx,
                                                        const std::shared_ptr<const DirectoryLayout>& managed,
                                                        const std::shared_ptr<const DirectoryLayout>& service,
                                                        const std::string& instance, const InstanceDirectories& dirs);
// The same from the host environment's current layouts.
Result<ModInstancePrivatePaths> ModInstancePrivatePathsFor(const Context& ctx, HostEnvironment& env,
                                                           const std::string& instance);

// The paths under INSTALL or CONFIG that the game itself writes, from an
// installation layout: its save roots, log roots and mutable roots, each
// "<root>/<path>" with the root name in any case; other roots are skipped,
// repeats dropped (the first keeps its place). A candidate under INSTALL or
// CONFIG that is not a valid managed path fails the whole call with
// MOD_CAPABILITY_UNAVAILABLE.
Result<std::vector<modmanager::ports::ManagedPath>> modMutableRoots(const adapter::InstallationLayout& layout);

// The lease-bound managed storage of one mod management lease. The
// environment, the lease and the factory outlive it. The files it hands out
// also answer the native configuration facts; without startupArguments
// their NativeStartupArguments is MOD_CAPABILITY_UNAVAILABLE.
class ModInstanceStorage final : public modmanager::ports::ManagedStorage {
 public:
  // takeover is set exactly with the local takeover layout: an instance's
  // roots then carry the paths its game writes itself.
  ModInstanceStorage(HostEnvironment& env, ModStorageLease& lease, ModManagementFileFactory files,
                     ModNativeStartupArguments startupArguments = {}, ModTakeoverLayout takeover = {})
      : env_(env),
        lease_(lease),
        files_(std::move(files)),
        startupArguments_(std::move(startupArguments)),
        takeover_(std::move(takeover)) {}

  // MOD_NOT_FOUND for another instance than the lease's; the lease's,
  // the layouts' (a storage binding that does not verify among them), the
  // adapter's and the factory's errors pass through.
  Result<modmanager::ports::InstanceStorage> ForInstance(const Context& ctx, const modmanager::domain::ID& instance) override;

 private:
  HostEnvironment& env_;
  ModStorageLease& lease_;
  ModManagementFileFactory files_;
  ModNativeStartupArguments startupArguments_;
  ModTakeoverLayout takeover_;
};

}  // namespace qb::gamehost::execution
