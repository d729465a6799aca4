#include "gamehost/deploy/steamtoolchain/toolchain.h"

#include "gamehost/deploy/steamcmd/tool_phase.h"
#include "platform/tool_process.h"

namespace qb::gamehost::steamcmd {
namespace {

// One acquisition with its monitor bound to the provider's hooks.
class monitoredProvider final : public deployment::SteamPayloadProvider {
 public:
  monitoredProvider(std::unique_ptr<SteamCmdProvider> provider, const SteamToolchainOptions& o)
      : provider_(std::move(provider)), o_(o) {}

  Error AcquireAndVerify(const Context& ctx, const deployment::SteamAcquisition& a) override {
    const distribution::SteamBootstrapBindingV1* binding = a.Bootstrap ? &*a.Bootstrap : nullptr;
    Context tool_ctx = WithSteamToolDiagnostic(ctx, o_.logger, binding);
    auto monitor = SteamDeploymentProgress::Start(
        tool_ctx, {.journal = o_.journal, .store = o_.downloads, .logger = o_.logger, .clock = o_.clock},
        {.OperationID = a.Deployment.OperationID, .InstanceID = a.Deployment.InstanceID});
    if (!monitor) return monitor.error();
    SteamDeploymentProgress& m = **monitor;
    provider_->observe = [&m](const steamProgress& p) { return m.observe(p); };
    provider_->onRetry = [&m](int attempt) { return m.configurationRetry(attempt); };
    provider_->onResult = [&m](const steamInstallDiagnostic& d) { m.installResult(d); };
    Error err = provider_->AcquireAndVerify(tool_ctx, a);
    m.close();
    return err;
  }

 private:
  std::unique_ptr<SteamCmdProvider> provider_;
  const SteamToolchainOptions& o_;
};

}  // namespace

Result<std::unique_ptr<SteamToolchain>> SteamToolchain::New(SteamToolchainOptions o) {
  if (o.journal == nullptr || !o.layout || o.native == nullptr || o.clock == nullptr) {
    return Fail(Error::New("tools manager requires journal, layout, native adapter, and clock"));
  }
  auto source = QB_TRY(toolworkspace::NewHTTPToolArchiveSource(o.source));
  // A tool left running by a service that died is ended before new runs;
  // a failure to sweep does not keep the service from working.
  if (Error swept = ::qb::platform::SweepOrphanToolGroups(Background()); swept) {
    o.logger.Warn("leftover tool processes could not all be ended",
                  {{"component", "gamehost_execution"}, {"error", swept}});
  }
  std::unique_ptr<SteamToolchain> chain(new SteamToolchain(o.helperExecutable));
  chain->options_ = o;
  chain->access_ = ::qb::platform::ToolAccessManager(o.localWorkspaceAccess);
  runtime::NativeAdapter* native = o.native;
  chain->tools_ = std::make_unique<toolworkspace::ToolsManager>(toolworkspace::ToolsManagerOptions{
      .journal = o.journal,
      .layout = std::move(o.layout),
      .toolIdentity = [native](const Context& ctx) { return native->PrepareIdentity(ctx, kSteamToolIdentity); },
      .access = &chain->access_,
      .source = std::move(source),
      .platform = o.platform,
      .steamMirrorBase = o.steamMirrorBase,
      .clock = o.clock,
  });
  if (Error retired = chain->tools_->RetireLocalWorkspaceAccess(Background()); retired) {
    o.logger.Warn("the local users' access to the SteamCMD workspace could not be taken back",
                  {{"component", "gamehost_execution"}, {"error", retired}});
  }
  return chain;
}

std::unique_ptr<deployment::DeploymentTools> SteamToolchain::DeploymentTools() {
  return toolworkspace::DeploymentToolsOf(*tools_);
}

std::function<Result<std::unique_ptr<deployment::SteamPayloadProvider>>()> SteamToolchain::SteamProviderFactory() {
  return [this]() -> Result<std::unique_ptr<deployment::SteamPayloadProvider>> {
    auto provider = QB_TRY(NewSteamCmdProvider(tools_.get(), &runner_, options_.clock));
    return std::unique_ptr<deployment::SteamPayloadProvider>(
        std::make_unique<monitoredProvider>(std::move(provider), options_));
  };
}

}  // namespace qb::gamehost::steamcmd
