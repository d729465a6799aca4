// Everything the game host needs to acquire SteamCMD payloads and tools,
// built once by the execution assembly: the tool directory grants, the
// HTTPS archive source, the tools manager, the SteamCMD runner (through the
// helper mode of the service executable) and the factory of SteamCMD
// payload providers the deployment's acquisition calls.
//
//   auto chain = QB_TRY(SteamToolchain::New({.journal = &journal, .layout = layout_fn, .native = native,
//                                            .helperExecutable = self_path, .platform = hostplatform::Current()}));
//   deployment::PayloadProviders providers{.HTTP = ..., .Steam = chain->SteamProviderFactory()};
//   std::unique_ptr<deployment::DeploymentTools> tools = chain->DeploymentTools();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gamehost/deploy/deployment/acquisition.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/deploy/steamtoolchain/progress_monitor.h"
#include "gamehost/deploy/steamtoolchain/provider.h"
#include "gamehost/deploy/steamcmd/runner.h"
#include "gamehost/deploy/toolworkspace/archive_source.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"
#include "platform/tool_access.h"

namespace qb::gamehost::steamcmd {

// The account SteamCMD runs as, prepared by the native adapter.
inline constexpr std::string_view kSteamToolIdentity = "qb-tool-steamcmd";

struct SteamToolchainOptions {
  Journal* journal = nullptr;                                      // required
  std::function<std::shared_ptr<const DirectoryLayout>()> layout;  // required
  runtime::NativeAdapter* native = nullptr;                        // required: prepares the tool account
  // The service executable, which offers the SteamCMD helper mode; empty
  // runs SteamCMD on plain pipes.
  std::string helperExecutable;
  hostplatform::Info platform;
  // The local game host opens the SteamCMD workspace to the local users.
  bool localWorkspaceAccess = false;
  std::string steamMirrorBase;
  toolworkspace::HTTPToolArchiveSourceOptions source;
  // The deployment's logger and the download observations the control
  // session reads; each acquisition's progress monitor writes into them.
  log::Logger logger;  // the discarding one: no record is written
  download::DeploymentDownloadObservations* downloads = nullptr;
  const Clock* clock = nullptr;  // required
};

class SteamToolchain {
 public:
  // Refuses a missing journal, layout or native adapter.
  static Result<std::unique_ptr<SteamToolchain>> New(SteamToolchainOptions options);

  toolworkspace::ToolsManager& Tools() { return *tools_; }
  SteamCmdRunner& Runner() { return runner_; }
  // The tools manager as the deployment calls it; this toolchain must
  // outlive it.
  std::unique_ptr<deployment::DeploymentTools> DeploymentTools();
  // Makes one SteamCMD payload provider per acquisition; each acquisition
  // runs under its own progress monitor and tool-phase diagnostics.
  std::function<Result<std::unique_ptr<deployment::SteamPayloadProvider>>()> SteamProviderFactory();

 private:
  explicit SteamToolchain(std::string helper) : runner_(std::move(helper)) {}
  SteamToolchainOptions options_;
  ::qb::platform::ToolAccessManager access_;
  PlatformSteamCmdRunner runner_;
  std::unique_ptr<toolworkspace::ToolsManager> tools_;
};

}  // namespace qb::gamehost::steamcmd
