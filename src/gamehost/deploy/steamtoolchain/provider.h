// The payload provider for releases whose signed source policy names the
// SteamCMD provider: it turns a frozen, signed release into a verified game
// tree in an empty staging directory of one deployment. It checks that the
// release, the policy, the SteamCMD package and the bootstrap binding agree
// with each other and with this node, prepares the package and the node's
// SteamCMD workspace, grants the workspace's tool identity write access to
// the staging, runs SteamCMD to install the frozen build into its "game"
// folder, verifies the installed app against the frozen app, build, depots
// and entrypoints, measures the workspace for a SteamCMD self-update and
// releases the grant.
//
//   auto provider = QB_TRY(NewSteamCmdProvider(&tools, &runner, &clock));
//   provider->onResult = [&](const steamInstallDiagnostic& d) { monitor.installResult(d); };
//   QB_TRY_ERROR(provider->AcquireAndVerify(ctx, acquisition));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/deploy/deployment/acquisition.h"
#include "gamehost/deploy/steamcmd/install_run.h"
#include "gamehost/deploy/steamcmd/runner.h"
#include "gamehost/deploy/toolworkspace/provisioning.h"

namespace qb::gamehost::steamcmd {

inline constexpr std::string_view kSteamOutputParserVersion = "STEAMCMD_NODE_PARSE_V3";

struct SteamAcquireOutcome {
  std::string BuildID;
  std::vector<distribution::SteamDepotReference> Depots;  // by DepotID, byte order
  bool SelfUpdateObserved = false;
  std::string MeasuredToolVersion;
  crypto::Sha256Digest WorkspaceDigest{};
  std::string OutputParserVersion;
};

// The record of one acquisition handed to onResult.
struct steamInstallDiagnostic {
  int exitCode = 0;
  bool stdoutCompleted = false;
  std::string contentLogStatus;
  bool errorObserved = false;
  std::string manifestStatus = "NOT_CHECKED";
  std::string finalizationStep;
  bool toolVersionObserved = false;
  bool selfUpdateObserved = false;
  std::string snapshotSource;
  std::string snapshotPublishStatus = "NOT_ATTEMPTED";
  std::string expectedBuildID;
  std::string observedBuildID;
  std::string errorCode;
  std::int64_t releaseStagingMS = 0;
};

// The node's SteamCMD target OS for an OS family: "linux", "windows" or "".
std::string steamTargetOSForFamily(std::string_view os_family);

class SteamCmdProvider final : public deployment::SteamPayloadProvider {
 public:
  SteamCmdProvider(toolworkspace::SteamToolProvisioning& tools, SteamCmdRunner& runner)
      : tools_(tools), runner_(runner) {}

  Error AcquireAndVerify(const Context& ctx, const deployment::SteamAcquisition& acquisition) override;
  // The same acquisition with its outcome.
  Result<SteamAcquireOutcome> Acquire(const Context& ctx, const deployment::SteamAcquisition& acquisition);

  // Hooks of the deployment; each may be empty.
  std::function<Error(const steamProgress&)> observe;
  std::function<Error(int)> onRetry;
  std::function<void(const steamInstallDiagnostic&)> onResult;
  // Maps an acquisition's error to its stable deployment code.
  std::function<std::string(const Error&)> errorCode;
  const Clock* clock = nullptr;  // set by NewSteamCmdProvider

 private:
  toolworkspace::SteamToolProvisioning& tools_;
  SteamCmdRunner& runner_;
};

// ErrToolsUnavailable without tools, ErrSteamRunnerUnavailable without a
// runner, refused without a clock; all must outlive the provider.
Result<std::unique_ptr<SteamCmdProvider>> NewSteamCmdProvider(toolworkspace::SteamToolProvisioning* tools,
                                                              SteamCmdRunner* runner, const Clock* clock);

}  // namespace qb::gamehost::steamcmd
