#include "gamehost/deploy/steamtoolchain/steam_environment.h"

#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/deploy/steamcmd/tool_phase.h"

namespace qb::gamehost::steamcmd {

bool needsSteamEnvironment(std::string_view command_type, std::string_view release_platform,
                           std::string_view provider, std::string_view node_kind) {
  return command_type == "INSTALL" && release_platform == hostplatform::kPlatformUbuntuAMD64 &&
         provider == "STEAMCMD" && node_kind == "REMOTE";
}

Error prepareSteamEnvironment(const Context& ctx, SteamEnvironmentPreparer* preparer, const log::Logger& logger,
                              const Clock& clock) {
  Time started = clock.Now();
  Error result = [&]() -> Error {
    if (preparer == nullptr) {
      return deployment::stepError("prepare_steam_environment",
                                   runtime::NewFailure("STEAM_ENVIRONMENT_UNAVAILABLE", "prepare_steam_environment"));
    }
    logger.Info("正在自动准备 SteamCMD 运行环境",
                {{"component", "gamehost_execution"}, {"event_name", "steam_environment_preparing"}});
    if (Error err = preparer->PrepareSteamCMDEnvironment(ctx)) {
      return deployment::stepError("prepare_steam_environment", err);
    }
    logger.Info("SteamCMD 运行环境已验证",
                {{"component", "gamehost_execution"}, {"event_name", "steam_environment_ready"}});
    return {};
  }();
  logSteamToolPhase(ctx, "SYSTEM_ENVIRONMENT", steamToolResult(ctx, result), started, {}, clock);
  return result;
}

}  // namespace qb::gamehost::steamcmd
