// The mods of a game deployment: whether a deployment carries the
// instance's committed mod set and which, the mod stage its candidate is
// staged in, the preserve of the mod files into the candidate at
// verification, the check at the install switch, the seal of a locally
// protected candidate, the rebinding of that protection after the swap, and
// the discard of the stages of a deployment that never activated.
//
// The mod manager takes part through what the assembly composed of it,
// read at each use (GameDeploymentModParts::Mods: the journal view, the game
// update's authorisation, file factory and platform part); without a
// journal no instance has mods to carry. An instance with mods is carried
// only by an UPDATE_INSTANCE with the authorisation and the file factory in
// place: everything else is refused before the install changes.
//
//   GameDeploymentMods mods(parts);
//   QB_CHECK(mods.bindModGameStage(ctx, plan, record));
//   plan.modSet = QB_TRY(mods.gameDeploymentMods(ctx, command, plan, nullptr));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/execution/modstorage/deployment_mod_parts.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::execution::deploy {

struct gameDeploymentPlan;

struct GameDeploymentModParts {
  ::qb::gamehost::Journal* Journal = nullptr;
  deployment::GameDeploymentActivator* Activator = nullptr;
  runtime::NativeAdapter* Native = nullptr;
  // The instance's six directories (the directory layout's Instance).
  std::function<Result<InstanceDirectories>(const Context&, std::string_view instance_id)> Layout;
  // The held root of the instance's storage (the layout's OpenStorageRoot):
  // the stages below the instance's temporary folder are cleared beneath it.
  // Absent: the discard of a mod game stage refuses.
  std::function<Result<fs::Dir>(const Context&, std::string_view instance_id)> StorageRoot;
  const ::qb::Clock* Clock = nullptr;
  // The instance's private mod paths; absent: MOD_CAPABILITY_UNAVAILABLE
  // wherever the roots are needed.
  std::function<Result<ModPrivatePaths>(const Context&, std::string_view instance_id, const InstanceDirectories&)>
      PrivatePaths;
  // Mod management's parts as the assembly composed them (the host's);
  // absent: no instance has mods to carry.
  std::function<DeploymentModParts()> Mods;
};

class GameDeploymentMods final {
 public:
  explicit GameDeploymentMods(GameDeploymentModParts parts) : parts_(std::move(parts)) {}
  ~GameDeploymentMods() = default;

  using beforeProofCheck = std::function<Error(const ModSet&)>;
  Result<std::optional<ModSet>> gameDeploymentMods(const Context& ctx, const Command& command,
                                                   const gameDeploymentPlan& plan, const beforeProofCheck& before);
  Result<std::pair<std::string, std::string>> modGameStage(const Context& ctx,
                                                           const deployment::GameDeploymentRecord& record);
  Error bindModGameStage(const Context& ctx, gameDeploymentPlan& plan, const deployment::GameDeploymentRecord& record);
  struct resolvedRoots {
    ModManagementRoots roots;
    bool protectedRoots = false;
  };
  Result<resolvedRoots> modGameDeploymentRoots(const Context& ctx, const gameDeploymentPlan& plan,
                                               std::string_view instance_id);

  Error stageGameDeploymentMods(const Context& ctx, const gameDeploymentPlan& plan,
                                const deployment::GameDeploymentRecord& record);
  Error verifyModSwitch(const Context& ctx, const gameDeploymentPlan& plan,
                        const deployment::GameDeploymentRecord& record, const ModSet& set);
  // The check the activator runs before the swap of an update.
  Error checkModSwitch(const Context& ctx, const Command& command, const gameDeploymentPlan& plan,
                       const deployment::GameDeploymentRecord& record);
  Error sealModGameDeployment(const Context& ctx, const gameDeploymentPlan& plan,
                              const deployment::GameDeploymentRecord& record, const ModManagementRoots& roots,
                              const runtime::InstanceIdentity& identity, const std::string& finished_tool_sid);
  Error rebindModGameDeployment(const Context& ctx, const gameDeploymentPlan& plan,
                                const deployment::GameDeploymentRecord& record,
                                const runtime::InstanceIdentity& identity);
  // (discard completed, error); staging_parent is the ordinary stages'
  // parent, empty when unknown.
  std::pair<bool, Error> discardUnactivatedGameStages(const Context& ctx,
                                                      const deployment::GameDeploymentRecord& record,
                                                      const std::string& staging_parent);
  Error sealModSteamToolStage(const Context& ctx, const gameDeploymentPlan& plan,
                              const deployment::GameDeploymentRecord& record,
                              const runtime::InstanceIdentity& tool);

  bool hasCreateToolStage() const { return static_cast<bool>(platform().CreateToolStage); }
  ModGameUpdatePlatform platform() const { return gameUpdate().Platform; }

 private:
  // The mod journal as composed; null without one.
  std::shared_ptr<ModLifecycleJournal> journal() const;
  // The game update parts as composed; each member absent without them.
  ModGameUpdateParts gameUpdate() const;
  Result<std::string> preservePayload( const deployment::GameDeploymentRecord& record,
                                      const ModSet& set, const fs::Dir& staging);
  // The stage at path beneath the held root of the instance's storage.
  Result<fs::Dir> heldStage(const Context& ctx, std::string_view instance_id, const std::string& path) const;
  GameDeploymentModParts parts_;
};

// The paths of the new release no mod file may touch: install/ mutable
// roots and required entrypoints, save and log roots, config binding and
// render targets.
std::vector<std::string> modProtectedPaths(const gameDeploymentPlan& plan);

}  // namespace qb::gamehost::execution::deploy
