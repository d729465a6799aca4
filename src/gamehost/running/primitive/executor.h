// The primitive executor: routes each typed action of a recipe plan
// (gamehost/adapter/plan.h) to the runtime bound for the work at hand, and
// turns a START process action into the supervisor's ProcessSpec with every
// path confined to the instance. Also the projection of an installation
// profile's layout onto an instance root.
//
// Bindings: the install runtime (configuration rendering, the distribution
// runtime of fetch.h and the archive runtime of archive.h; its other
// operations answer ErrPrimitiveUnavailable), the start runtime
// (configuration rendering and health queries) and the mod runtime (mod
// actions only). Installation actions belong to the deployment pipeline and
// process actions to the supervisor; Execute refuses both.
//
//   PrimitiveExecutor exec(installRuntime);
//   for (const adapter::Action& a : plan.Actions) {
//     if (a.As<adapter::InstallationAction>()) continue;  // the pipeline's
//     QB_CHECK(exec.Execute(ctx, a));
//   }
//   runtime::ProcessSpec spec = QB_TRY(exec.ProcessSpec(paths, *plan.Actions[i].As<adapter::ProcessAction>()));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"

namespace qb::gamehost {

// A primitive the bound runtime does not offer, or an action not acceptable
// to run.
inline const Error ErrPrimitiveUnavailable = Error::New("game host primitive is unavailable");

// The result fields a health query reported (HEALTHY, PLAYER_COUNT, ...).
using HealthQueryFields = std::map<std::string, adapter::ConfigValue>;

// The work each action kind stands for. Implementations answer
// ErrPrimitiveUnavailable for what they do not offer.
class PrimitiveRuntime {
 public:
  virtual ~PrimitiveRuntime() = default;
  virtual Error ExecuteArchive(const Context& ctx, const adapter::ArchiveAction& action) = 0;
  virtual Error ExecuteDistribution(const Context& ctx, const adapter::DistributionAction& action) = 0;
  virtual Error ExecuteMod(const Context& ctx, const adapter::ModAction& action) = 0;
  virtual Error ExecutePlayer(const Context& ctx, const adapter::PlayerAction& action) = 0;
  virtual Error ExecuteSave(const Context& ctx, const adapter::SaveAction& action) = 0;
  virtual Result<HealthQueryFields> QueryHealth(const Context& ctx, const adapter::HealthQueryAction& action) = 0;
  virtual Error RenderConfig(const Context& ctx, const adapter::ConfigRenderAction& action) = 0;
};

// The environment variables an installation profile may set on Linux.
inline constexpr std::string_view kManagedEnvironmentNames[] = {"LD_LIBRARY_PATH"};

class PrimitiveExecutor {
 public:
  // The runtime is borrowed and must outlive the executor.
  explicit PrimitiveExecutor(PrimitiveRuntime& runtime) : runtime_(runtime) {}

  // The bound runtime's failure for the action's kind (a health query's
  // result is dropped). A ProcessAction is "%w: process action requires
  // ProcessSupervisor"; an InstallationAction ErrPrimitiveUnavailable.
  Error Execute(const Context& ctx, const adapter::Action& action) const;

  // The process a START describes: executable under paths.Install, working
  // directory under paths.Root, managed arguments completed under their
  // roots, the managed environment, a stop time-out of 30 to 600 s. The
  // first bad path or argument refuses the whole process, with
  // ErrPrimitiveUnavailable or the UNSAFE_MANAGED_PATH refusal.
  Result<runtime::ProcessSpec> ProcessSpec(const runtime::InstancePaths& paths,
                                           const adapter::ProcessAction& action) const;

 private:
  PrimitiveRuntime& runtime_;
};

// NAME=value entries, each value the absolute paths under installDir joined
// with ":"; a path holding ":" or a NUL character is refused.
Result<std::vector<std::string>> managedProcessEnvironment(
    std::string_view installDir, const std::vector<adapter::ManagedEnvironmentVariable>& variables);

// An installation layout projected onto an instance root: absolute, clean
// paths in the declared order.
class ManagedGameLayout {
 public:
  const std::string& root() const { return root_; }
  const std::vector<std::string>& mutableRoots() const { return mutableRoots_; }
  const std::vector<std::string>& saveRoots() const { return saveRoots_; }
  const std::vector<std::string>& logRoots() const { return logRoots_; }

  // The absolute path of a safe instance-relative path that neither leaves
  // the root nor passes through a link, and that is a directory or does not
  // exist yet; ErrUnsafeStorageRoot otherwise. Other inspection failures
  // are returned unchanged. The parts are looked at beneath held, the
  // instance root as the layout's anchor hands it out, never in a folder
  // put at the root's name.
  Result<std::string> resolveLayoutPath(const fs::Dir& held, std::string_view relative) const;

 private:
  friend Result<ManagedGameLayout> ResolveManagedGameLayout(const fs::Dir& held, std::string_view root,
                                                            const adapter::InstallationLayout& layout);
  std::string root_;
  std::vector<std::string> mutableRoots_;
  std::vector<std::string> saveRoots_;
  std::vector<std::string> logRoots_;
};

// The root must be absolute and clean, and held its folder opened from the
// layout's anchor (DirectoryLayout::OpenInstanceRoot); mutable, save and log
// roots are resolved in that order and the first refusal is returned.
Result<ManagedGameLayout> ResolveManagedGameLayout(const fs::Dir& held, std::string_view root,
                                                   const adapter::InstallationLayout& layout);

}  // namespace qb::gamehost
