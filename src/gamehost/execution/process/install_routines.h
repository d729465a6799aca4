// INSTALL of an instance on the adapter-recipe road: the configuration
// passes the apply's checks, the instance's runtime is prepared, the
// configuration becomes active, and the recipe's download, archive and
// configuration-render steps run through the install primitives (on a
// failure every rollback step runs and the staging folders go), before the
// installed adapter revision and the instance's STOPPED state are journaled
// with the command's success. Also the mapping of an install failure to its
// stable code, which the update and deployment roads share.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/primitive/local_runtime.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost {
class Execution;
}  // namespace qb::gamehost

namespace qb::gamehost::execution {

// The failed result of an install failure: a runtime failure's code first,
// then the deployment refusals, then the install table in its order.
CommandResult installDeniedResult(const Clock& clock, const Error& cause, const Command& command);

// The adapter loading an install needs.
class InstallAdapterLoader {
 public:
  virtual ~InstallAdapterLoader() = default;
  virtual Result<AdapterSource::Loaded> LoadForInstall(const Context& ctx, std::string_view host_id,
                                                       std::string_view instance_id) = 0;
};

// The install loading of the adapter source.
class AdapterSourceInstallLoader final : public InstallAdapterLoader {
 public:
  explicit AdapterSourceInstallLoader(AdapterSource& source) : source_(source) {}
  Result<AdapterSource::Loaded> LoadForInstall(const Context& ctx, std::string_view host_id,
                                               std::string_view instance_id) override {
    return source_.LoadForInstall(ctx, host_id, instance_id);
  }

 private:
  AdapterSource& source_;
};

// The supervisor's preparation of an instance with the signed resource
// policy of its desired state and the ports of its leases.
runtime::PrepareRequest instancePrepareRequest(std::string_view instance_id, const runtime::InstancePaths& paths,
                                               const InstanceResourcePolicy& policy, std::uint16_t base_port,
                                               std::vector<runtime::PortRequirement> requirements,
                                               bool install_tree_by_layout);

// Only distribution, archive and configuration-render actions; an install
// recipe with none is refused.
Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> installPlanActions(
    adapter::RecipeKind kind, const std::vector<adapter::Action>& actions,
    const std::vector<adapter::Action>& rollback);
// The update recipe's actions and rollback actions: distribution and
// archive actions only, at least one action; every failure wraps
// ErrActionComposition.
Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> updatePlan(const adapter::Loaded& loaded);

// The distribution and archive runtimes of a recipe that only places files
// (no configuration renderer), over the instance paths.
class RecipeFileRuntime {
 public:
  virtual ~RecipeFileRuntime() = default;
  virtual const PrimitiveExecutor& executor() const = 0;
};
// Failures of the runtimes wrap ErrAdapterUnavailable (a managed path the
// runtime refuses keeps its runtime failure).
// open_root hands out the instance root held from the layout's trusted root.
Result<std::unique_ptr<RecipeFileRuntime>> NewRecipeFileRuntime(ArtifactSourceResolver* sources,
                                                                std::shared_ptr<const http::Client> client,
                                                                const runtime::InstancePaths& paths,
                                                                std::function<Result<fs::Dir>(const Context&)> open_root,
                                                                const Clock* clock);

// The longest an install's, update's or rollback's recipe runs, measured on
// the command's clock: the whole bound of one download. A source that stalls
// ends its download sooner, by the client's idle limit.
inline constexpr Duration kRecipeRunDeadline = http::kDownloadTotalTimeout;
// Runs the actions in order, within kRecipeRunDeadline of the call (on
// clock); on a failure every rollback action runs and their errors are joined
// to the action's.
Error runInstallActions(const Context& ctx, const Clock& clock, const PrimitiveExecutor& executor,
                        const std::vector<adapter::Action>& actions, const std::vector<adapter::Action>& rollback);
// Removes {Temporary}/distribution and {Temporary}/archive beneath the
// instance root open_root hands out (the layout's anchor), errors ignored;
// without an opener, or when it refuses the root, nothing is removed.
void cleanInstallStaging(const runtime::InstancePaths& paths,
                         const std::function<Result<fs::Dir>(const Context&)>& open_root);
// The artifact download settings: TLS 1.2 at least, 30 s to connect, 15 s
// for the handshake, 60 s to the response head, the download limits every
// such client has (http::kDownloadIdleTimeout without a byte,
// http::kDownloadTotalTimeout in all, the rate floor http::kDownloadRateFloor
// over http::kDownloadRateWindow) and the address classes they refuse
// (http::kDownloadRefusedAddresses), no content decoding, no proxy. A test's
// client made from them shortens the idle limit or the floor's window and
// admits its loopback mirror (http::DownloadRefusedAddresses).
http::Options artifactClientOptions();
// The artifact client of a build with test overrides whose artifact
// mirrors are loopback fakes: the artifact download settings, trusting
// exactly roots (PEM) and admitting loopback, the one class a test's mirror
// needs.
Result<std::shared_ptr<const http::Client>> testArtifactMirrorClient(const std::string& roots);
// The given client, or a new one with the artifact download settings.
Result<std::shared_ptr<const http::Client>> orDefaultArtifactClient(std::shared_ptr<const http::Client> client);

// What the recipe road works with; every pointer and reference is borrowed.
struct InstallInputs {
  const ::qb::Clock* Clock = nullptr;
  ::qb::gamehost::Journal& Journal;
  InstallAdapterLoader* Loader = nullptr;
  EnvelopeOpener Open;
  runtime::ProcessSupervisor& Supervisor;
  ArtifactSourceResolver* Sources = nullptr;
  runtime::InstancePaths Paths;
  // The instance root (Paths.Root) held from the layout's anchor, for the
  // configuration rendering; absent: the install is refused.
  InstanceRootOpener OpenRoot;
  // Absent: the default artifact client.
  std::shared_ptr<const http::Client> Client;
};

Result<CommandResult> executeInstall(const Context& ctx, const InstallInputs& in, Execution& execution,
                                     const Command& command, const ApplyConfigPayload& payload);

}  // namespace qb::gamehost::execution
