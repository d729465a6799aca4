#include "gamehost/deploy/deployment/http_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "base/crypto/file_digest.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/download/allowlist.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {

namespace {

Error osError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A relative path of the signed release below the staging; none for the
// staging itself. An absolute path, one holding "..", or any other that
// could leave the staging is ErrHTTPPayloadInvalid.
Result<std::optional<fs::RelPath>> stagingRel(std::string_view relative) {
  if (relative.empty()) return std::optional<fs::RelPath>();
  auto refuse = [&] { return Fail(Errorf("%w: %s", ErrHTTPPayloadInvalid, relative)); };
  if (relative.starts_with("/") || relative.find("..") != std::string_view::npos) return refuse();
  const std::string cleaned = runtime::CleanPath(std::string(relative));
  if (cleaned == ".") return std::optional<fs::RelPath>();
  Result<fs::RelPath> rel = fs::RelPath::Parse(cleaned);
  if (!rel) return refuse();
  return std::optional<fs::RelPath>(*rel);
}

// What lies at rel beneath dir, without following a link; none when absent.
Result<std::optional<fs::FileInfo>> lstatBeneath(const fs::Dir& dir, const fs::RelPath& rel) {
  Result<fs::FileInfo> info = dir.Lstat(rel);
  if (info) return std::optional<fs::FileInfo>(*info);
  if (Is(info.error(), fs::ErrNotFound)) return std::optional<fs::FileInfo>();
  return Fail(info.error());
}

bool regularFile(const fs::Dir& dir, const std::optional<fs::RelPath>& rel) {
  if (!rel) return false;
  Result<std::optional<fs::FileInfo>> info = lstatBeneath(dir, *rel);
  return info && *info && (*info)->type == fs::FileType::Regular;
}

// The folder at rel beneath dir (dir itself for none), made where missing
// and kept the service's own (0700) through its descriptor.
Result<fs::Dir> makeDir(const fs::Dir& dir, const std::optional<fs::RelPath>& rel) {
  fs::Dir made = rel ? QB_TRY(dir.MkdirAll(*rel, 0700)) : QB_TRY(dir.Clone());
  if (::fchmod(made.fd(), 0700) != 0) return Fail(osError("protect " + made.name(), errno));
  return made;
}

// The upstream's own digest of the file, when the artifact declares one.
Error verifyUpstreamDigest(const Context& ctx, const fs::Dir& work, const fs::RelPath& file,
                          const std::optional<distribution::UpstreamDigest>& upstream) {
  if (!upstream || upstream->Value.empty()) return {};
  const std::optional<crypto::DigestAlgorithm> algorithm =
      upstream->Algorithm == "SHA-1"     ? std::optional(crypto::DigestAlgorithm::kSha1)
      : upstream->Algorithm == "SHA-256" ? std::optional(crypto::DigestAlgorithm::kSha256)
                                         : std::nullopt;
  // Release validation refuses any other algorithm.
  if (!algorithm) return {};
  Result<fs::File> in = work.OpenFile(file);
  if (!in) return Errorf("open downloaded artifact: %v", in.error());
  Result<std::string> digest = crypto::HexFileDigest(ctx, *in, *algorithm);
  if (!digest) return Errorf("read downloaded artifact: %v", digest.error());
  if (*digest != lower(upstream->Value)) {
    return Errorf("%w: upstream %s digest disagrees", ErrHTTPTargetDrifted, upstream->Algorithm);
  }
  return {};
}

// A body that does not match its signed digest is upstream content that
// moved away from the frozen release; its text is kept, not its identity.
Error mapFetchError(const Error& err) {
  if (Is(err, dialer::ErrHTTPDigestMismatch)) return Errorf("%w: %v", ErrHTTPTargetDrifted, err.Message());
  return err;
}

// Moves the top-level entries of source into the folder at target beneath
// the staging; a name already there collides.
Error mergeTree(const fs::Dir& source, const fs::Dir& staging, const std::optional<fs::RelPath>& target) {
  fs::Dir to = QB_TRY(makeDir(staging, target));
  std::vector<fs::DirEntry> entries = QB_TRY(source.ReadDir());
  for (const fs::DirEntry& entry : entries) {
    const fs::RelPath name = QB_TRY(fs::RelPath::Parse(entry.name));
    Result<std::optional<fs::FileInfo>> there = lstatBeneath(to, name);
    if (!there) return there.error();
    if (*there) return Errorf("%w: duplicate target %s", ErrHTTPPayloadInvalid, entry.name);
    if (Error err = source.Rename(name, to, name, fs::RenameMode::NoReplace)) {
      return Errorf("move %s: %v", entry.name, err);
    }
  }
  return {};
}

struct AcquiredArtifact {
  HTTPArtifactOutcome identity;
  std::int64_t files = 0;
  std::int64_t expanded = 0;
};

Result<AcquiredArtifact> acquireArtifact(const Context& ctx, download::HTTPFetcher& fetcher,
                                         const distribution::HTTPArtifact& artifact, const fs::Dir& work,
                                         const fs::Dir& staging, const std::optional<fs::RelPath>& target_root,
                                         std::int64_t remaining_expanded, std::int64_t remaining_files,
                                         const HTTPArtifactProgress& progress) {
  const fs::RelPath download_name = QB_TRY(fs::RelPath::Parse(artifact.ArtifactID + ".bin"));
  const std::string download_path = fs::DescriptorPath(work.fd()) + "/" + download_name.str();
  const std::string manifest_path = download_path + ".manifest";
  fetcher.identity.ArtifactID = artifact.ArtifactID;
  Result<download::FetchedArtifact> fetched = fetcher.FetchParallelArtifact(
      ctx, artifact.URL, download_path, manifest_path, artifact.SizeBytes, artifact.SHA256,
      [&](std::int64_t bytes) {
        if (progress) progress(artifact.ArtifactID, bytes);
      });
  if (!fetched) return Fail(mapFetchError(fetched.error()));
  QB_CHECK(verifyUpstreamDigest(ctx, work, download_name, artifact.UpstreamDigest));
  AcquiredArtifact out;
  out.identity = {.ArtifactID = artifact.ArtifactID,
                  .Filename = artifact.Filename,
                  .Format = artifact.Format,
                  .InstallTarget = artifact.InstallTarget,
                  .SizeBytes = fetched->size,
                  .SHA256 = fetched->sha256,
                  .UpstreamMatched = artifact.UpstreamDigest &&
                                     (artifact.UpstreamDigest->Algorithm == "SHA-1" ||
                                      artifact.UpstreamDigest->Algorithm == "SHA-256")};
  if (artifact.Format == "FILE") {
    std::optional<fs::RelPath> file = QB_TRY(stagingRel(artifact.Filename));
    if (!file) return Fail(Errorf("%w: artifact %s has no file name", ErrHTTPPayloadInvalid, artifact.ArtifactID));
    const fs::RelPath destination = target_root ? target_root->Join(*file) : *file;
    fs::Dir parent = QB_TRY(makeDir(staging, destination.Parent()));
    const fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(destination.Base()));
    if (Error err = work.Rename(download_name, parent, leaf)) return Fail(Errorf("place artifact: %v", err));
    out.files = 1;
    return out;
  }
  if (artifact.Format != "ZIP" && artifact.Format != "TAR_GZ") {
    return Fail(Errorf("%w: format %s is unknown", ErrHTTPPayloadInvalid, artifact.Format));
  }
  const fs::RelPath extract_name = QB_TRY(fs::RelPath::Parse("extract-" + artifact.ArtifactID));
  fs::Dir extract = QB_TRY(makeDir(work, extract_name));
  runtime::ArchiveLimits limits{.MaximumEntries = std::max<std::int64_t>(remaining_files, 0),
                                .MaximumExpandedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    remaining_expanded, 0))};
  // Nothing left to expand or place: the archive cannot fit.
  if (limits.MaximumEntries == 0 || limits.MaximumExpandedBytes == 0) return Fail(ErrHTTPQuotaExceeded);
  // The verified download is opened beneath the held work folder, and the
  // archive extracted is that file, whatever its name names meanwhile.
  Result<fs::File> downloaded = work.OpenFile(download_name);
  if (!downloaded) return Fail(Errorf("open artifact: %v", downloaded.error()));
  runtime::ArchiveManifest manifest = QB_TRY(
      artifact.Format == "ZIP"
          ? runtime::ExtractZIPToStaging(*downloaded, limits, extract, fs::DescriptorPath(extract.fd()))
          : runtime::ExtractTarGzMaterializingLinks(*downloaded, limits, extract, fs::DescriptorPath(extract.fd())));
  std::optional<fs::RelPath> subdirectory = QB_TRY(stagingRel(artifact.ArchiveSubdirectory));
  fs::Dir selected = QB_TRY(extract.Clone());
  if (subdirectory) {
    Result<fs::Dir> sub = extract.OpenDir(*subdirectory);
    if (!sub) return Fail(Join(ErrHTTPEntrypointMissing, sub.error()));
    selected = std::move(*sub);
  }
  QB_CHECK(mergeTree(selected, staging, target_root));
  for (const std::string& executable : artifact.ExecutablePaths) {
    std::optional<fs::RelPath> rel = QB_TRY(stagingRel(executable));
    if (rel && target_root) rel = target_root->Join(*rel);
    if (!regularFile(staging, rel)) return Fail(ErrHTTPEntrypointMissing);
    fs::File file = QB_TRY(staging.OpenFile(*rel));
    if (::fchmod(file.fd(), 0500) != 0) return Fail(osError("mark executable " + executable, errno));
  }
  out.files = manifest.Entries;
  out.expanded = static_cast<std::int64_t>(manifest.ExpandedBytes);
  return out;
}

}  // namespace

Result<std::string> safeStagingJoin(std::string_view dir, std::string_view relative) {
  if (relative.empty()) return std::string(dir);
  auto refuse = [&] { return Fail(Errorf("%w: %s", ErrHTTPPayloadInvalid, relative)); };
  if (relative.starts_with("/") || relative.find("..") != std::string_view::npos) return refuse();
  // Signed paths use forward slashes, which is also this platform's
  // separator; a backslash is part of a name here and never a separator.
  std::string joined = runtime::CleanPath(std::string(dir) + "/" + std::string(relative));
  Result<std::string> rel = runtime::ManagedRelative(runtime::CleanPath(dir), joined);
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return refuse();
  return joined;
}

Result<std::unique_ptr<HTTPOfficialProvider>> NewHTTPOfficialProvider(const distribution::SourcePolicyV2& policy,
                                                                      HTTPProviderNetwork network,
                                                                      HTTPFetchBinding binding) {
  std::optional<distribution::OfficialHTTPProviderConfig> config = policy.ProviderConfig.HTTP();
  if (policy.ProviderConfig.Provider != "OFFICIAL_HTTP" || !config) return Fail(ErrHTTPPayloadInvalid);
  QB_CHECK(download::HTTPAllowlist::New(config->MetadataSourceAllowlist));
  download::HTTPAllowlist artifacts = QB_TRY(download::HTTPAllowlist::New(config->ArtifactSourceAllowlist));
  if (network.Clock == nullptr) return Fail(Error::New("HTTP deployment provider clock is required"));
  std::unique_ptr<HTTPOfficialProvider> provider(new HTTPOfficialProvider());
  download::HTTPFetcher fetcher;
  fetcher.clock = network.Clock;
  fetcher.allowlist = std::move(artifacts);
  fetcher.dialer = network.Dialer ? network.Dialer : std::make_shared<dialer::PinnedDialer>();
  fetcher.resources = network.Resources;
  fetcher.root_ca_pem = network.RootCAPEM;
  if (network.Tuning) fetcher.tuning = *network.Tuning;
  fetcher.identity.OperationID = std::move(binding.OperationID);
  fetcher.activity = std::move(binding.Activity);
  fetcher.logger = std::move(binding.Logger);
  provider->fetcher_ = std::move(fetcher);
  return provider;
}

std::function<Result<std::unique_ptr<HTTPPayloadProvider>>(const distribution::SourcePolicyV2&, HTTPFetchBinding)>
HTTPProviderFactory(HTTPProviderNetwork network) {
  return [network](const distribution::SourcePolicyV2& policy,
                   HTTPFetchBinding binding) -> Result<std::unique_ptr<HTTPPayloadProvider>> {
    std::unique_ptr<HTTPOfficialProvider> provider =
        QB_TRY(NewHTTPOfficialProvider(policy, network, std::move(binding)));
    return std::unique_ptr<HTTPPayloadProvider>(std::move(provider));
  };
}

Result<std::vector<HTTPArtifactOutcome>> HTTPOfficialProvider::Acquire(
    const Context& ctx, const distribution::GameReleaseV1& release, const distribution::SourcePolicyV2& policy,
    const fs::Dir& staging, const HTTPAcquireLimits& limits, const HTTPArtifactProgress& progress) const {
  std::optional<distribution::HTTPProviderPayload> payload = release.ProviderPayload.HTTP();
  if (release.ProviderPayload.PayloadType != "OFFICIAL_HTTP_ARTIFACTS" || !payload || payload->Artifacts.empty()) {
    return Fail(ErrHTTPPayloadInvalid);
  }
  const fs::RelPath work_name = fs::RelPath::MustParse(".acquire");
  QB_CHECK(staging.RemoveAll(work_name));
  if (Error err = staging.Mkdir(work_name, 0700)) return Fail(err);
  Result<fs::Dir> work = staging.OpenDir(work_name);
  if (!work) return Fail(Join(work.error(), staging.RemoveAll(work_name)));

  auto run = [&]() -> Result<std::vector<HTTPArtifactOutcome>> {
    std::optional<download::HTTPFetcher> fetcher = fetcher_;
    if (fetcher) {
      fetcher->identity.ReleaseID = release.ReleaseID;
      fetcher->identity.SourceID = release.SourceID;
      fetcher->identity.SourceRevision = release.SourceRevision;
    }
    std::int64_t download_left = limits.MaxDownloadBytes;
    std::int64_t expanded_left = limits.MaxExpandedBytes;
    std::int64_t files_left = limits.MaxFileCount;
    std::vector<HTTPArtifactOutcome> outcomes;
    for (const distribution::HTTPArtifact& artifact : payload->Artifacts) {
      if (files_left <= 0 || download_left < artifact.SizeBytes) return Fail(ErrHTTPQuotaExceeded);
      std::optional<fs::RelPath> target_root = QB_TRY(stagingRel(artifact.InstallTarget));
      if (!fetcher) return Fail(ErrHTTPPayloadInvalid);
      AcquiredArtifact got = QB_TRY(acquireArtifact(ctx, *fetcher, artifact, *work, staging, target_root,
                                                    expanded_left, files_left, progress));
      expanded_left -= got.expanded;
      files_left -= got.files;
      if (expanded_left < 0 || files_left < 0) return Fail(ErrHTTPQuotaExceeded);
      outcomes.push_back(std::move(got.identity));
      download_left -= artifact.SizeBytes;
    }
    for (const std::string& entrypoint : policy.CompatibilityPolicy.RequiredEntrypoints) {
      std::optional<fs::RelPath> rel = QB_TRY(stagingRel(entrypoint));
      if (!regularFile(staging, rel)) return Fail(Errorf("%w: %s", ErrHTTPEntrypointMissing, entrypoint));
    }
    return outcomes;
  };
  Result<std::vector<HTTPArtifactOutcome>> got = run();
  // Every way out removes the work folder again; a folder that will not go
  // fails even an otherwise successful acquisition.
  if (Error cleanup = staging.RemoveAll(work_name)) {
    Error err = filesystemError("cleanup_http_acquire", cleanup);
    return Fail(got ? err : Join(got.error(), err));
  }
  return got;
}

Error HTTPOfficialProvider::AcquireAndVerify(const Context& ctx, const distribution::GameReleaseV1& release,
                                             const distribution::SourcePolicyV2& policy,
                                             const fs::Dir& staging, const HTTPAcquireLimits& limits,
                                             const HTTPArtifactProgress& progress) {
  return ::qb::basedetail::errorOf(Acquire(ctx, release, policy, staging, limits, progress));
}

}  // namespace qb::gamehost::deployment
