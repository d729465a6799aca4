// The official HTTP artifact provider: for a release published as upstream
// files it downloads every artifact over HTTPS from the hosts the signed
// source policy allows (the segmented, resumable downloader), checks each
// against its signed size and SHA-256 and, when declared, the upstream's own
// digest, places or extracts it at its install target inside the
// deployment's staging directory within the byte and file budgets, makes the
// declared executables executable, and checks the policy's required
// entrypoints.
//
//   auto provider = QB_TRY(NewHTTPOfficialProvider(policy, network, {.OperationID = op, .Activity = touch}));
//   auto outcomes = QB_TRY(provider->Acquire(ctx, release, policy, staging, limits, progress));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/acquisition.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/deploy/download/fetcher.h"

namespace qb::gamehost::deployment {

inline const Error ErrHTTPPayloadInvalid = Error::New("release payload is not an official http artifact set");
inline const Error ErrHTTPQuotaExceeded = Error::New("http acquire exceeded the deployment budget");
inline const Error ErrHTTPEntrypointMissing = Error::New("required entrypoint is missing from acquired artifacts");
inline const Error ErrHTTPTargetDrifted = Error::New("upstream content drifted from the frozen release");

struct HTTPArtifactOutcome {
  std::string ArtifactID;
  std::string Filename;
  std::string Format;
  std::string InstallTarget;
  std::int64_t SizeBytes = 0;
  std::array<std::uint8_t, 32> SHA256{};
  bool UpstreamMatched = false;
};

// How the provider reaches the artifact hosts. The defaults are the
// service's: the system's roots and a dialer that admits public addresses
// only; tests of a loopback mirror set their own.
struct HTTPProviderNetwork {
  std::optional<std::string> RootCAPEM;
  std::shared_ptr<dialer::PinnedDialer> Dialer;
  download::HTTPDownloadResources* Resources = nullptr;
  std::optional<download::HTTPDownloadTuning> Tuning;
  const ::qb::Clock* Clock = nullptr;  // required; must outlive the provider
};

class HTTPOfficialProvider final : public HTTPPayloadProvider {
 public:
  // Every artifact in order; no outcome on a failure (except when only the
  // final removal of the work folder fails, which joins its error).
  Result<std::vector<HTTPArtifactOutcome>> Acquire(const Context& ctx, const distribution::GameReleaseV1& release,
                                                   const distribution::SourcePolicyV2& policy,
                                                   const fs::Dir& staging, const HTTPAcquireLimits& limits,
                                                   const HTTPArtifactProgress& progress) const;

  Error AcquireAndVerify(const Context& ctx, const distribution::GameReleaseV1& release,
                         const distribution::SourcePolicyV2& policy, const fs::Dir& staging,
                         const HTTPAcquireLimits& limits, const HTTPArtifactProgress& progress) override;

 private:
  friend Result<std::unique_ptr<HTTPOfficialProvider>> NewHTTPOfficialProvider(
      const distribution::SourcePolicyV2& policy, HTTPProviderNetwork network, HTTPFetchBinding binding);
  HTTPOfficialProvider() = default;
  std::optional<download::HTTPFetcher> fetcher_;
};

// The binding is the fetcher's operation, activity reporter and logger for
// one deployment.
Result<std::unique_ptr<HTTPOfficialProvider>> NewHTTPOfficialProvider(const distribution::SourcePolicyV2& policy,
                                                                      HTTPProviderNetwork network,
                                                                      HTTPFetchBinding binding);

// The acquisition's factory of the HTTP channel over the given network.
std::function<Result<std::unique_ptr<HTTPPayloadProvider>>(const distribution::SourcePolicyV2&, HTTPFetchBinding)>
HTTPProviderFactory(HTTPProviderNetwork network = {});

// A relative path joined below dir: empty gives dir; an absolute path, one
// holding "..", or one whose result leaves dir is ErrHTTPPayloadInvalid.
Result<std::string> safeStagingJoin(std::string_view dir, std::string_view relative);

}  // namespace qb::gamehost::deployment
