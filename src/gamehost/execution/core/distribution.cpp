/*
 * Turns a source ID into a verified descriptor, trying the cache first and the service API second.
 * OpenDistributionSourceParts builds the cache, the check and the fetcher; New refuses an
 * incomplete set, and ResolveDistributionSource runs them in turn. Bytes from either origin go
 * through the same check, with keys looked up in the resolver's keyring. Fetched bytes reach the
 * cache only after the signature, identity and revision checks.
 */
#include "gamehost/execution/core/distribution.h"

#include <charconv>

#include "base/json/reader.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/trust/manifest.h"

namespace qb::gamehost::execution {

// An unopened verifier and a failed lookup both give nothing, so the caller cannot tell them
// apart. The clock is read at each lookup, so a key's validity is judged at that moment.
std::optional<crypto::Ed25519PublicKey> DistributionKeyring::LookupDistributionKey(std::string_view keyID) const {
  if (!verifier_ || !verifier_->Opened()) return std::nullopt;
  Result<crypto::Ed25519PublicKey> key = verifier_->LookupKey(Background(), "distribution", keyID, clock_.Now());
  if (!key) return std::nullopt;
  return *key;
}

std::optional<std::int64_t> descriptorRevision(std::string_view canonical) {
  Result<json::Value> doc = json::Parse(canonical);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* revision = doc->Find("revision");
  if (revision == nullptr || !revision->is_number()) return std::nullopt;
  const std::string& text = revision->number_text();
  std::int64_t value = 0;
  // Parsing the number's text keeps all 64 bits exact. The whole text must be consumed: "12" gives
  // 12, while "1.5" stops at the point and gives nothing, as does a value that overflows.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::unique_ptr<DistributionSourceResolver>> DistributionSourceResolver::New(
    DistributionSourceParts parts, std::optional<trust::Verifier> verifier, const Clock& clock) {
  // Fetch is not required here: without it a cached descriptor that verifies still resolves, and
  // only the path past the cache fails.
  if (parts.Cache == nullptr || !parts.Verify || !verifier || !verifier->Opened()) {
    return Fail(
        Error::New("distribution source resolver requires authenticated client factory, verifier, and cache"));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DistributionSourceResolver>(
      new DistributionSourceResolver(std::move(parts), std::move(verifier), clock));
}

Result<SourceDescriptor> DistributionSourceResolver::ResolveDistributionSource(const Context& ctx,
                                                                             std::string_view official_source_id) {
  std::optional<std::int64_t> cached_revision;
  Result<std::optional<std::string>> cached = parts_.Cache->Read(official_source_id);
  // A failed cache read counts as a miss and falls through to the fetch.
  if (cached && *cached) {
    Result<SourceDescriptor> verified = parts_.Verify(**cached, keyring_, clock_.Now());
    if (verified) return verified;
    // These bytes failed verification, so they serve only as a lower bound for the fetched
    // revision. If no revision can be read from them, that bound is not applied.
    cached_revision = descriptorRevision(**cached);
  }
  if (!parts_.Fetch) return Fail(Errorf("%w: distribution source fetch is unavailable", ErrAdapterUnavailable));
  Result<std::string> fetched = parts_.Fetch(ctx, official_source_id);
  if (!fetched) return Fail(Errorf("%w: %w", ErrAdapterUnavailable, fetched.error()));
  Result<SourceDescriptor> verified = parts_.Verify(*fetched, keyring_, clock_.Now());
  if (!verified) return Fail(Errorf("%w: %w", ErrAdapterUnavailable, verified.error()));
  // A valid signature does not show that the descriptor answers this request; without this test
  // another source's descriptor could be stored under this ID.
  if (verified->SourceID != official_source_id) {
    return Fail(Errorf("%w: descriptor identity mismatch", ErrAdapterUnavailable));
  }
  // A cached descriptor that stopped verifying must not let an older signed
  // descriptor (perhaps one whose endpoints or keys were since withdrawn)
  // back in: the revision only moves forward.
  if (cached_revision && verified->Revision < *cached_revision) {
    // With revision 7 in the cache, a fetched 6 ends here, while 7 or 8 goes on.
    return Fail(Errorf("%w: fetched descriptor revision %d is below the cached revision %d", ErrAdapterUnavailable,
                       verified->Revision, *cached_revision));
  }
  // The cache refusing the bytes (for example a lower revision) does not
  // fail a descriptor that verified.
  (void)parts_.Cache->Store(official_source_id, *fetched);
  return verified;
}

namespace {

// Bridges two types of the same name: the adapter's cache, which reads through Load, and this
// namespace's interface, which the resolver calls.
class fileDescriptorCache final : public SourceDescriptorCache {
 public:
  explicit fileDescriptorCache(std::unique_ptr<adapter::SourceDescriptorCache> cache) : cache_(std::move(cache)) {}
  Result<std::optional<std::string>> Read(std::string_view source_id) override { return cache_->Load(source_id); }
  Error Store(std::string_view source_id, std::string_view canonical) override {
    return cache_->Store(source_id, canonical);
  }

 private:
  std::unique_ptr<adapter::SourceDescriptorCache> cache_;
};

}  // namespace

Result<DistributionSourceParts> OpenDistributionSourceParts(const std::string& cache_root,
                                                            AuthenticatedClientFactory factory,
                                                            trust::Verifier verifier, const Clock& clock) {
  std::unique_ptr<adapter::SourceDescriptorCache> cache =
      QB_TRY(adapter::NewSourceDescriptorCache(cache_root + "/distribution-sources"));
  DistributionSourceParts parts;
  parts.Cache = std::make_shared<fileDescriptorCache>(std::move(cache));
  parts.Verify = [](std::string_view canonical, const DistributionKeyring& keyring, Time now) {
    return adapter::VerifySourceDescriptor(canonical, &keyring, now);
  };
  if (!factory) return parts;
  // The clock is captured by reference and must outlive the fetcher; the factory and verifier are
  // copied.
  parts.Fetch = [factory, verifier, &clock](const Context& ctx, std::string_view source_id) -> Result<std::string> {
    AuthenticatedClient client = QB_TRY(factory(ctx));
    // Holds the client's release from here on, so the early returns below run it too. Being
    // declared after client, it is destroyed first, while the client still exists.
    ReleaseOnExit release(std::move(client.Release));
    trust::ManifestClient manifests = QB_TRY(trust::NewManifestClient(client.Pair.ControlEndpoint, client.HTTP(), verifier));
    if (Error err = manifests.Refresh(ctx, "distribution", clock.Now()); err) {
      return Fail(Wrap(err, "refresh distribution trust manifest: %w"));
    }
    adapter::DistributionSourceClient sources =
        QB_TRY(adapter::NewDistributionSourceClient(client.Pair.ControlEndpoint, client.HTTP()));
    auto fetched = QB_TRY(sources.FetchSourceDescriptor(ctx, source_id));
    // Only the bytes go back, still unverified here; the resolver checks them.
    return std::move(fetched.first);
  };
  return parts;
}

}  // namespace qb::gamehost::execution
