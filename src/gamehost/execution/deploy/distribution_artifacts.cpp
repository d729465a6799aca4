/*
 * Adapts the distribution source resolver to the artifact source interface: each lookup resolves a
 * descriptor, then hands on its endpoints and a key lookup bound to that same descriptor.
 */
#include "gamehost/execution/deploy/distribution_artifacts.h"

namespace qb::gamehost::execution::deploy {

namespace {

class distributionArtifactSources final : public ArtifactSourceResolver {
 public:
  explicit distributionArtifactSources(DistributionSourceResolver& resolver) : resolver_(resolver) {}
  Result<ArtifactSource> ResolveArtifactSource(const Context& ctx, std::string_view official_source_id) override {
    SourceDescriptor descriptor = QB_TRY(resolver_.ResolveDistributionSource(ctx, official_source_id));
    ArtifactSource out;
    out.Endpoints = descriptor.Endpoints;
    // Endpoints is copied first because this capture moves the descriptor into the closure, which
    // keeps it alive after the call returns.
    out.ActivePublisherKey = [descriptor = std::move(descriptor)](std::string_view reference, Time now) {
      return descriptor.ActivePublisherKey(reference, now);
    };
    return out;
  }

 private:
  DistributionSourceResolver& resolver_;
};

}  // namespace

std::shared_ptr<ArtifactSourceResolver> NewDistributionArtifactSources(DistributionSourceResolver& resolver) {
  return std::make_shared<distributionArtifactSources>(resolver);
}

}  // namespace qb::gamehost::execution::deploy
