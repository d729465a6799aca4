#include "gamehost/deploy/deployment/http_provider.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/download/allowlist.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "gamehost/running/runtime/paths.h"

namespace qb::gamehost::deployment {

namespace {

namespace fsys = std::filesystem;

Error osError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What lies at path, read without following a final link.
Result<std::optional<struct stat>> lstatPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(osError("inspect " + path, errno));
}

bool regularFile(const std::string& path) {
  Result<std::optional<struct stat>> st = lstatPath(path);
  return st && *st && S_ISREG((*st)->st_mode);
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  fsys::remove_all(path, ec);
  return ec ? Errorf("remove %s: %s", path, ec.message()) : Error{};
}

Error makeDir(const std::string& path) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (ec) return Errorf("create %s: %s", path, ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return osError("protect " + path, errno);
  return {};
}

// The upstream's own digest of the file, when the artifact declares one.
Error verifyUpstreamDigest(const std::string& path, const std::optional<distribution::UpstreamDigest>& upstream) {
  if (!upstream || upstream->Value.empty()) return {};
  const EVP_MD* md = upstream->Algorithm == "SHA-1"     ? EVP_sha1()
                     : upstream->Algorithm == "SHA-256" ? EVP_sha256()
                                                        : nullptr;
  // Release validation refuses any other algorithm.
  if (md == nullptr) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return osError("open downloaded artifact", errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), md, nullptr) != 1) {
    ::close(fd);
    return Error::New("upstream digest is unavailable");
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read downloaded artifact", err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(h.get(), buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(h.get(), out, &len);
  if (encoding::HexEncode(encoding::ByteView(out, len)) != lower(upstream->Value)) {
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

// Moves the top-level entries of source into target; a name already there
// collides.
Error mergeTree(const std::string& source, const std::string& target) {
  QB_CHECK(makeDir(target));
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(source, ec)) names.push_back(entry.path().filename().string());
  if (ec) return Errorf("read %s: %s", source, ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string to = target + "/" + name;
    Result<std::optional<struct stat>> there = lstatPath(to);
    if (!there) return there.error();
    if (*there) return Errorf("%w: duplicate target %s", ErrHTTPPayloadInvalid, name);
    if (::rename((source + "/" + name).c_str(), to.c_str()) != 0) return osError("move " + name, errno);
  }
  return {};
}

struct AcquiredArtifact {
  HTTPArtifactOutcome identity;
  std::int64_t files = 0;
  std::int64_t expanded = 0;
};

Result<AcquiredArtifact> acquireArtifact(const Context& ctx, download::HTTPFetcher& fetcher,
                                         const distribution::HTTPArtifact& artifact, const std::string& work,
                                         const std::string& target_root, std::int64_t remaining_expanded,
                                         std::int64_t remaining_files, const HTTPArtifactProgress& progress) {
  const std::string download_path = work + "/" + artifact.ArtifactID + ".bin";
  const std::string manifest_path = download_path + ".manifest";
  fetcher.identity.ArtifactID = artifact.ArtifactID;
  Result<download::FetchedArtifact> fetched = fetcher.FetchParallelArtifact(
      ctx, artifact.URL, download_path, manifest_path, artifact.SizeBytes, artifact.SHA256,
      [&](std::int64_t bytes) {
        if (progress) progress(artifact.ArtifactID, bytes);
      });
  if (!fetched) return Fail(mapFetchError(fetched.error()));
  QB_CHECK(verifyUpstreamDigest(download_path, artifact.UpstreamDigest));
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
    std::string destination = QB_TRY(safeStagingJoin(target_root, artifact.Filename));
    QB_CHECK(makeDir(fsys::path(destination).parent_path().string()));
    if (::rename(download_path.c_str(), destination.c_str()) != 0) return Fail(osError("place artifact", errno));
    out.files = 1;
    return out;
  }
  if (artifact.Format != "ZIP" && artifact.Format != "TAR_GZ") {
    return Fail(Errorf("%w: format %s is unknown", ErrHTTPPayloadInvalid, artifact.Format));
  }
  const std::string extract = work + "/extract-" + artifact.ArtifactID;
  QB_CHECK(makeDir(extract));
  runtime::ArchiveLimits limits{.MaximumEntries = std::max<std::int64_t>(remaining_files, 0),
                                .MaximumExpandedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    remaining_expanded, 0))};
  // Nothing left to expand or place: the archive cannot fit.
  if (limits.MaximumEntries == 0 || limits.MaximumExpandedBytes == 0) return Fail(ErrHTTPQuotaExceeded);
  runtime::ArchiveManifest manifest = QB_TRY(
      artifact.Format == "ZIP" ? runtime::ExtractZIPToStaging(download_path, limits, extract)
                               : runtime::ExtractTarGzMaterializingLinks(download_path, limits, extract));
  std::string selected = extract;
  if (!artifact.ArchiveSubdirectory.empty()) {
    selected = QB_TRY(safeStagingJoin(extract, artifact.ArchiveSubdirectory));
    Result<std::optional<struct stat>> st = lstatPath(selected);
    if (!st || !*st || !S_ISDIR((*st)->st_mode)) return Fail(ErrHTTPEntrypointMissing);
  }
  QB_CHECK(mergeTree(selected, target_root));
  for (const std::string& executable : artifact.ExecutablePaths) {
    std::string path = QB_TRY(safeStagingJoin(target_root, executable));
    if (!regularFile(path)) return Fail(ErrHTTPEntrypointMissing);
    if (::chmod(path.c_str(), 0500) != 0) return Fail(osError("mark executable " + executable, errno));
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
                                                                      HTTPProviderNetwork network) {
  std::optional<distribution::OfficialHTTPProviderConfig> config = policy.ProviderConfig.HTTP();
  if (policy.ProviderConfig.Provider != "OFFICIAL_HTTP" || !config) return Fail(ErrHTTPPayloadInvalid);
  QB_CHECK(download::HTTPAllowlist::New(config->MetadataSourceAllowlist));
  download::HTTPAllowlist artifacts = QB_TRY(download::HTTPAllowlist::New(config->ArtifactSourceAllowlist));
  std::unique_ptr<HTTPOfficialProvider> provider(new HTTPOfficialProvider());
  download::HTTPFetcher fetcher;
  fetcher.allowlist = std::move(artifacts);
  fetcher.dialer = network.Dialer ? network.Dialer : std::make_shared<dialer::PinnedDialer>();
  fetcher.resources = network.Resources;
  fetcher.root_ca_pem = network.RootCAPEM;
  if (network.Tuning) fetcher.tuning = *network.Tuning;
  provider->fetcher_ = std::move(fetcher);
  return provider;
}

std::function<Result<std::unique_ptr<HTTPPayloadProvider>>(const distribution::SourcePolicyV2&, HTTPFetchBinding)>
HTTPProviderFactory(HTTPProviderNetwork network) {
  return [network](const distribution::SourcePolicyV2& policy,
                   HTTPFetchBinding binding) -> Result<std::unique_ptr<HTTPPayloadProvider>> {
    std::unique_ptr<HTTPOfficialProvider> provider = QB_TRY(NewHTTPOfficialProvider(policy, network));
    provider->SetFetchBinding(std::move(binding));
    return std::unique_ptr<HTTPPayloadProvider>(std::move(provider));
  };
}

void HTTPOfficialProvider::SetFetchBinding(HTTPFetchBinding binding) {
  if (!fetcher_) return;
  fetcher_->identity.OperationID = std::move(binding.OperationID);
  fetcher_->activity = std::move(binding.Activity);
  fetcher_->logger = std::move(binding.Logger);
}

Result<std::vector<HTTPArtifactOutcome>> HTTPOfficialProvider::Acquire(
    const Context& ctx, const distribution::GameReleaseV1& release, const distribution::SourcePolicyV2& policy,
    const std::string& staging_dir, const HTTPAcquireLimits& limits, const HTTPArtifactProgress& progress) const {
  std::optional<distribution::HTTPProviderPayload> payload = release.ProviderPayload.HTTP();
  if (release.ProviderPayload.PayloadType != "OFFICIAL_HTTP_ARTIFACTS" || !payload || payload->Artifacts.empty()) {
    return Fail(ErrHTTPPayloadInvalid);
  }
  const std::string work = staging_dir + "/.acquire";
  QB_CHECK(removeTree(work));
  QB_CHECK(makeDir(work));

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
      std::string target_root = QB_TRY(safeStagingJoin(staging_dir, artifact.InstallTarget));
      if (!fetcher) return Fail(ErrHTTPPayloadInvalid);
      AcquiredArtifact got =
          QB_TRY(acquireArtifact(ctx, *fetcher, artifact, work, target_root, expanded_left, files_left, progress));
      expanded_left -= got.expanded;
      files_left -= got.files;
      if (expanded_left < 0 || files_left < 0) return Fail(ErrHTTPQuotaExceeded);
      outcomes.push_back(std::move(got.identity));
      download_left -= artifact.SizeBytes;
    }
    for (const std::string& entrypoint : policy.CompatibilityPolicy.RequiredEntrypoints) {
      std::string path = QB_TRY(safeStagingJoin(staging_dir, entrypoint));
      if (!regularFile(path)) return Fail(Errorf("%w: %s", ErrHTTPEntrypointMissing, entrypoint));
    }
    return outcomes;
  };
  Result<std::vector<HTTPArtifactOutcome>> got = run();
  // Every way out removes the work folder again; a folder that will not go
  // fails even an otherwise successful acquisition.
  if (Error cleanup = removeTree(work)) {
    Error err = filesystemError("cleanup_http_acquire", cleanup);
    return Fail(got ? err : Join(got.error(), err));
  }
  return got;
}

Error HTTPOfficialProvider::AcquireAndVerify(const Context& ctx, const distribution::GameReleaseV1& release,
                                             const distribution::SourcePolicyV2& policy,
                                             const std::string& staging_dir, const HTTPAcquireLimits& limits,
                                             const HTTPArtifactProgress& progress) {
  return ::qb::basedetail::errorOf(Acquire(ctx, release, policy, staging_dir, limits, progress));
}

}  // namespace qb::gamehost::deployment
