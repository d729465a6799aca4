// Recipe plans: one recipe of a verified adapter turned into typed actions
// that carry everything their executor needs (the resolved profile and
// artifact, the rendered configuration values, the executable path and
// argument vector, the port assignment), so that no executor reads the
// manifest again. Building a plan has no side effects.
//
//   adapter::PlanInput in{.Recipe = adapter::RecipeInstall, .Config = validated, .Ports = ports};
//   adapter::Plan plan = QB_TRY(loaded.BuildPlan(in));          // load.h
//   for (const adapter::Action& a : plan.Actions) {
//     if (const auto* install = a.As<adapter::InstallationAction>()) { ... deployment pipeline ... }
//     else QB_CHECK(executor.Execute(ctx, a));                      // gamehost/running/primitive/executor.h
//   }
//
// Who builds what: the install handler the install recipe with the submitted
// configuration; start the start recipe with the configuration, ports and
// memory limit; update the update recipe without inputs; maintenance player
// counting the health recipe with ports only; the desktop drain the stop
// recipe without inputs. A plan is refused outside the load purpose, and a
// revoked adapter yields only argument-free stop actions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "gamehost/adapter/config_values.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

// Every failure of plan building wraps this, except the configuration
// check's own errors when bound configuration files are completed.
inline const Error ErrRecipeInvalid = Error::New("game adapter recipe cannot be interpreted");

enum RecipeKind : std::uint8_t {
  RecipeInstall = 1,
  RecipeUpdate = 2,
  RecipeVerify = 3,
  RecipeStart = 4,
  RecipeStop = 5,
  RecipeHealth = 6,
};

// The recipe of a kind from 1 to 6; callers check the kind first.
const Recipe& selectRecipe(RecipeKind kind, const RecipeSet& recipes);

// Valid only when both ports lie in 1..65535.
struct PortAssignment {
  std::int64_t ListenPort = 0;
  std::int64_t JoinPort = 0;
  friend bool operator==(const PortAssignment&, const PortAssignment&) = default;
};

// An argument completed by the primitive executor: Prefix + the absolute
// path of InstallRelativePath under the install directory (or under the
// instance root when InstanceRoot) + Suffix. "/"-separated.
struct ManagedArgvFragment {
  std::string InstallRelativePath;
  std::string Prefix;
  std::string Suffix;
  bool InstanceRoot = false;
  friend bool operator==(const ManagedArgvFragment&, const ManagedArgvFragment&) = default;
};

// An environment variable whose value the primitive executor builds from
// paths under the install directory.
struct ManagedEnvironmentVariable {
  std::string Name;
  std::vector<std::string> InstallRelativePaths;
  friend bool operator==(const ManagedEnvironmentVariable&, const ManagedEnvironmentVariable&) = default;
};

struct PlanInput {
  RecipeKind Recipe{};
  ValidatedConfig Config;
  std::map<std::string, PortAssignment> Ports;
  std::uint64_t MemoryLimitBytes = 0;
  std::map<std::string, bool> AcceptedLicenses;
  std::map<std::string, std::vector<std::string>> ModIDsByStep;
  std::map<std::string, std::string> PlayerReferencesByStep;
};

// DISTRIBUTION step of a legacy (below protocol minor 7) manifest.
struct DistributionAction {
  std::string ID;
  std::string Operation;  // RESOLVE, FETCH, VERIFY
  DistributionArtifact Artifact;
};

// ARCHIVE step of a legacy manifest.
struct ArchiveAction {
  std::string ID;
  std::string Operation;  // EXTRACT, VALIDATE, ACTIVATE
  DistributionArtifact Artifact;
  std::string TargetRelativePath;
};

// DISTRIBUTION step with DISTRIBUTION_V2: run by the deployment pipeline,
// never by the primitive executor.
struct InstallationAction {
  std::string ID;
  std::string Operation;  // RESOLVE, ACQUIRE, VERIFY, ACTIVATE
  std::string InstallationProfileID;
};

// ConfigRenderAction: render_action.h.

// PROCESS step. Paths are relative to the instance root ("install/..." for
// files of the install tree). Only a START carries an argument vector; the
// executor turns it into the supervisor's ProcessSpec.
struct ProcessAction {
  std::string ID;
  std::string Operation;  // START, GRACEFUL_STOP, FORCE_TERMINATE, CHECK_ALIVE
  std::string ExecutableRelativePath;
  std::string WorkingDirectoryRelativePath;
  std::vector<std::string> Argv;
  std::map<std::size_t, ManagedArgvFragment> InstallManagedArgv;  // argv index -> placeholder
  std::vector<ManagedEnvironmentVariable> InstallManagedEnvironment;
  std::int64_t GracefulStopTimeoutSeconds = 0;
};

struct HealthQueryAction {
  std::string ID;
  HealthProfile Profile;
  std::optional<PortAssignment> Port;
};

struct SaveAction {
  std::string ID;
  std::string Operation;  // CREATE_CONSISTENCY_POINT, SNAPSHOT, VALIDATE, RESTORE
  SaveProfile Profile;
  // Every config render target of the manifest, each once.
  std::vector<std::string> ExcludedRelativePaths;
  // The save roots of the selected installation profile's layout.
  std::vector<std::string> SaveRoots;
};

struct ModAction {
  std::string ID;
  std::string Operation;
  ModProfile Profile;
  std::vector<std::string> ModIDs;
};

struct PlayerAction {
  std::string ID;
  std::string Operation;  // LIST, KICK, BAN, UNBAN, WHITELIST_ADD, WHITELIST_REMOVE
  PlayerProfile Profile;
  std::string PlayerReference;
};

// One typed action; the closed set of nine kinds, nothing else can stand in
// a plan.
class Action {
 public:
  using Kind = std::variant<DistributionAction, ArchiveAction, InstallationAction, ConfigRenderAction, ProcessAction,
                            HealthQueryAction, SaveAction, ModAction, PlayerAction>;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  Action(T&& action) : kind_(std::forward<T>(action)) {}  // NOLINT(google-explicit-constructor)

  // The step_id of the step the action came from.
  const std::string& StepID() const {
    return std::visit([](const auto& a) -> const std::string& { return a.ID; }, kind_);
  }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&kind_);
  }
  template <typename T>
  T* As() {
    return std::get_if<T>(&kind_);
  }
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

struct Plan {
  RecipeKind Recipe{};
  // Bound configuration files first (install, update and start), then one
  // action per recipe step in step order.
  std::vector<Action> Actions;
  std::vector<Action> RollbackActions;
};

}  // namespace qb::gamehost::adapter
