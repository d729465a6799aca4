// What the game deployments read of mod management: the mod journal with
// the instance's private mod paths, and the parts that let a game update
// carry an instance's mods (the authorisation, the file factory, the host
// platform's part). Mod management gives the parts when New composes it
// (assembly.h); the deploy road's deployments read them from the host at
// each use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::execution {

using deployment::ModManagementRoots;
using deployment::ModSet;

using ModGameUpdateAuthorization = std::function<Error(const Context&, const Command&,
                                                       const distribution::GameReleaseV1&, const ModSet&)>;

// The host platform's part; each member may be absent.
struct ModGameUpdatePlatform {
  std::function<Result<std::string>(const Context&, const std::string& instance_id)> StageParent;
  // Makes the tool's stage name in parent, the instance's game-update
  // folder StageParent gave.
  std::function<Error(const Context&, const std::string& instance_id, const std::string& parent,
                      const std::string& name)>
      CreateToolStage;
  std::function<Result<std::string>(const Context&, const ModManagementRoots&, const std::string& stage,
                                    const runtime::InstanceIdentity&, const std::string& previous,
                                    const std::string& finished_tool_sid)>
      SealLocalRoot;
  std::function<Result<std::string>(const Context&, const ModManagementRoots&, const runtime::InstanceIdentity&)>
      FingerprintLocalRoot;
};

// The instance's private mod directories the roots are made of.
struct ModPrivatePaths {
  std::string Temporary;
  std::string Journal;
  // The identity of each of the four roots over the directories asked for,
  // read on descriptors opened from their storage's anchors
  // (ModManagementRoots::Identities).
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> Identities;
};

// What a game update needs of mod management to carry an instance's mods;
// an update of an instance with mods is refused while a member it needs is
// absent.
struct ModGameUpdateParts {
  ModGameUpdateAuthorization Authorization;
  ModManagementFileFactory Files;
  ModGameUpdatePlatform Platform;
};

// What the deployments read of mod management as the assembly composed it.
struct DeploymentModParts {
  // The mod manager's journal; absent: no instance has mods to carry.
  std::shared_ptr<ModLifecycleJournal> Journal;
  // Absent, or a member absent: an update of an instance with mods that
  // needs it is refused.
  std::shared_ptr<const ModGameUpdateParts> GameUpdate;
};

}  // namespace qb::gamehost::execution
