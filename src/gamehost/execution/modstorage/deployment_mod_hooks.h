// What mod management gives the game deployments when it attaches to the
// assembly: the mod journal with the instance's private mod paths, and the
// parts that let a game update carry an instance's mods (the authorisation,
// the file factory, the host platform's part). The deploy road's
// deployments implement it; the assembly's attachment of mod management
// reaches it through the mods road and the deploy road's facts.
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

// Everything mod management gives the deployments, in one attachment.
struct DeploymentModAttachment {
  // The mod manager's journal; absent: no instance has mods to carry.
  std::shared_ptr<ModLifecycleJournal> Journal;
  // The instance's private mod paths; absent: MOD_CAPABILITY_UNAVAILABLE
  // wherever the roots are needed.
  std::function<Result<ModPrivatePaths>(const Context&, std::string_view, const InstanceDirectories&)> PrivatePaths;
  ModGameUpdateParts GameUpdate;
};

inline const Error ErrDeploymentModsAttached = Error::New("mod management is already attached to the game deployments");

class DeploymentModHooks {
 public:
  // Called once, by the assembly's attachment of mod management, before any
  // deployment runs; a second attachment is refused
  // (ErrDeploymentModsAttached).
  virtual Error AttachMods(DeploymentModAttachment attachment) = 0;

 protected:
  ~DeploymentModHooks() = default;
};

}  // namespace qb::gamehost::execution
