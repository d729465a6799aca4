// The client of the service API's distribution catalog: fetches the signed
// catalog objects, verifies each with the installed keyring and checks that
// it is the object asked for; keeps, per source, the highest source-policy
// revision it accepted (in memory only, so it guards one client's calls);
// and fetches the unsigned authorization projection of a release. A caller
// holding the bytes of an earlier fetch passes them with their entity tag,
// and a 304 answer has them verified afresh instead of downloaded again.
//
//   auto client = QB_TRY(distribution::NewRefreshClient(origin, http_client, &clock));
//   QB_CHECK(client->InstallTrustMaterial(keyring));
//   auto pkg = QB_TRY(client->RefreshToolPackage(ctx, package_id, {}, {}));
//
// A client may be used from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/signed_object.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/adapter/distribution/tool_package.h"

namespace qb::gamehost::distribution {

inline const Error ErrTrustUnavailable = Error::New("distribution trust is unavailable");
inline const Error ErrRevisionRegression = Error::New("distribution source revision regressed");
inline const Error ErrAuthorizationDenied = Error::New("distribution authorization denied");
inline const Error ErrObjectNotFound = Error::New("distribution object is not available");
inline const Error ErrProtocol = Error::New("distribution control response is invalid");

// The largest response body taken: 4 MiB.
inline constexpr std::size_t maxRefreshBodyBytes = 4 * 1024 * 1024;

// The service API's unsigned word on whether a release may be installed now.
struct AuthorizationProjection {
  std::string SourceID;
  std::int64_t CurrentRevision = 0;
  std::string SourceStatus;
  std::string ReleaseStatus;
  bool SigningKeyTrusted = false;
  std::int64_t CatalogRevision = 0;  // carried, not checked

  // ACTIVE source, READY release, trusted signing key.
  bool Allowed() const { return SourceStatus == "ACTIVE" && ReleaseStatus == "READY" && SigningKeyTrusted; }
};
QB_JSON_FIELDS(AuthorizationProjection, field("source_id", &AuthorizationProjection::SourceID),
               field("current_revision", &AuthorizationProjection::CurrentRevision),
               field("source_status", &AuthorizationProjection::SourceStatus),
               field("release_status", &AuthorizationProjection::ReleaseStatus),
               field("signing_key_trusted", &AuthorizationProjection::SigningKeyTrusted),
               field("catalog_revision", &AuthorizationProjection::CatalogRevision));

// A verified object with the bytes it was verified from (fetched, or the
// cached ones a 304 confirmed) and the response's entity tag.
template <class T>
struct Refreshed {
  T Record;
  std::string Body;
  std::string ETag;
};

class RefreshClient {
 public:
  RefreshClient(const RefreshClient&) = delete;
  RefreshClient& operator=(const RefreshClient&) = delete;

  // Replaces the keyring; none is ErrTrustUnavailable. Until one is
  // installed every verification fails.
  Error InstallTrustMaterial(std::shared_ptr<const Keyring> keyring);

  // The policy of sourceID at revision; it must name both. A revision below
  // the highest this client accepted for the source is refused before any
  // request; an accepted one becomes the new watermark.
  Result<Refreshed<SourcePolicyV2>> RefreshSource(const Context& ctx, std::string_view sourceID,
                                                  std::int64_t revision, std::string_view cachedBytes,
                                                  std::string_view cachedETag);

  // The release of releaseID; it must name that release.
  Result<Refreshed<GameReleaseV1>> RefreshRelease(const Context& ctx, std::string_view releaseID,
                                                  std::string_view cachedBytes, std::string_view cachedETag);
  Result<Refreshed<ToolPackageV1>> RefreshToolPackage(const Context& ctx, std::string_view packageID,
                                                      std::string_view cachedBytes, std::string_view cachedETag);

  // The projection, and nothing or an error. A projection that is not
  // Allowed comes back with ErrAuthorizationDenied itself, so that the
  // caller can report its statuses; on any other error only the error
  // counts.
  [[nodiscard]] std::pair<AuthorizationProjection, Error> FetchAuthorization(const Context& ctx,
                                                                             std::string_view releaseID);

  // The binding of one deployment operation, with its body. Verification
  // failures come back as they are (ErrInvalid or ErrUntrusted).
  Result<Refreshed<SteamBootstrapBindingV1>> RefreshSteamBootstrapBinding(const Context& ctx,
                                                                          std::string_view operationID);

 private:
  friend Result<std::unique_ptr<RefreshClient>> NewRefreshClient(std::string_view base,
                                                                 const std::optional<http::Client>& client,
                                                                 const Clock* clock);
  RefreshClient(std::string base, http::Client client, const Clock* clock)
      : base_(std::move(base)), client_(std::move(client)), clock_(clock) {}

  struct fetchedObject {
    std::string Body;
    std::string ETag;
    bool NotModified = false;
  };
  Result<fetchedObject> fetchObject(const Context& ctx, const std::string& path, std::string_view etag) const;
  // The fetched bytes, or the cached ones for a 304.
  Result<fetchedObject> fetchCached(const Context& ctx, const std::string& path, std::string_view cachedBytes,
                                    std::string_view cachedETag) const;
  // fetchCached, then verify (wire, keyring, now) with its failure reported
  // as ErrTrustUnavailable carrying the failure's text.
  template <class T, class Verify>
  Result<Refreshed<T>> refreshVerified(const Context& ctx, const std::string& path, std::string_view cachedBytes,
                                       std::string_view cachedETag, Verify verify) const;
  std::int64_t watermark(const std::string& sourceID) const;
  // Stores revision as the source's watermark unless it fell below it
  // meanwhile.
  Error advanceWatermark(const std::string& sourceID, std::int64_t revision);
  std::shared_ptr<const Keyring> currentKeyring() const;

  const std::string base_;
  const http::Client client_;
  const Clock* const clock_;
  mutable sync::Mutex mu_;  // guards keyring_ and watermarks_, never held across a request
  std::shared_ptr<const Keyring> keyring_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> watermarks_ GUARDED_BY(mu_);
};

// base is the https origin every path is appended to; client the caller's
// (mutually authenticated) client; clock the source of now for signature
// checks, which must outlive the client. All three are required.
Result<std::unique_ptr<RefreshClient>> NewRefreshClient(std::string_view base,
                                                        const std::optional<http::Client>& client,
                                                        const Clock* clock);

}  // namespace qb::gamehost::distribution
