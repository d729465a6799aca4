// Mod start-up preparation: what a game start does with a mod loader the mod
// manager committed into its install. The loader's files must still be the
// committed ones, no launch argument or inherited variable may steer the
// loader, and on Linux the loader's own environment (its preload library
// checked by handle against its committed digest) is added.
//
//   parts.Start.Extension = ModStartupExtension(host, OpenModManagementFiles, false);  // for mod management
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/instance.h"
#include "modmanager/executor/families/loader/doorstop.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::modmanager::executor {
class ManagedFiles;
}

namespace qb::gamehost::execution {

class AdapterSource;
class Host;

// The host's start extension, which mod management's parts carry
// (ModManagementParts::Start): every game start re-checks the mod lifecycle
// and launches a committed mod loader exactly as committed, through the
// files the factory opens. host must outlive it.
runtime::StartExtension ModStartupExtension(Host& host, ModManagementFileFactory files, bool local_takeover_layout);

// The extension itself: the process description unchanged for an instance
// without a committed loader (or one the mod manager cannot name), else the
// one modStartupSpec builds. With the local takeover layout the instance's
// local protection must be settled and the adapter's mutable roots are kept
// out of the files.
Result<runtime::ProcessSpec> prepareModStartup(Host& host, const Context& ctx,
                                               const runtime::PreparedInstance& prepared,
                                               const runtime::ProcessSpec& spec, const ModManagementFileFactory& files,
                                               bool local_takeover_layout);

// The game's own paths that no mod may touch: the install's entrypoints
// and the INSTALL and CONFIG targets of its configuration bindings, from
// the instance's adapter for an update. A non-empty entrypoint must be one
// of them (and the profile's own).
Result<std::vector<modmanager::ports::ManagedPath>> ModProtectedPaths(
    AdapterSource& adapters, const Context& ctx, const modmanager::domain::InstanceContext& instance,
    const modmanager::domain::RelativePath& entrypoint);

// The system this node starts games on.
inline constexpr std::string_view kModStartupLinux = "linux";

// The process description a start launches for a committed loader:
// MOD_RECOVERY_REQUIRED for a set that is not consistent or lacks the loader's
// member of its generation, MOD_FILE_CONFLICT for loader files that are not
// the committed ones, MOD_CAPABILITY_UNAVAILABLE for another system or files
// that cannot resolve start-up files. Inherited variables named "DOORSTOP_*"
// or "LD_PRELOAD", whatever their case, are removed; the start-up environment
// is the loader's while its package is enabled, else empty.
Result<runtime::ProcessSpec> modStartupSpec(const Context& ctx, std::string_view platform, const ModSet& actual,
                                            const ModManagementFileSet& files,
                                            const runtime::ProcessSpec& spec);

// The protected paths of one loaded adapter for the instance's game (the
// body of ModProtectedPaths above).
Result<std::vector<modmanager::ports::ManagedPath>> modProtectedPaths(const adapter::Loaded& loaded,
                                                                      std::string_view game_id,
                                                                      const modmanager::domain::RelativePath& entrypoint);

// The start-up files over an opened managed file port and its roots.
std::shared_ptr<modmanager::executor::families::loader::StartupFiles> newManagedStartupFiles(
    std::shared_ptr<modmanager::executor::ManagedFiles> files, const ModManagementRoots& roots);

}  // namespace qb::gamehost::execution
