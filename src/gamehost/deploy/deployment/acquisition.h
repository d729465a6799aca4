// What the deployment's payload acquisition asks of the libraries that fetch
// game payloads and prepare tools: one contract per channel (official HTTP
// artifacts, SteamCMD app builds) and one for the tools manager. The
// providers live in libraries of their own that build on this header; the
// execution assembly creates them and hands them to the deployment, so the
// deployment never links a provider and no dependency cycle forms.
//
//   PayloadProviders providers{.HTTP = makeHTTP, .Steam = makeSteam};
//   auto http = QB_TRY(providers.HTTP(policy, {.OperationID = op, .Activity = touch}));
//   QB_TRY_ERROR(http->AcquireAndVerify(ctx, release, policy, staging, limits, onProgress));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {

// The budgets of one HTTP acquisition: the sum of the artifacts' declared
// sizes, the bytes all archives expand to, and the files placed.
struct HTTPAcquireLimits {
  std::int64_t MaxDownloadBytes = 0;
  std::int64_t MaxExpandedBytes = 0;
  int MaxFileCount = 0;
};

// What one acquisition binds into the HTTP provider's fetcher.
struct HTTPFetchBinding {
  std::string OperationID;
  // Marks the deployment active whenever bytes arrive; may be empty.
  std::function<void()> Activity;
  // The discarding one: the downloader writes no record.
  log::Logger Logger;
};

// Progress of one HTTP artifact: its ID and the bytes of it downloaded so
// far. Called from one task at a time.
using HTTPArtifactProgress = std::function<void(std::string_view artifact_id, std::int64_t bytes)>;

// The official HTTP artifact provider as the acquisition calls it.
class HTTPPayloadProvider {
 public:
  virtual ~HTTPPayloadProvider() = default;
  // No error: every artifact of the release is in place beneath the held
  // staging and verified against its signed size and digest, and the
  // policy's required entrypoints exist. The staging's parent is the game's
  // account's: everything is written beneath the handle, never by its path.
  virtual Error AcquireAndVerify(const Context& ctx, const distribution::GameReleaseV1& release,
                                 const distribution::SourcePolicyV2& policy, const fs::Dir& staging,
                                 const HTTPAcquireLimits& limits, const HTTPArtifactProgress& progress) = 0;
};

// Which deployment a SteamCMD acquisition belongs to, for its progress
// checkpoints and its log records.
struct SteamDeploymentIdentity {
  std::string OperationID;
  std::string CommandID;
  std::string InstanceID;
  std::string ReleaseID;
};

// The staging hooks of a SteamCMD acquisition; each may be empty.
struct SteamStagingHooks {
  // Replaces the default release of the tool's write grant on the staging
  // directory (held since it was made; dir names it); answers whether it
  // did.
  std::function<Result<bool>(const Context&, const runtime::InstanceIdentity& tool, const fs::Dir& staging,
                             const std::string& dir)>
      ReleaseStagingOverride;
  // Seals the staging directory after the grant is released.
  std::function<Error(const Context&, const runtime::InstanceIdentity& tool)> SealStaging;
};

// One SteamCMD acquisition; the pointers outlive the call.
struct SteamAcquisition {
  const distribution::GameReleaseV1* Release = nullptr;
  const distribution::SourcePolicyV2* Policy = nullptr;
  // The SteamCMD package (the bootstrap binding's selection when bound).
  const distribution::ToolPackageV1* Package = nullptr;
  std::optional<distribution::SteamBootstrapBindingV1> Bootstrap;
  // Empty and owned by this deployment; the game lands in its "game" folder.
  // The path is for SteamCMD, which runs as the tool's account; the service
  // itself works only through Staging, that folder held (required).
  std::string StagingDir;
  const fs::Dir* Staging = nullptr;
  SteamDeploymentIdentity Deployment;
  SteamStagingHooks Hooks;
  // SteamCMD's processed bytes; marks the deployment active.
  std::function<void(std::int64_t bytes)> Progress;
  // The deployment's local-activity mark and after-run step reporter.
  std::function<void()> LocalActivity;
  std::function<void(std::string_view step, bool done)> LocalStep;
};

// The SteamCMD payload provider as the acquisition calls it.
class SteamPayloadProvider {
 public:
  virtual ~SteamPayloadProvider() = default;
  // No error: the staging directory holds the frozen app build, verified
  // against the release's build, depots and required entrypoints.
  virtual Error AcquireAndVerify(const Context& ctx, const SteamAcquisition& acquisition) = 0;
};

// The tools manager as the deployment uses it.
class DeploymentTools {
 public:
  virtual ~DeploymentTools() = default;
  // Makes the signed package ready in the tool cache (found ready: no
  // download).
  virtual Error PreparePackage(const Context& ctx, const distribution::ToolPackageV1& package) = 0;
  // Copies a prepared Java runtime package beneath the held destination,
  // holding the preparation lock so that the package cannot be replaced
  // meanwhile.
  virtual Error CopyJavaRuntime(const Context& ctx, const distribution::ToolPackageV1& package,
                                const fs::Dir& destination) = 0;
};

// The providers a node offers. A channel whose factory is empty answers
// "release provider channel is unavailable on this node".
struct PayloadProviders {
  std::function<Result<std::unique_ptr<HTTPPayloadProvider>>(const distribution::SourcePolicyV2& policy,
                                                             HTTPFetchBinding fetch)>
      HTTP;
  std::function<Result<std::unique_ptr<SteamPayloadProvider>>()> Steam;
};

}  // namespace qb::gamehost::deployment
