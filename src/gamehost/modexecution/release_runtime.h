// The release runtime: the mod handler's router between a signed mod plan
// and the commit executor's batch. It re-reads what the control server
// authorises, picks the plan's integration and source documents out of its
// verified materials, fetches each needed release artifact (from its
// release source or a mirror the server granted) through the artifact
// downloader, which asks AuthorizeArtifact again at every step, and hands
// each family to its preparation on the batch.
//
//   ReleaseRuntime runtime{.Sources = sources, .OpenDownloader = open, .OpenStage = stage};
//   handlerOptions.Prepare = [&runtime](auto&&... a) { return runtime.Prepare(a...); };
//   downloaderOptions.Authorize = [&runtime](auto& c, auto& r) { return runtime.AuthorizeArtifact(c, r); };
//
// Also shared by its pieces: the release policy of a signed source document
// (its HTTP policy, repositories and archive limits capped at the runtime's
// own maxima) and the qualifier that answers a release provider with the
// compatibility frozen in the plan, for the plan's own package version only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/fs/fs.h"
#include "gamehost/modexecution/host_authority.h"
#include "modmanager/domain/package.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/download/downloader.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/integration/integration.h"
#include "modmanager/providers/http.h"
#include "modmanager/providers/http_policy.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/providers/releases/provider.h"
#include "modmanager/signing/material.h"
#include "modmanager/wire/features.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

inline constexpr std::int64_t kMaxReleasePackageBytes = std::int64_t{2} << 30;
inline constexpr std::int64_t kMaxReleaseExpandedBytes = std::int64_t{8} << 30;
inline constexpr std::int64_t kMaxReleaseEntries = 100000;

struct ReleasePolicy {
  mm::providers::HTTPPolicy HTTP;
  std::vector<std::string> Repositories;
  mm::executor::modarchive::Limits Limits;  // Ratio and IdleTimeout left to the walker's defaults
};

// The source document's material policy (its error unchanged), the
// document's limits capped at 2 GiB of package, 8 GiB expanded and 100,000
// entries.
Result<ReleasePolicy> releasePolicy(const mm::integration::Document& source, const mm::providers::Scope& scope);

// The request scope of a source client for one plan: the principal's
// account, the granted instance and authorisation revision, the binding's
// source, the ecosystem and the plan digest.
mm::providers::Scope sourceScope(const mm::ports::Principal& principal, const mm::ports::AccessGrant& access,
                                 const mm::integration::SourceBinding& binding, const std::string& ecosystem,
                                 const mm::domain::Digest& plan);

// Answers with the plan's frozen compatibility for exactly the plan's
// package and version; MOD_PLAN_STALE for anything else.
struct releaseQualifier final : mm::releases::Qualifier {
  releaseQualifier(mm::domain::PackageIdentity i, std::string v, json::RawJSON c)
      : identity(std::move(i)), version(std::move(v)), compatibility(std::move(c)) {}
  mm::domain::PackageIdentity identity;
  std::string version;
  json::RawJSON compatibility;

  Result<json::RawJSON> Compatibility(const Context& ctx, const mm::providers::Scope& scope,
                                      const mm::domain::PackageIdentity& asked,
                                      const std::string& version) const override;
};

// The downloader a preparation uses and how it is closed afterwards.
struct OpenedDownloader {
  std::shared_ptr<mm::download::Downloader> Downloader;
  std::function<Error()> Close;
};

// The grant of one artifact fetch, carried to AuthorizeArtifact in the
// fetch's context.
struct artifactGrant {
  const ModHostAuthority* authority = nullptr;
  mm::download::Request expected;
  mm::download::Endpoint endpoint;
  std::uint64_t minimum = 0;  // the highest trust revision of the plan's materials
  bool requireTakeover = false;
  bool cacheAllowed = false;
  bool strictSingleEndpoint = false;
};
Context withArtifactGrant(const Context& ctx, artifactGrant grant);

// One archive a family preparation reads, with the artifact behind it
// (closed by the preparation) and its limits.
struct acquiredArtifact {
  mm::executor::modarchive::Input Input;
  std::unique_ptr<mm::download::Artifact> Artifact;
  mm::executor::modarchive::Limits Limits;
};

// The version record of a plan package: the keys the release runtime reads.
struct planVersion {
  std::string VersionID;
  json::RawJSON DownloadIdentity;
  json::RawJSON Compatibility;
  std::optional<std::string> SizeBytes;
};
Result<planVersion> decodePlanVersion(const mm::providers::Model& version);

// One family entry of an integration document, as the family router reads
// it; the preparers read everything else from the raw bytes.
struct releaseFamily {
  struct loaderPin {
    std::string Version;
    mm::domain::Digest SHA256;
  };
  struct driverFacts {
    std::optional<mm::ports::ManagedPath> File;
    std::string ConsumerAppID;
  };
  std::string Kind;
  std::vector<mm::executor::staging::Mapping> Mappings;
  std::optional<loaderPin> Loader;
  std::optional<driverFacts> Driver;
  std::string raw;  // the entry's bytes exactly as signed
};

// Filled once by the local mod management assembly, read-only afterwards.
// Families that write beside the game's own files (runtime content,
// structured activation of a non-native integration, the loader, Workshop
// sync) are offered only with runtime layouts and a protected-path query,
// and a plan that names a family this runtime does not offer is refused.
struct ReleaseRuntime {
  // The host applies native mod deployments; sealed Workshop content needs it.
  bool NativeApplication = false;
  mm::releases::SourceTable Sources;
  std::shared_ptr<mm::download::Downloader> Downloader;  // when OpenDownloader is absent
  std::function<Result<OpenedDownloader>(const Context&, const mm::domain::ID& instance)> OpenDownloader;
  // The instance's stage directory, below which preparations stage.
  std::function<Result<fs::Dir>(const Context&, const mm::domain::ID& instance)> OpenStage;
  bool RequireTakeover = false;
  // What the mod manager knows of each game runtime build.
  std::vector<mm::releases::RuntimeLayout> Layouts;
  // The game's own paths of an instance, which no mod may touch; none: the
  // families that need them are not offered.
  std::function<Result<std::vector<mm::ports::ManagedPath>>(const Context&, const mm::domain::InstanceContext&,
                                                            const mm::domain::RelativePath& entrypoint)>
      ProtectedPaths;
  // The Workshop SteamCMD tool of the execution assembly, with which the
  // Workshop sync family downloads its items; null: none, and Workshop
  // preparation refuses MOD_CAPABILITY_UNAVAILABLE.
  mm::executor::families::nativesync::Tool* WorkshopTool = nullptr;
  // The tool for one instance, preferred over WorkshopTool when set; null:
  // none for that instance.
  std::function<mm::executor::families::nativesync::Tool*(const Context&, const mm::domain::ID& instance)>
      OpenWorkshopTool;
  // Streams the sealed Workshop content a plan's evidence names, file by
  // file, to visit; absent: sealed Workshop content is refused.
  std::function<Error(const Context&, const mm::ports::Principal&, const mm::planner::WorkshopPlanEvidence&,
                      const mm::executor::WorkshopVisitor& visit)>
      ReadWorkshopContent;
  // The instance-level Workshop check of an operation; absent: sealed
  // Workshop content is refused.
  std::function<Error(const Context&, const mm::domain::ID& operation, const mm::domain::InstanceContext&,
                      const mm::integration::Document& integration)>
      CheckWorkshopInstance;
  // What every mod source and mirror client it makes uses; its meter also
  // measures the mirror downloads. Its clock is the authority's (sourceHTTP).
  mm::providers::HTTPOptions HTTPOptions;
  std::vector<std::string> AllowedCDNHosts;

  // The families and drivers this runtime prepares.
  mm::modwire::Features Features() const;
  // Everything the plan installs, prepared into batch.
  Error Prepare(const Context& ctx, const ModHostAuthority& authority,
                const std::vector<mm::signing::VerifiedMaterial>& materials, const mm::commit::Preparation& work,
                mm::commit::Batch& batch) const;
  // What the downloader may do for request, asked at every step of a fetch
  // against the grant in ctx and the authority as it stands now.
  Result<mm::download::Grant> AuthorizeArtifact(const Context& ctx, const mm::download::Request& request) const;

  using acquireFunc = std::function<Result<acquiredArtifact>(const Context&, const mm::planner::PlanPackage&)>;
  // Acquires one Workshop package and prepares it into the batch itself.
  using nativeAcquireFunc = std::function<Error(
      const Context&, const mm::planner::PlanPackage&,
      const std::string& family /* the raw NATIVE_SYNC_V1 entry; empty for the plan's Workshop package */,
      const mm::executor::staging::Request&)>;
  // The family router (exposed for its tests).
  Error prepareFamilies(const Context& ctx, const mm::integration::Document& document,
                        const std::map<std::string, mm::integration::SourceBinding>& bindings,
                        const mm::commit::Preparation& work, mm::commit::Batch& batch,
                        const std::map<std::string, mm::hostaccess::DynamicArtifactGrant>& dynamic,
                        const acquireFunc& acquire, const nativeAcquireFunc& nativeAcquire) const;
  // The archive prefix of a native package version from the source
  // mappings; MOD_CAPABILITY_UNAVAILABLE when they do not name one.
  Result<mm::domain::RelativePath> nativeArchivePrefix(const mm::integration::Reference& source,
                                                       const mm::domain::PackageIdentity& identity,
                                                       const std::string& version) const;

  // The Workshop callback of one preparation: the plan's Workshop package
  // from the sealed content store, a pinned Workshop item through the
  // Workshop tool, anything else MOD_PLAN_STALE.
  nativeAcquireFunc workshopAcquire(const ModHostAuthority& authority, const Authority& current,
                                    std::uint64_t minimum, const mm::integration::Document& integration,
                                    const std::string& ecosystem,
                                    const std::map<std::string, mm::integration::SourceBinding>& bindings,
                                    const std::map<std::pair<std::string, std::string>, mm::integration::Document>& sources,
                                    const mm::commit::Preparation& work, mm::commit::Batch& batch) const;
  // The two routes of a Workshop item.
  Error prepareWorkshop(const Context& ctx, const ModHostAuthority& authority, const mm::ports::Principal& principal,
                        const mm::ports::AccessGrant& access, const mm::domain::Digest& plan, std::uint64_t minimum,
                        const std::string& ecosystem, const mm::integration::SourceBinding& binding,
                        const std::optional<mm::integration::Document>& source,
                        const mm::planner::PlanPackage& package, const std::string& family,
                        const mm::executor::staging::Request& staging, mm::commit::Batch& batch) const;
  Error prepareWorkshopContent(const Context& ctx, const ModHostAuthority& authority,
                               const mm::integration::Document& integration,
                               const std::optional<mm::integration::Document>& source,
                               const mm::commit::Preparation& work, const mm::planner::PlanPackage& package,
                               mm::commit::Batch& batch, const mm::executor::staging::Request& staging) const;

  // HTTPOptions on the authority's clock, so a source's time-outs, retry
  // waits and download expiry run on the host's time.
  mm::providers::HTTPOptions sourceHTTP(const ModHostAuthority& authority) const;
  // The two routes of a release artifact.
  Result<acquiredArtifact> fetch(const Context& ctx, mm::download::Downloader& downloader,
                                 const ModHostAuthority& authority, const mm::ports::Principal& principal,
                                 const mm::ports::AccessGrant& access, const mm::domain::Digest& plan,
                                 std::uint64_t minimum, const std::string& ecosystem,
                                 const mm::integration::SourceBinding& binding,
                                 const std::optional<mm::integration::Document>& source,
                                 const mm::planner::PlanPackage& package) const;
  Result<acquiredArtifact> fetchDynamicCOS(const Context& ctx, mm::download::Downloader& downloader,
                                           const ModHostAuthority& authority, const Authority& current,
                                           std::uint64_t minimum, const std::string& ecosystem,
                                           const mm::integration::SourceBinding& binding,
                                           const std::optional<mm::integration::Document>& source,
                                           const mm::planner::PlanPackage& package,
                                           const mm::hostaccess::DynamicArtifactGrant& grant) const;
};

// The Workshop check target of a plan's sealed Workshop content: the
// preparation's instance on a local service host with its ownership, the
// source's tool and ruleset, the test flag of a plan routed to "TEST".
mm::integration::WorkshopCheckTarget workshopCheckTarget(
    const mm::commit::Preparation& work,
    const std::pair<mm::integration::WorkshopToolIdentity, mm::integration::WorkshopRulesetIdentity>& requirements);

// Every code that a mirror download may end in passes unchanged; any other
// failure is MOD_SOURCE_UNAVAILABLE.
Error mapDynamicCOSDownloadError(const Error& err);

// ---- the family router's parts

// Whether target lies on, inside or above a protected path of the same
// root; relative paths compare in lower case.
bool intersectsProtection(const mm::ports::ManagedPath& target, const std::vector<mm::ports::ManagedPath>& protect);
// The same protection with no path inside another, shortest first.
std::vector<mm::ports::ManagedPath> normalizeProtection(std::vector<mm::ports::ManagedPath> paths);
// A native integration's layout for the instance, from its runtime
// profile; MOD_CAPABILITY_UNAVAILABLE when none fits.
Result<mm::releases::RuntimeLayout> nativeRuntimeLayout(const mm::integration::Document& document,
                                                        const mm::domain::InstanceContext& instance);
// INSTALL "steamapps/workshop/content/<app>/<item>"; MOD_PLAN_STALE for an
// entry without driver or an ID that is not a canonical non-zero number.
Result<mm::ports::ManagedPath> workshopTarget(const releaseFamily& family, const mm::domain::PackageIdentity& identity);
// The structured edit of the entry's driver file that the plan's field
// intents ask for, and the packages that own it.
Result<std::pair<mm::executor::families::activation::Request, std::vector<mm::domain::ID>>> activationIntent(
    const mm::planner::PlanDocument& plan, const mm::releases::RuntimeLayout& layout, const releaseFamily& family);
bool hasActivationIntent(const mm::planner::PlanDocument& plan, const releaseFamily& family);
// The from packages of the required edges to ref, in edge order.
std::vector<mm::domain::ID> requiredBy(const mm::planner::PlanDocument& plan, const mm::domain::ID& ref);
// The installed files an uninstall may remove, below the extra scopes and
// every family's mapping targets, handed to the batch.
Error reportReleaseInventory(const Context& ctx, const mm::commit::Preparation& work, mm::commit::Batch& batch,
                             const std::map<std::string, releaseFamily>& families,
                             const std::vector<mm::ports::ManagedPath>& extra);


}  // namespace qb::gamehost::modexecution
