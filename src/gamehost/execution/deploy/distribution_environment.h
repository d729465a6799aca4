// The signed release facts the environment query needs: a game release and
// its source policy, resolved through the game distribution facts and kept
// for ten minutes, so that repeated queries of one release cost no traffic.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/execution/core/host_ports.h"
#include "gamehost/execution/deploy/deployment_facts.h"
#include "gamehost/execution/deploy/deployment_guards.h"

namespace qb::gamehost::execution::deploy {

class DistributionEnvironmentRelease final : public EnvironmentReleaseResolver {
 public:
  // Resolves through facts, which must outlive it.
  DistributionEnvironmentRelease(GameDistributionFacts& facts, const Clock& clock) : facts_(facts), clock_(clock) {}
  // Resolves through game distribution facts of its own, over the client
  // factory, verifier and clock given; journal must outlive it.
  DistributionEnvironmentRelease(AuthenticatedClientFactory new_client, trust::Verifier verifier, const Clock& clock,
                                 Journal& journal)
      : owned_(std::make_unique<DistributionGameFacts>(std::move(new_client), std::move(verifier), clock, journal)),
        facts_(*owned_),
        clock_(clock) {}

  // ErrEnvironmentReleaseUnavailable, without its cause, for anything that
  // does not resolve. The lock is never held while the facts are asked, so
  // two queries of one uncached release may both fetch it; the later entry
  // stands.
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveEnvironmentRelease(
      const Context& ctx, std::string_view game_release_id) override;

 private:
  struct cachedRelease {
    std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2> facts;
    Time expiresAt;
  };
  std::unique_ptr<DistributionGameFacts> owned_;  // declared before facts_, which may be it
  GameDistributionFacts& facts_;
  const Clock& clock_;
  sync::Mutex mu_;
  std::map<std::string, cachedRelease, std::less<>> cache_ GUARDED_BY(mu_);
};

}  // namespace qb::gamehost::execution::deploy
