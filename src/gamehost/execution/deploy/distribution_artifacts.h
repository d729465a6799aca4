// The install primitives' view of the distribution source resolver: an
// official source ID becomes the verified descriptor's mirror endpoints and
// its publisher key lookup.
#pragma once

#include <memory>

#include "gamehost/execution/core/distribution.h"
#include "gamehost/running/primitive/fetch.h"

namespace qb::gamehost::execution::deploy {

// The resolver must outlive the result. Every failure is the resolver's
// (wrapping ErrAdapterUnavailable).
std::shared_ptr<ArtifactSourceResolver> NewDistributionArtifactSources(DistributionSourceResolver& resolver);

}  // namespace qb::gamehost::execution::deploy
