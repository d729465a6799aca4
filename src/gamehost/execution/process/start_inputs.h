// What a game start needs resolved once from the journal and the signed
// adapter (StartInputs), shared by the start command, the restart and the
// scheduled restart.
//
//   StartInputs in = QB_TRY(ResolveStartInputsForDeployment(ctx, journal, loader, opener, id, true, ""));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

// Opens one secret of the active configuration on demand (health probes).
using StartCredentialResolver = std::function<Result<crypto::SecretBytes>(const Context&, std::string_view field)>;
// Prepares the native mod runtime of an instance beneath its held root;
// offered only by a node that carries the mod runtime.
using NativeModPrepare = std::function<Error(const Context&, const fs::Dir& root, const runtime::InstancePaths&,
                                             const adapter::Loaded&, bool enabled)>;

struct StartInputs {
  adapter::Loaded loaded;
  DesiredInstance instance;
  // Replaces the policy derived from the desired instance when set.
  std::optional<runtime::ResourcePolicy> runtimePolicy;
  std::map<std::string, std::uint16_t> assignments;
  std::uint16_t base = 0;
  std::vector<runtime::PortRequirement> requirements;
  std::vector<adapter::ConfigRenderAction> renders;
  std::vector<adapter::Action> postStart;
  adapter::ProcessAction process;
  std::optional<adapter::StopProfile> stopProfile;
  StartCredentialResolver secretResolver;
  bool nativeModEnabled = false;
  std::vector<std::string> nativeModIDs;
  // Where the readiness check finds the server's mods: the instance root,
  // opened again from the proven storage root, and its folders' names.
  InstanceRootOpener nativeModRoot;
  runtime::InstancePaths nativeModPaths;
  NativeModPrepare nativeModPrepare;
  // The native mod lifecycle around the run, when mod management installed
  // one; then the request of this start and its run number (the command's
  // sequence), and once prepared the session of this run.
  modmanager::ports::NativeLifecycle* nativeLifecycle = nullptr;
  std::optional<modmanager::ports::NativeStartRequest> nativeRequest;
  modmanager::domain::Decimal nativeRun;
  std::shared_ptr<modmanager::ports::NativeStartSession> nativeSession;
  // What mod management adds to the start, as the host holds it when the
  // start is launched: its extension goes into the supervisor's start
  // request, its ready observer is told once the readiness checks passed.
  ModStartSteps modStart;
};

// The split of a start plan: renders, the single START and the checks after
// it. Every refusal wraps ErrActionComposition.
struct StartPlan {
  std::vector<adapter::ConfigRenderAction> renders;
  adapter::ProcessAction process;
  std::vector<adapter::Action> postStart;
};
Result<StartPlan> StartPlanActions(const adapter::Plan& plan);

// Refuses an instance whose mods are half changed, then resolves the inputs.
Result<StartInputs> ResolveStartInputsForDeployment(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    std::string_view deployment_id);
Result<StartInputs> ResolveStartInputsWithDeployment(const Context& ctx, Journal& journal,
                                                     ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                     std::string_view instance_id, bool require_running,
                                                     std::string_view deployment_id);
// The same with the mod states whose load values the start applies; none:
// the instance's journaled states (a rolled-back mod update passes the
// previous ones before the journal holds them again).
Result<StartInputs> ResolveStartInputsWithModStates(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    const std::optional<std::vector<ModState>>& prior,
                                                    std::string_view deployment_id);
// The instance's installation is READY at its target's release, and no
// deployment is open unless it is the one making this start.
Error VerifyStartInstallation(const Context& ctx, Journal& journal, std::string_view deployment_id,
                              const DesiredInstance& desired);

}  // namespace qb::gamehost::execution
