// The distribution source resolver: the signed source descriptor of an
// official source ID (channel, endpoints, publisher keys), from the local
// cache while it still verifies, else fetched from the service API and
// verified against the distribution keys of the trust verifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/adapter/source_descriptor.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::execution {

using SourceDescriptor = adapter::SourceDescriptor;

// The distribution keyring over the trust verifier: keys of purpose
// "distribution" valid at the resolver's clock.
class DistributionKeyring final : public adapter::DistributionKeyring {
 public:
  DistributionKeyring(std::optional<trust::Verifier> verifier, const Clock& clock)
      : verifier_(std::move(verifier)), clock_(clock) {}
  std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view keyID) const override;

 private:
  std::optional<trust::Verifier> verifier_;
  const Clock& clock_;
};

// Canonical descriptor bytes by source ID.
class SourceDescriptorCache {
 public:
  virtual ~SourceDescriptorCache() = default;
  // Nothing when no descriptor is cached.
  virtual Result<std::optional<std::string>> Read(std::string_view source_id) = 0;
  virtual Error Store(std::string_view source_id, std::string_view canonical) = 0;
};

// Checks canonical descriptor bytes: form, signing time at most 5 minutes
// ahead of now, signature by a key of the keyring.
using SourceDescriptorVerifier =
    std::function<Result<SourceDescriptor>(std::string_view canonical, const DistributionKeyring&, Time now)>;
// Fetches the canonical bytes of a descriptor from the service API.
using SourceDescriptorFetcher = std::function<Result<std::string>(const Context&, std::string_view source_id)>;

struct DistributionSourceParts {
  std::shared_ptr<SourceDescriptorCache> Cache;
  SourceDescriptorVerifier Verify;
  SourceDescriptorFetcher Fetch;  // may be empty
};

// The parts the service runs with: the descriptor cache in
// "distribution-sources" under cache_root (created owner-only when
// missing), the descriptor verification, and a fetcher that reaches the
// service API through the client factory, one client per fetch. The
// fetcher first refreshes the verifier's "distribution" trust manifest over
// the same client: the control connection refreshes only the manifests it
// needs itself, so a descriptor signed by a newly published distribution
// key would otherwise never verify.
Result<DistributionSourceParts> OpenDistributionSourceParts(const std::string& cache_root,
                                                            AuthenticatedClientFactory factory,
                                                            trust::Verifier verifier, const Clock& clock);

class DistributionSourceResolver {
 public:
  // "distribution source resolver requires authenticated client factory,
  // verifier, and cache" when one is missing.
  static Result<std::unique_ptr<DistributionSourceResolver>> New(DistributionSourceParts parts,
                                                                 std::optional<trust::Verifier> verifier,
                                                                 const Clock& clock);

  // Every failure wraps ErrAdapterUnavailable.
  Result<SourceDescriptor> ResolveDistributionSource(const Context& ctx, std::string_view official_source_id);

 private:
  DistributionSourceResolver(DistributionSourceParts parts, std::optional<trust::Verifier> verifier,
                             const Clock& clock)
      : parts_(std::move(parts)), keyring_(std::move(verifier), clock), clock_(clock) {}
  DistributionSourceParts parts_;
  DistributionKeyring keyring_;
  const Clock& clock_;
};

// The "revision" member of descriptor bytes, read without verifying them;
// nothing when the bytes carry none.
std::optional<std::int64_t> descriptorRevision(std::string_view canonical);

}  // namespace qb::gamehost::execution
