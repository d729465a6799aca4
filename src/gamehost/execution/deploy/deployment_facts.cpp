/*
 * Answers the deployment's questions by running each catalog read through withCatalog, which
 * prepares a client, passes it to the question's lambda and releases it afterwards. The order
 * inside is fixed: the distribution manifest is refreshed, a keyring over the verifier is
 * installed in the client, and only then is the question asked. An error at any of these steps
 * ends the question with that error. Saving a bootstrap binding goes to the journal and opens no
 * client.
 */
#include "gamehost/execution/deploy/deployment_facts.h"

#include <memory>

#include "gamehost/adapter/service_client.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/adapter/distribution/refresh_client.h"
#include "gamehost/nodestate/trust/manifest.h"
#include "gamehost/nodestate/trust/control_endpoint.h"

namespace qb::gamehost::execution::deploy {

namespace {

// The distribution keys the verifier trusts at the clock's time.
class verifierDistributionKeyring final : public distribution::Keyring {
 public:
  // Takes the verifier by value but keeps the clock by reference, so the clock must outlive the
  // client that shares this keyring.
  verifierDistributionKeyring(trust::Verifier verifier, const Clock& clock)
      : verifier_(std::move(verifier)), clock_(clock) {}
  // The time is read at each lookup, so a key is judged when it is used and not when the keyring
  // was made. An unopened verifier and a failed lookup both give no key, and the reason is
  // dropped.
  std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view id) const override {
    if (!verifier_.Opened()) return std::nullopt;
    Result<crypto::Ed25519PublicKey> key = verifier_.LookupKey(Background(), "distribution", id, clock_.Now());
    if (!key) return std::nullopt;
    return *key;
  }

 private:
  trust::Verifier verifier_;
  const Clock& clock_;
};

// Opens a catalog client for one question and frees the authenticated
// client on every way out.
template <class F>
auto withCatalog(const AuthenticatedClientFactory& factory, const trust::Verifier& verifier, const Clock& clock,
                 const Context& ctx, F&& question) -> decltype(question(std::declval<distribution::RefreshClient&>())) {
  if (!factory) return Fail(Errorf("%w: no authenticated client factory", ErrGameDistributionUnavailable));
  AuthenticatedClient opened = QB_TRY(factory(ctx));
  // Declared before the manifest client and the refresh client, so it is destroyed after them:
  // both are gone when Release runs. It also covers the early returns of the checks below.
  struct release {
    std::function<void()> f;
    ~release() {
      if (f) f();
    }
  } freed{opened.Release};
  trust::ManifestClient manifests = QB_TRY(trust::NewManifestClient(opened.Pair.ControlEndpoint, opened.HTTP(),
                                                                    verifier));
  // A failed refresh ends the question here; it does not go on with the keys known before.
  QB_CHECK(manifests.Refresh(ctx, "distribution", clock.Now()));
  std::optional<std::string> base = trust::ControlEndpointOrigin(opened.Pair.ControlEndpoint);
  if (!base || opened.Client == nullptr) {
    return Fail(Error::New("distribution refresh client requires base, http client and clock"));
  }
  std::unique_ptr<distribution::RefreshClient> client =
      QB_TRY(distribution::NewRefreshClient(*base, opened.HTTP(), &clock));
  QB_CHECK(client->InstallTrustMaterial(std::make_shared<verifierDistributionKeyring>(verifier, clock)));
  // The client is destroyed on return, so a question must hand back values, not references into
  // the client.
  return question(*client);
}

}  // namespace

// Folds two refusals into one error: a denial the catalog reports and a projection that does not
// allow the release. Other failures, such as a client that cannot be opened, pass through
// unchanged, so they are not mistaken for a revocation.
Error DistributionGameFacts::ResolveAuthorization(const Context& ctx, std::string_view release_id) {
  Result<bool> allowed = withCatalog(newClient_, verifier_, clock_, ctx,
                                     [&](distribution::RefreshClient& c) -> Result<bool> {
                                       auto [projection, err] = c.FetchAuthorization(ctx, release_id);
                                       // Must come before the general error check, which would
                                       // return the denial without the revocation error that
                                       // callers match.
                                       if (Is(err, distribution::ErrAuthorizationDenied)) {
                                         return Fail(Join(deployment::ErrDeploymentAuthorizationRevoked, err));
                                       }
                                       if (err) return Fail(err);
                                       return projection.Allowed();
                                     });
  if (!allowed) return allowed.error();
  if (!*allowed) return deployment::ErrDeploymentAuthorizationRevoked;
  return {};
}

Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> DistributionGameFacts::ResolveGameRelease(
    const Context& ctx, std::string_view release_id) {
  return withCatalog(newClient_, verifier_, clock_, ctx,
                     [&](distribution::RefreshClient& c)
                         -> Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> {
                       auto release = QB_TRY(c.RefreshRelease(ctx, release_id, "", ""));
                       // The source is asked for at the revision the release record names, so a
                       // release that names revision 3 is paired with the policy of revision 3.
                       auto policy = QB_TRY(c.RefreshSource(ctx, release.Record.SourceID,
                                                            release.Record.SourceRevision, "", ""));
                       return std::pair{std::move(release.Record), std::move(policy.Record)};
                     });
}

Result<distribution::ToolPackageV1> DistributionGameFacts::ResolveToolPackage(const Context& ctx,
                                                                             std::string_view package_id) {
  return withCatalog(newClient_, verifier_, clock_, ctx,
                     [&](distribution::RefreshClient& c) -> Result<distribution::ToolPackageV1> {
                       auto package = QB_TRY(c.RefreshToolPackage(ctx, package_id, "", ""));
                       return std::move(package.Record);
                     });
}

Result<std::pair<std::string, crypto::Ed25519PublicKey>> DistributionGameFacts::ResolveWorkshopToolPackage(
    const Context& ctx, std::string_view package_id) {
  return withCatalog(newClient_, verifier_, clock_, ctx,
                     [&](distribution::RefreshClient& c) -> Result<std::pair<std::string, crypto::Ed25519PublicKey>> {
                       auto package = QB_TRY(c.RefreshToolPackage(ctx, package_id, "", ""));
                       // The key is found by the ID in the fetched record, at the present time. If
                       // the verifier does not give it, the whole question fails and no bytes are
                       // returned.
                       crypto::Ed25519PublicKey key = QB_TRY(
                           verifier_.LookupKey(ctx, "distribution", package.Record.SigningKeyID, clock_.Now()));
                       return std::pair{std::move(package.Body), key};
                     });
}

Result<SteamBootstrapBindings::Binding> DistributionGameFacts::ResolveSteamBootstrapBinding(
    const Context& ctx, std::string_view operation_id) {
  return withCatalog(newClient_, verifier_, clock_, ctx, [&](distribution::RefreshClient& c) -> Result<Binding> {
    auto binding = QB_TRY(c.RefreshSteamBootstrapBinding(ctx, operation_id));
    // Keeps the signed bytes beside the parsed record, because SaveSteamBootstrapBinding takes the
    // bytes.
    return Binding{.Record = std::move(binding.Record), .SignedBytes = std::move(binding.Body)};
  });
}

Error DistributionGameFacts::SaveSteamBootstrapBinding(const Context& ctx, std::string_view signed_bytes) {
  return deployment::SaveSteamBootstrapBinding(journal_, ctx, signed_bytes);
}

}  // namespace qb::gamehost::execution::deploy
