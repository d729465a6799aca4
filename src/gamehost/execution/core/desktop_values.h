// The plain values the desktop and the execution hand each other across the
// faces (desktop_faces.h) and the assembly's options: the volumes a storage
// root may be chosen from, where a managed export is copied to, the Workshop
// tool's settings, an instance's mod roots and private folders, the files a
// mod file factory opens and an instance as Workshop work sees it. The
// roads that make or read them include this too, so it stands below them,
// in the core; what computes them stays with its road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/deploy/toolworkspace/workshop_tool.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost {
class DirectoryLayout;
}  // namespace qb::gamehost
namespace qb::modmanager::ports {
class InstanceFiles;
class InventoryFiles;
class RecoveryFiles;
}  // namespace qb::modmanager::ports
namespace qb::modmanager::executor::families::loader {
class StartupFiles;
}  // namespace qb::modmanager::executor::families::loader

namespace qb::gamehost::execution {

// What the Workshop SteamCMD tool lent to mod management is built with,
// given to the assembly in its options so the deploy road makes the tool
// once, with signed game distribution, before anything may borrow it.
struct WorkshopToolSettings {
  // The trusted tools (tool identifier to package digest); none: no tool is
  // made, and Workshop preparation refuses.
  std::map<std::string, std::string> Tools;
  // The shared Workshop workspace and its size; empty: none of its own.
  std::string Workspace;
  std::uint64_t WorkspaceBytes = 0;
  // Each instance's own Workshop workspace; absent: every instance uses the
  // shared tool. When given, both of its functions are required.
  std::optional<toolworkspace::WorkshopInstanceWorkspace> Instances;
};

// The private mod directories of one instance (modstorage/mod_instance_storage.h).
struct ModInstancePrivatePaths {
  std::string Root;
  std::string Temporary;  // served as the root TEMPORARY
  std::string Journal;    // served as the root MOD_JOURNAL
  std::string GameUpdates;
  std::string Cache;
  std::string WorkshopContent;
  std::string WorkshopWork;
  // The service's root and the instance's install directory are on
  // different volumes: the private directories then live in the instance.
  bool CrossVolume = false;
  // The layout that contains Temporary, Journal and GameUpdates.
  std::shared_ptr<const DirectoryLayout> layout;
  // The layout that governs the instance.
  std::shared_ptr<const DirectoryLayout> instanceLayout;
};

// The roots handed to the file factory.
using deployment::ModManagementRoots;

// The files a factory opened; the optional roles are explicit.
struct ModManagementFileSet {
  std::shared_ptr<modmanager::ports::InstanceFiles> Files;       // required
  std::shared_ptr<modmanager::ports::RecoveryFiles> Recovery;    // optional: the same files' recovery
  std::shared_ptr<modmanager::ports::InventoryFiles> Inventory;  // optional: the same files' listing
  // Optional: the host paths of the loader's start-up files, each checked
  // by handle against its committed digest (a game start on Linux).
  std::shared_ptr<modmanager::executor::families::loader::StartupFiles> Startup;
};

using ModManagementFileFactory = std::function<Result<ModManagementFileSet>(
    const Context& ctx, const ModManagementRoots& roots, const runtime::InstanceIdentity& identity)>;

// The game's start-up arguments of an instance, resolved exactly as its
// start resolves them (the assembly's ModNativeStartupArguments).
using ModNativeStartupArguments =
    std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view instance)>;

}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution::data {

// What a volume source reports of one volume (data/storage_root_candidates.h).
struct StorageRootVolume {
  std::string VolumeRoot;
  std::string Filesystem;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string VolumeIdentity;
};

class StorageRootVolumeSource {
 public:
  virtual ~StorageRootVolumeSource() = default;
  virtual Result<std::vector<StorageRootVolume>> ListStorageRootVolumes(const Context& ctx) = 0;
};

// Where the desktop copy of a managed export writes
// (data/managed_data_export.h): the number of bytes it took of those given.
using ManagedExportTarget = std::function<Result<std::size_t>(std::span<const std::byte>)>;

struct DesktopManagedExportCopy {
  // Set once the export produced it, also alongside a later error.
  std::optional<ManagedDataExportArtifactResult> Artifact;
  Error Err;
};

}  // namespace qb::gamehost::execution::data

namespace qb::gamehost::execution::mods {

// An instance's mod roots with the account its game runs as: what the mods
// road hands the native mod runtime (ModsRoad::ModNativeRoots).
struct ModNativeInstance {
  deployment::ModManagementRoots Roots;
  runtime::InstanceIdentity Identity;
};

// An instance as Workshop work sees it: its signed desired entry, the
// directories mod management may touch, the account its game runs as, the
// process it would be launched with, the installed build and whether its
// game runs, with one digest over all of it so that two readings can be
// compared (mods/mod_workshop_instance.h). The mods road computes it
// (ModsRoad::ModWorkshopInstance for a preflight,
// ModsRoad::ModWorkshopCommitInstance for a commit).
//
//   execution::ModsFace mods = assembly.DesktopMods();
//   ModWorkshopInstance before = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   ...
//   ModWorkshopInstance after = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   if (after.SHA256 != before.SHA256) { /* something moved */ }
struct ModWorkshopInstance {
  DesiredInstance Desired;
  deployment::ModManagementRoots Roots;
  runtime::InstanceIdentity Identity;
  runtime::ProcessSpec Process;
  std::string BuildIdentity;  // the installed build's upstream identity
  bool Running = false;
  modmanager::domain::Digest SHA256;
};

// Only the flag and the digest have a JSON form; the facts stay in the
// process.
QB_JSON_FIELDS(ModWorkshopInstance, field("Running", &ModWorkshopInstance::Running),
               field("SHA256", &ModWorkshopInstance::SHA256));

}  // namespace qb::gamehost::execution::mods
