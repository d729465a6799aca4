// The values an instance's mod files are opened from and with: its private
// mod directories, the roots handed to a file factory, the files a factory
// opened and the game's start-up arguments. The desktop supplies the
// factory, modstorage/ builds the files; what opens them stays there, and
// the file roles they carry are only declared here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/deploy/deployment/mod_roots.h"
#include "gamehost/nodestate/runtime/paths.h"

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
