// The two routes of a release artifact: its release source, and a mirror
// the control server granted for this one package version.
#include "base/encoding/ascii.h"
#include "base/json/reader.h"
#include "base/time/clock.h"
#include "gamehost/modexecution/handler_assembly.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/releases/provider.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::gamehost::modexecution {

using namespace std::chrono_literals;

namespace {

namespace dm = ::qb::modmanager::domain;

// The source document's permission to download for this binding.
bool downloadAllowed(const std::optional<mm::integration::Document>& source,
                     const mm::integration::SourceBinding& binding, const std::string& ecosystem) {
  // With no source document there is no policy to ask, so the answer is no. The fetch method
  // relies on this when it later dereferences source without a check of its own.
  if (!source) return false;
  auto policy = source->SourcePolicy(binding, ecosystem);
  // All four conditions must hold: a policy exists, it is authorized, it grants the download
  // capability, and it needs no credentials. The last one matters because both routes below build
  // their endpoint with an empty Credential.
  return policy && policy->Authorized && policy->Capabilities.Download && !policy->NeedsCredentials;
}

// Keeps "no size" apart from "bad size". A version without SizeBytes succeeds with an empty inner
// optional, while text that ParseDecimal rejects fails the whole fetch as a stale plan.
Result<std::optional<dm::Decimal>> sizeOf(const planVersion& v) {
  if (!v.SizeBytes) return std::optional<dm::Decimal>();
  auto d = dm::ParseDecimal(*v.SizeBytes);
  if (!d) return Fail(dm::CodePlanStale.AsError());
  return std::optional<dm::Decimal>(*d);
}

// Bundles a downloaded artifact with its format and limits for the caller, and takes ownership of
// the artifact.
acquiredArtifact opened(const mm::executor::modarchive::Format& format, std::unique_ptr<mm::download::Artifact> artifact,
                        const mm::executor::modarchive::Limits& limits) {
  acquiredArtifact out;
  out.Input.Format = format;
  // Reader is a raw pointer to the object that out.Artifact comes to own, so Input must not be
  // used after that artifact is gone. Reader and Size are taken before the move below, which
  // leaves the parameter null.
  out.Input.Reader = artifact.get();
  out.Input.Size = artifact->Size();
  out.Artifact = std::move(artifact);
  out.Limits = limits;
  return out;
}

}  // namespace

// Reduces download errors to those that callers tell apart. No error stays no error; cancellation
// and deadline errors pass through unchanged, as do the five codes listed here. Anything else,
// such as a plain connection failure, becomes CodeSourceUnavailable.
Error mapDynamicCOSDownloadError(const Error& err) {
  if (!err) return {};
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return err;
  for (const dm::ErrorCode& c : {dm::CodeFileConflict, dm::CodePlanStale, dm::CodeCapabilityUnavailable,
                                 dm::CodeUnauthenticated, dm::CodeWriteFailed}) {
    if (dm::HasCode(err, c)) return err;
  }
  return dm::CodeSourceUnavailable.AsError();
}

// Works on a copy, so the shared HTTPOptions member keeps its own clock and each fetch runs on the
// clock of its authority.
mm::providers::HTTPOptions ReleaseRuntime::sourceHTTP(const ModHostAuthority& authority) const {
  mm::providers::HTTPOptions options = HTTPOptions;
  // Only the address is stored, so the authority must outlive every client built from these
  // options.
  options.Clock = &authority.clock();
  return options;
}

// The release source route: check permission, decode the pinned version, let the provider resolve
// it to a download, then fetch through a context that carries an artifactGrant. Errors go back to
// the caller without the telemetry that fetchDynamicCOS records.
Result<acquiredArtifact> ReleaseRuntime::fetch(const Context& ctx, mm::download::Downloader& downloader,
                                               const ModHostAuthority& authority, const mm::ports::Principal& principal,
                                               const mm::ports::AccessGrant& access, const dm::Digest& plan,
                                               std::uint64_t minimum, const std::string& ecosystem,
                                               const mm::integration::SourceBinding& binding,
                                               const std::optional<mm::integration::Document>& source,
                                               const mm::planner::PlanPackage& package) const {
  // These checks come first because later lines dereference mapping, source and package.Version. A
  // binding missing from Sources gives the same error as a refused permission.
  auto mapping = Sources.find(binding.Reference);
  if (mapping == Sources.end() || !downloadAllowed(source, binding, ecosystem) || !package.Version) {
    return Fail(dm::CodeSourceUnavailable.AsError());
  }
  if (binding.ProviderID != "GITHUB_RELEASES" && binding.ProviderID != "HTTPS_RELEASES") {
    return Fail(dm::CodeSourceUnavailable.AsError());
  }
  planVersion version = QB_TRY(decodePlanVersion(*package.Version));
  mm::providers::Model fixed = QB_TRY(mm::providers::NewModel("ModDownloadIdentity", version.DownloadIdentity.text));
  std::optional<dm::Decimal> size = QB_TRY(sizeOf(version));

  // The plan digest is part of the scope, and this one scope serves both the policy and the
  // download request.
  const mm::providers::Scope scope = sourceScope(principal, access, binding, ecosystem, plan);
  ReleasePolicy policy = QB_TRY(releasePolicy(*source, scope));

  // The provider receives the address of this local, so it is declared first and is destroyed
  // after the provider.
  releaseQualifier qualifier{package.Identity, version.VersionID, version.Compatibility};
  mm::releases::Config config{.HTTP = policy.HTTP, .ProviderID = binding.ProviderID,
                              .Repositories = policy.Repositories, .Packages = mapping->second.Packages};
  auto provider = QB_TRY(mm::releases::Provider::New(sourceHTTP(authority), &qualifier, config));
  mm::providers::Download resolved;
  // The error is held back until Close has run, so the provider is closed whether or not the
  // version resolved.
  Error failed = provider->ResolveDownload(ctx, policy.HTTP.Scope, package.Identity, version.VersionID, resolved);
  provider->Close();
  QB_CHECK(failed);
  // The download gets its own client under the same HTTP policy, since the provider is already
  // closed. The grant below shares ownership of it.
  std::shared_ptr<mm::providers::HTTP> client = QB_TRY(mm::providers::HTTP::New(sourceHTTP(authority), policy.HTTP));

  mm::download::Request request{.Scope = scope, .Package = package.Identity, .Identity = fixed, .Size = size,
                                .MaxBytes = policy.Limits.PackageBytes, .RecoveryBytes = 0};
  // The grant repeats the request as its expected value, so the two must be built from the same
  // fields. Unlike the mirror route, this one turns off both cacheAllowed and
  // strictSingleEndpoint.
  artifactGrant grant{.authority = &authority, .expected = request,
                      .endpoint = {.Download = resolved, .HTTP = client, .Credential = std::nullopt},
                      .minimum = minimum, .requireTakeover = RequireTakeover, .cacheAllowed = false,
                      .strictSingleEndpoint = false};
  std::unique_ptr<mm::download::Artifact> artifact =
      QB_TRY(downloader.Fetch(withArtifactGrant(ctx, std::move(grant)), request, nullptr));
  // The archive format comes from the configured Sources entry, not from the plan or the source
  // document.
  return opened(mm::executor::modarchive::Format(mapping->second.Format), std::move(artifact), policy.Limits);
}

// The mirror route. All checks of the grant against the plan and the source policy run before any
// client is built, so a mismatch is reported with status 0 and costs no download. The result is
// checked again once the bytes have arrived.
Result<acquiredArtifact> ReleaseRuntime::fetchDynamicCOS(
    const Context& ctx, mm::download::Downloader& downloader, const ModHostAuthority& authority,
    const Authority& current, std::uint64_t minimum, const std::string& ecosystem,
    const mm::integration::SourceBinding& binding, const std::optional<mm::integration::Document>& source,
    const mm::planner::PlanPackage& package, const mm::hostaccess::DynamicArtifactGrant& grant) const {
  const Time started = authority.clock().Now();
  const std::string host = encoding::ToLowerASCII(grant.CDNHost);
  // Upper bounds of 1 GiB packed, 8 GiB unpacked and 100000 entries. The shifts are done in 64
  // bits because 8 << 30 does not fit in a 32-bit int.
  mm::executor::modarchive::Limits limits{.PackageBytes = std::int64_t{1} << 30,
                                       .ExpandedBytes = std::int64_t{8} << 30,
                                       .Entries = 100000};
  // Every failure is counted before it is returned.
  auto report = [&](Error err, int status) -> Result<acquiredArtifact> {
    std::string label = "failed";
    if (dm::HasCode(err, dm::CodeFileConflict)) {
      label = "file_conflict";
    } else if (dm::HasCode(err, dm::CodeSourceUnavailable)) {
      label = "source_unavailable";
    } else if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) {
      label = "canceled";
    }
    mm::telemetry::NodeCOSDownload(ctx, HTTPOptions.Meter.get(), current.Binding.OperationID, grant.PackageRef, host,
                                   status, false, label, mm::telemetry::ErrorCode(err),
                                   authority.clock().Now() - started);
    return Fail(std::move(err));
  };
  // A non-empty Error means failure, so this branch is taken when the peer's minor version and
  // features do not satisfy the requirement.
  if (mm::modwire::RequireDynamicCOSMirror(current.Minor, current.Features)) {
    return report(dm::CodeCapabilityUnavailable.AsError(), 0);
  }
  if (grant.Validate(current.Scope, AllowedCDNHosts)) return report(dm::CodePlanStale.AsError(), 0);
  if (!package.Version || !(grant.PackageRef == package.Identity.PackageRef) ||
      !(grant.SourceID == package.Identity.SourceID)) {
    return report(dm::CodePlanStale.AsError(), 0);
  }
  auto version = decodePlanVersion(*package.Version);
  if (!version || version->VersionID != grant.VersionID) return report(dm::CodePlanStale.AsError(), 0);
  auto fixed = mm::providers::NewModel("ModDownloadIdentity", version->DownloadIdentity.text);
  if (!fixed) return report(dm::CodePlanStale.AsError(), 0);
  {
    // Ties the grant to the plan: the sha256 inside the pinned download identity must be a string
    // equal to the grant's digest. Unparsable JSON or a missing key counts as a mismatch.
    auto identity = json::Parse(fixed->canonical());
    const json::Value* sha = identity ? identity->Find("sha256") : nullptr;
    if (sha == nullptr || !sha->is_string() || sha->string_value() != grant.SHA256.String()) {
      return report(dm::CodePlanStale.AsError(), 0);
    }
  }
  // Sizes are compared as text, so a plan size of "2048" matches a grant of 2048 bytes. A plan
  // without a size skips this check and relies on the grant's own.
  if (version->SizeBytes && *version->SizeBytes != std::to_string(grant.SizeBytes)) {
    return report(dm::CodePlanStale.AsError(), 0);
  }
  const mm::providers::Scope scope = sourceScope(current.Principal, current.Grant, binding, ecosystem,
                                                 current.Plan ? current.Plan->SHA256 : dm::Digest());
  // A missing document, or one of another kind, leaves the built-in limits in place. A source
  // document can refuse the mirror too, and can only tighten the limits: a 512 MiB policy lowers
  // the 1 GiB package bound, a 2 GiB policy changes nothing.
  if (source && source->Kind() == "source") {
    if (!downloadAllowed(source, binding, ecosystem)) return report(dm::CodeSourceUnavailable.AsError(), 0);
    auto policy = releasePolicy(*source, scope);
    if (!policy) return report(dm::CodeSourceUnavailable.AsError(), 0);
    limits.PackageBytes = std::min(limits.PackageBytes, policy->Limits.PackageBytes);
    limits.ExpandedBytes = std::min(limits.ExpandedBytes, policy->Limits.ExpandedBytes);
    limits.Entries = std::min(limits.Entries, policy->Limits.Entries);
  }
  // Must follow the tightening above, so that an oversized grant is refused before the transfer
  // starts.
  if (grant.SizeBytes > static_cast<std::uint64_t>(limits.PackageBytes)) return report(dm::CodeFileConflict.AsError(), 0);
  if (grant.ArchiveFormat != "ZIP" && grant.ArchiveFormat != "TAR_GZ") return report(dm::CodePlanStale.AsError(), 0);

  // The mirror's content host joins the encrypted name fallback of a
  // network that has one (the Workshop network); any other network stays.
  mm::providers::HTTPPolicy mirror{.Scope = scope, .Hosts = {host}};
  mm::providers::HTTPOptions options = sourceHTTP(authority);
  // The replacement goes into the local copy of the options, so the extra host does not reach
  // other downloads.
  if (options.Network && options.Network->WithHosts) options.Network = options.Network->WithHosts({host});
  auto client = mm::providers::HTTP::New(options, mirror);
  if (!client) return report(dm::CodeSourceUnavailable.AsError(), 0);
  auto size = dm::NewDecimal(grant.SizeBytes);
  if (!size) return report(dm::CodePlanStale.AsError(), 0);
  // The endpoint is given a lifetime of two hours from the authority's current time.
  mm::providers::Download endpoint{.Package = package.Identity, .Identity = *fixed, .URL = grant.CDNURL,
                                   .Workshop = std::nullopt, .ExpiresAt = Now(authority.clock()) + 7200s};
  mm::download::Request request{.Scope = scope, .Package = package.Identity, .Identity = *fixed, .Size = *size,
                                .MaxBytes = limits.PackageBytes, .RecoveryBytes = 0};
  artifactGrant carried{.authority = &authority, .expected = request,
                        .endpoint = {.Download = endpoint, .HTTP = *client, .Credential = std::nullopt},
                        .minimum = minimum, .requireTakeover = RequireTakeover, .cacheAllowed = true,
                        .strictSingleEndpoint = true};
  auto artifact = downloader.Fetch(withArtifactGrant(ctx, std::move(carried)), request, nullptr);
  if (!artifact) {
    // Status 0 stands for a failure that carries no HTTP response details.
    const mm::providers::Failure* f = mm::providers::FailureOf(artifact.error());
    return report(mapDynamicCOSDownloadError(artifact.error()), f != nullptr ? f->StatusCode : 0);
  }
  // Digest and size must both equal the grant's, whatever the downloader has checked itself. The
  // artifact is closed before the conflict is reported.
  if ((*artifact)->Digest().String() != grant.SHA256.String() ||
      static_cast<std::uint64_t>((*artifact)->Size()) != grant.SizeBytes) {
    (void)(*artifact)->Close();
    return report(dm::CodeFileConflict.AsError(), 200);
  }
  // Recorded before the move below, while CacheHit can still be read. The status is 200 even when
  // the artifact came from the cache.
  mm::telemetry::NodeCOSDownload(ctx, HTTPOptions.Meter.get(), current.Binding.OperationID, grant.PackageRef, host, 200,
                                 (*artifact)->CacheHit(), "ok", "OK", authority.clock().Now() - started);
  return opened(mm::executor::modarchive::Format(grant.ArchiveFormat), std::move(*artifact), limits);
}

}  // namespace qb::gamehost::modexecution
