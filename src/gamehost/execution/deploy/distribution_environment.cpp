/*
 * Answers release lookups from a mutex-guarded cache and asks the facts on a miss, turning each
 * failure into one error.
 */
#include "gamehost/execution/deploy/distribution_environment.h"

namespace qb::gamehost::execution::deploy {

namespace {

constexpr auto kReleaseLifetime = std::chrono::seconds(600);
// The cache is emptied before it would hold more than this many releases.
constexpr std::size_t kMaximumCachedReleases = 32;

}  // namespace

Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>>
DistributionEnvironmentRelease::ResolveEnvironmentRelease(const Context& ctx, std::string_view game_release_id) {
  if (game_release_id.empty()) return Fail(ErrEnvironmentReleaseUnavailable);
  const Time now = clock_.Now();
  {
    sync::MutexLock lock(mu_);
    if (auto it = cache_.find(game_release_id); it != cache_.end()) {
      // Strictly later: an entry stored at second 0 expires at 600, so it serves at 599 and is
      // dropped at 600.
      if (it->second.expiresAt > now) return it->second.facts;
      cache_.erase(it);
    }
  }
  auto resolved = facts_.ResolveGameRelease(ctx, game_release_id);
  if (!resolved) return Fail(ErrEnvironmentReleaseUnavailable);
  sync::MutexLock lock(mu_);
  if (cache_.size() >= kMaximumCachedReleases) cache_.clear();
  // The lifetime counts from before the fetch, so a slow fetch shortens it and does not stretch
  // it.
  cache_.insert_or_assign(std::string(game_release_id), cachedRelease{*resolved, now + kReleaseLifetime});
  return std::move(*resolved);
}

}  // namespace qb::gamehost::execution::deploy
