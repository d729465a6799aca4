// What mod management installs into the game deployments: the mod journal
// with the instance's private mod paths, and the hooks that let a game
// update carry an instance's mods (the authorisation, the file factory, the
// host platform's part). The deploy road's deployments implement it; the
// mods road and mod management reach it through the deploy road's facts.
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

class DeploymentModHooks {
 public:
  // Both called once by mod management before deployments run.
  virtual void SetModLifecycleJournal(std::shared_ptr<ModLifecycleJournal> journal,
                                      std::function<Result<ModPrivatePaths>(const Context&, std::string_view,
                                                                            const InstanceDirectories&)>
                                          private_paths) = 0;
  virtual void SetModGameUpdateAuthorization(ModGameUpdateAuthorization authorization,
                                             ModManagementFileFactory files, ModGameUpdatePlatform platform) = 0;

 protected:
  ~DeploymentModHooks() = default;
};

}  // namespace qb::gamehost::execution
