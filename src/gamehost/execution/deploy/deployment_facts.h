// The signed distribution catalog as the deployment asks it: a release and
// its source policy, a release's authorization, a tool package and the
// SteamCMD bootstrap binding of an operation. Every question opens a fresh
// catalog client over the node's mutually authenticated connection, after
// refreshing the verifier's distribution trust manifest, and verifies what
// it fetches against the distribution keys the verifier trusts now; nothing
// is cached between questions, so a revocation is seen by the next one.
#pragma once

#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/deploy/deployment_guards.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::execution::deploy {

class DistributionGameFacts final : public GameDistributionFacts, public SteamBootstrapBindings {
 public:
  // journal stores the bootstrap bindings; all three must outlive the facts.
  DistributionGameFacts(AuthenticatedClientFactory new_client, trust::Verifier verifier, const Clock& clock,
                        Journal& journal)
      : newClient_(std::move(new_client)), verifier_(std::move(verifier)), clock_(clock), journal_(journal) {}

  // A projection the catalog answers but that does not allow the release
  // is ErrDeploymentAuthorizationRevoked joined with the catalog's denial.
  Error ResolveAuthorization(const Context& ctx, std::string_view release_id) override;
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveGameRelease(
      const Context& ctx, std::string_view release_id) override;
  Result<distribution::ToolPackageV1> ResolveToolPackage(const Context& ctx, std::string_view package_id) override;
  // The signed bytes of a tool package as the catalog serves them, verified,
  // and the distribution key that signed it: what a desktop application
  // needs to check the package on its own.
  Result<std::pair<std::string, crypto::Ed25519PublicKey>> ResolveWorkshopToolPackage(const Context& ctx,
                                                                                      std::string_view package_id);
  Result<Binding> ResolveSteamBootstrapBinding(const Context& ctx, std::string_view operation_id) override;
  Error SaveSteamBootstrapBinding(const Context& ctx, std::string_view signed_bytes) override;

 private:
  AuthenticatedClientFactory newClient_;
  trust::Verifier verifier_;
  const Clock& clock_;
  Journal& journal_;
};

}  // namespace qb::gamehost::execution::deploy
