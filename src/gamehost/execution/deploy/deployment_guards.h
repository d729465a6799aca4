// The five checks the deployment activator runs immediately before it swaps
// a staged install into an instance. Each re-reads the signed desired state,
// the journal or the volume, so an activation that was valid when the
// deployment began is refused when the world changed meanwhile.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/resources.h"

namespace qb::gamehost::execution::deploy {

// The questions the deployment asks of the signed distribution catalog.
class GameDistributionFacts {
 public:
  virtual ~GameDistributionFacts() = default;
  // The authorization of a release: nothing when it is allowed.
  virtual Error ResolveAuthorization(const Context& ctx, std::string_view release_id) = 0;
  virtual Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveGameRelease(
      const Context& ctx, std::string_view release_id) = 0;
  virtual Result<distribution::ToolPackageV1> ResolveToolPackage(const Context& ctx, std::string_view package_id) = 0;
};

// The SteamCMD bootstrap binding of an operation, and its signed bytes. An
// explicit optional role of the facts (see DeploymentGuardParts).
class SteamBootstrapBindings {
 public:
  virtual ~SteamBootstrapBindings() = default;
  struct Binding {
    distribution::SteamBootstrapBindingV1 Record;
    std::string SignedBytes;
  };
  virtual Result<Binding> ResolveSteamBootstrapBinding(const Context& ctx, std::string_view operation_id) = 0;
  // Stores the signed bytes once per operation; other bytes are refused.
  virtual Error SaveSteamBootstrapBinding(const Context& ctx, std::string_view signed_bytes) = 0;
};

struct DeploymentGuardParts {
  ::qb::gamehost::Journal* Journal = nullptr;                           // required
  std::function<Result<InstanceDirectories>(const Context&, std::string_view)> Layout;  // required
  runtime::NativeAdapter* Native = nullptr;  // absent: the space budget cannot be measured
  GameDistributionFacts* Facts = nullptr;    // absent: releases cannot be authorized
  SteamBootstrapBindings* Bindings = nullptr;  // optional: no bootstrap binding checks
  // The host whose signed desired state the instances belong to.
  std::function<Result<std::string>(const Context&)> HostID;  // required
};

class deploymentActivationGuards final : public deployment::GameActivationGuards {
 public:
  // Refuses a set without journal, layout or host.
  static Result<std::unique_ptr<deploymentActivationGuards>> New(DeploymentGuardParts parts);

  // The disk need of the instance's pending activation; replaces an earlier one.
  void registerBudget(std::string_view instance_id, runtime::ResourcePolicy policy);

  Error VerifyDeletionFence(const Context& ctx, std::string_view instance_id) override;
  Error VerifyPermissionEpoch(const Context& ctx, std::string_view operation_id, std::string_view instance_id) override;
  Error VerifyProcessStopped(const Context& ctx, std::string_view instance_id) override;
  Error VerifyReleaseAuthorized(const Context& ctx, std::string_view instance_id, std::string_view release_id) override;
  Error VerifySpaceBudget(const Context& ctx, std::string_view instance_id) override;

 private:
  explicit deploymentActivationGuards(DeploymentGuardParts parts) : parts_(std::move(parts)) {}

  DeploymentGuardParts parts_;
  sync::Mutex mu_;
  std::map<std::string, runtime::ResourcePolicy, std::less<>> budgets_ GUARDED_BY(mu_);
};

// Whether the journal records the revocation of the creation command.
Result<bool> CreationRevoked(Journal& journal, const Context& ctx, std::string_view command_id);

}  // namespace qb::gamehost::execution::deploy
