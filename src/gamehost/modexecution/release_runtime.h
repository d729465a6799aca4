// What the release runtime's pieces share: the release policy of a signed
// source document (its HTTP policy, repositories and archive limits capped
// at the runtime's own maxima) and the qualifier that answers a release
// provider with the compatibility frozen in the plan, for the plan's own
// package version only.
//
//   auto policy = QB_TRY(releasePolicy(sourceDocument, scope));
//   releaseQualifier q{identity, versionID, compatibility};
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "modmanager/domain/package.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/integration/integration.h"
#include "modmanager/providers/http_policy.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

inline constexpr std::int64_t kMaxReleasePackageBytes = std::int64_t{2} << 30;
inline constexpr std::int64_t kMaxReleaseExpandedBytes = std::int64_t{8} << 30;
inline constexpr std::int64_t kMaxReleaseEntries = 100000;

struct ReleasePolicy {
  mm::providers::HTTPPolicy HTTP;
  std::vector<std::string> Repositories;
  mm::executor::archive::Limits Limits;  // Ratio and IdleTimeout left to the walker's defaults
};

// The source document's material policy (its error unchanged), the
// document's limits capped at 2 GiB of package, 8 GiB expanded and 100,000
// entries.
Result<ReleasePolicy> releasePolicy(const mm::integration::Document& source, const mm::providers::Scope& scope);

// Answers with the plan's frozen compatibility for exactly the plan's
// package and version; MOD_PLAN_STALE for anything else.
struct releaseQualifier {
  mm::domain::PackageIdentity identity;
  std::string version;
  json::RawJSON compatibility;

  Result<json::RawJSON> Compatibility(const Context& ctx, const mm::providers::Scope& scope,
                                      const mm::domain::PackageIdentity& asked, const std::string& version) const;
};

}  // namespace qb::gamehost::modexecution
