/*
 * Prepares tool packages and lends out the workspace SteamCMD runs in. A package is downloaded
 * beneath its held folder, hashed while it streams, unpacked beside the payload, entered in the
 * journal and then renamed into place; later calls find it through the journal record and the
 * entrypoint on disk. A workspace is filled from that payload or from a verified snapshot, and
 * handed out as an object that keeps the workspace lock until it is closed. Two locks divide the
 * work: prepareMu_ serializes preparing packages and copying a JDK, workspaceLock_ the use of the
 * workspace.
 */
#include "gamehost/deploy/toolworkspace/tools_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/encoding/utf8.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/deploy/steamcmd/tool_phase.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/archive_source.h"
#include "gamehost/deploy/toolworkspace/native_seed.h"
#include "gamehost/deploy/toolworkspace/steam_metadata.h"
#include "gamehost/deploy/toolworkspace/workspace.h"
#include "gamehost/deploy/toolworkspace/workspace_snapshot.h"
#include "modmanager/executor/managed_tools.h"
#include "platform/process_fd.h"
#include "platform/tool_process.h"

namespace qb::gamehost::toolworkspace {
namespace {

using tools::ErrToolArchiveInvalid;
using tools::ErrToolDownloadFailed;
using tools::ErrToolPlatformMismatch;
using tools::ErrToolsUnavailable;

constexpr std::int64_t kMaxArchiveBytes = std::int64_t{2147483648};
constexpr std::int64_t kUnpackEntries = 100000;
constexpr std::uint64_t kUnpackBytes = 4294967296ULL;
constexpr std::string_view kSteamToolName = "STEAMCMD";

Result<crypto::Sha256Digest> digestHexTo32Bytes(std::string_view text) {
  auto bytes = encoding::HexDecode(text);
  if (!bytes || bytes->size() != 32) return Fail(Errorf("%w: digest is not 32 bytes", ErrToolArchiveInvalid));
  crypto::Sha256Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

std::string resultWord(const Context& ctx, const Error& err) { return steamcmd::steamToolResult(ctx, err); }

// The three names are siblings in a package's folder. "unpack" is the staging name and "payload"
// the published one; a rename between them beneath a single handle is what makes a package appear
// whole.
constexpr std::string_view kArchiveName = "archive.tmp";
constexpr std::string_view kUnpackName = "unpack";
constexpr std::string_view kPayloadName = "payload";

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The removal of a name that may already be gone.
Error removeIfPresent(const fs::Dir& folder, const fs::RelPath& name) {
  Error err = folder.Remove(name);
  return err && !Is(err, fs::ErrNotFound) ? err : Error{};
}

}  // namespace

// Both paths must share a parent, because PreparePackage renames the staging folder to the payload
// beneath this one handle.
Result<fs::Dir> openToolPackageFolder(const Context& ctx, const DirectoryLayout& layout,
                                      const ToolPackagePaths& paths) {
  const std::string folder = parentOf(paths.Payload);
  if (folder != parentOf(paths.Unpack)) return Fail(Errorf("%w: package paths are not siblings", ErrToolsUnavailable));
  return layout.OpenManagedDirectory(ctx, folder);
}

// Marks a failure of local storage by its type. downloadCandidates looks for that type with As and
// then stops, since another source would meet the same folder.
Error newToolArchiveLocalFailure(const Error& cause) {
  return Error::Typed("tool archive local storage failed", toolArchiveLocalFailure{}, cause);
}

std::string ToolsManager::NodePlatformID() const { return hostplatform::PlatformIDFor(o_.platform).value_or(""); }

Result<deployment::ToolInventoryRecord> ToolsManager::PackageRecord(const Context& ctx,
                                                                    const std::string& package_id) {
  if (o_.journal == nullptr) return Fail(ErrToolsUnavailable);
  return deployment::LoadToolInventoryRecord(*o_.journal, ctx, package_id);
}

Result<std::string> ToolsManager::ToolPayloadDir(const Context& ctx, const std::string& package_id) {
  if (!o_.layout) return Fail(ErrToolsUnavailable);
  auto layout = o_.layout();
  if (!layout) return Fail(ErrToolsUnavailable);
  auto paths = layout->ToolPackageCache(ctx, package_id);
  if (!paths) return Fail(paths.error());
  return paths->Payload;
}

// Opens the payload in two steps, the package folder and then the fixed name beneath that handle,
// so the payload's own path is not resolved again. ToolPayloadDir returns the path alone and opens
// nothing.
Result<fs::Dir> ToolsManager::openPayload(const Context& ctx, const std::string& package_id) {
  if (!o_.layout) return Fail(ErrToolsUnavailable);
  auto layout = o_.layout();
  if (!layout) return Fail(ErrToolsUnavailable);
  auto paths = QB_TRY(layout->ToolPackageCache(ctx, package_id));
  fs::Dir package = QB_TRY(openToolPackageFolder(ctx, *layout, paths));
  return package.OpenDir(fs::RelPath::MustParse(kPayloadName));
}

// A package is ready when three things agree: a journal record, a payload folder and the
// entrypoint as a regular file in it. The record alone proves nothing, because PreparePackage
// saves it before it renames the payload into place. A missing folder or entrypoint is reported as
// ErrToolInventoryMissing, while other failures to open the folder keep their own error.
Result<deployment::ToolInventoryRecord> ToolsManager::loadReadyRecord(const Context& ctx,
                                                                      const std::string& package_id,
                                                                      const std::string& entrypoint) {
  auto record = QB_TRY(PackageRecord(ctx, package_id));
  auto payload = openPayload(ctx, package_id);
  if (!payload) {
    if (Is(payload.error(), fs::ErrNotFound)) return Fail(deployment::ErrToolInventoryMissing);
    return Fail(payload.error());
  }
  if (!regularFileBelow(*payload, entrypoint)) return Fail(deployment::ErrToolInventoryMissing);
  return record;
}

// Streams one candidate into name beneath folder while hashing and counting it. The file remains
// only when size, digest, flush and close have all succeeded; PreparePackage then opens it again
// by name.
Error ToolsManager::downloadCandidateAndVerify(const Context& ctx, const fs::Dir& folder, std::string_view name,
                                               const distribution::ToolPackageV1& pack) {
  if (pack.SizeBytes < 1 || pack.SizeBytes > kMaxArchiveBytes) {
    return Errorf("%w: declared archive size is out of range", ErrToolArchiveInvalid);
  }
  if (!o_.source) return ErrToolsUnavailable;
  const std::string archive_path = folder.name() + "/" + std::string(name);
  auto archive_name = fs::RelPath::Parse(name);
  if (!archive_name) return newToolArchiveLocalFailure(archive_name.error());
  // A file left by an earlier attempt goes first: the new one is created
  // fresh beneath the held folder, never opened through a name that may be
  // a link.
  if (Error err = removeIfPresent(folder, *archive_name)) return newToolArchiveLocalFailure(err);
  auto created = folder.CreateFile(*archive_name, 0600);
  if (!created) return newToolArchiveLocalFailure(created.error());
  fs::File file = std::move(*created);
  bool kept = false;
  // Runs on every return after this point. It holds references, so kept is read at the moment of
  // leaving, and setting it as the last step turns the removal off. The file is closed first and
  // then removed.
  struct removeUnlessKept {
    const fs::Dir& folder;
    const fs::RelPath& name;
    fs::File& file;
    bool& kept;
    ~removeUnlessKept() {
      if (kept) return;
      (void)file.Close();
      (void)folder.Remove(name);
    }
  } remove_archive{folder, *archive_name, file, kept};
  auto declared = digestHexTo32Bytes(pack.SHA256);
  if (!declared) return Errorf("%w: declared digest is invalid", ErrToolArchiveInvalid);

  crypto::Sha256 hasher;
  std::int64_t written = 0;
  // One more than declared, so that an oversized body can be told from a complete one. With 10
  // bytes declared, limit is 11: chunks of 8 and 8 store 8 and then 3, written is 11, and a
  // further chunk is refused. The comparison with SizeBytes then reports the mismatch.
  const std::int64_t limit = pack.SizeBytes + 1;
  Error write_failure;
  Error read_error = o_.source(ctx, pack, [&](std::string_view chunk) -> Error {
    // One byte past the declared size is enough to call it a mismatch.
    if (written >= limit) return Errorf("%w: archive size mismatch", ErrToolArchiveInvalid);
    chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), limit - written)));
    hasher.Update(chunk);
    if (Error err = file.Write(chunk)) {
      write_failure = Errorf("write %s: %w", archive_path, err);
      return write_failure;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return {};
  });
  // The order decides which cause is reported. A local write failure comes first, because the
  // callback also returned it to the source, where it could look like a failed download. Then
  // comes the end of the context, then the source's own failure. Once written has reached limit,
  // the source's error no longer matters: the body is too long whatever ended it.
  if (write_failure) return newToolArchiveLocalFailure(write_failure);
  if (ctx.Err()) return Cause(ctx);
  // The source's own failure stays in the chain: its network diagnosis is
  // what the deployment's error record reports.
  if (read_error && written < limit) {
    return Errorf("%w: archive body read failed: %w", ErrToolDownloadFailed, read_error);
  }
  if (written != pack.SizeBytes) return Errorf("%w: archive size mismatch", ErrToolArchiveInvalid);
  if (hasher.Final() != *declared) return Errorf("%w: archive digest mismatch", ErrToolArchiveInvalid);
  if (Error err = file.Sync()) return newToolArchiveLocalFailure(Errorf("flush %s: %w", archive_path, err));
  if (Error err = file.Close()) return newToolArchiveLocalFailure(Errorf("close %s: %w", archive_path, err));
  kept = true;
  return {};
}

// Tries the sources in order until one delivers the declared archive. For SteamCMD the mirror,
// where one is set and carries the platform, comes first with 60 seconds, then the package's own
// URL with 120; other tools get a single attempt without such a budget. pack is passed on
// unchanged, so the mirror's bytes must meet the same size and digest.
Error ToolsManager::downloadCandidates(const Context& ctx, const fs::Dir& folder, std::string_view name,
                                       const distribution::ToolPackageV1& pack) {
  using namespace std::chrono_literals;
  if (pack.Tool != kSteamToolName) return downloadCandidateAndVerify(ctx, folder, name, pack);
  auto archive_name = fs::RelPath::Parse(name);
  if (!archive_name) return newToolArchiveLocalFailure(archive_name.error());
  std::vector<toolArchiveCandidate> candidates;
  const bool mirrorCarriesPlatform =
      pack.PlatformID == hostplatform::kPlatformWindowsAMD64 || pack.PlatformID == hostplatform::kPlatformUbuntuAMD64;
  if (!o_.steamMirrorBase.empty() && mirrorCarriesPlatform) {
    auto mirror = distribution::SteamBootstrapMirrorURL(o_.steamMirrorBase, pack);
    if (!mirror) return mirror.error();
    candidates.push_back({pack.PackageID, *mirror, "CDN", 60s});
  }
  candidates.push_back({pack.PackageID, pack.URL, "OFFICIAL", 120s});
  Error last;
  for (const toolArchiveCandidate& candidate : candidates) {
    if (ctx.Err()) return Cause(ctx);
    // The budget runs on a child context. When it expires, ctx itself is still alive, and the loop
    // can go on to the next candidate.
    auto [attempt, cancel] = WithTimeout(WithToolArchiveCandidate(ctx, candidate), candidate.budget, *o_.clock);
    Time started = o_.clock->Now();
    Error err = downloadCandidateAndVerify(attempt, folder, name, pack);
    // Taken before cancel(), so that the word reflects how the attempt ended and not its
    // cancellation here.
    std::string word = resultWord(attempt, err);
    steamcmd::logSteamToolPhase(ctx, "ARCHIVE_DOWNLOAD", word, started,
                                {{"candidate", candidate.kind}, {"includes_streaming_verify", true}}, *o_.clock);
    steamcmd::logSteamToolPhase(ctx, "ARCHIVE_VERIFY", word, o_.clock->Now(),
                                {{"candidate", candidate.kind}, {"overlaps_download", true}}, *o_.clock);
    cancel();
    if (!err) return {};
    // A storage failure or the end of the caller's context is final. A timeout, a failed transfer
    // or a wrong digest moves on to the next candidate.
    if (As<toolArchiveLocalFailure>(err) != nullptr || ctx.Err()) return err;
    if (Error removed = removeIfPresent(folder, *archive_name)) return newToolArchiveLocalFailure(removed);
    last = err;
  }
  return last;
}

// Extracts the archive into the staging folder and checks it there, before anything is published.
// The work sits in a lambda so that its several exits pass the one log call below. On failure the
// staging folder keeps whatever was extracted, and PreparePackage removes it through
// cleanupFailedPrepare.
Error ToolsManager::unpack(const Context& ctx, const fs::File& archive, const fs::Dir& unpack_dir,
                           const distribution::ToolPackageV1& pack) {
  Time started = o_.clock->Now();
  Error result = [&]() -> Error {
    runtime::ArchiveLimits limits{.MaximumEntries = kUnpackEntries, .MaximumExpandedBytes = kUnpackBytes};
    Result<runtime::ArchiveManifest> manifest = Fail(Error::New("unset"));
    const std::string& where = unpack_dir.name();
    if (pack.ArchiveFormat == "TAR_GZ") {
      manifest = pack.Tool == "TEMURIN_JDK"
                     ? runtime::ExtractTarGzMaterializingLinks(archive, limits, unpack_dir, where)
                     : runtime::ExtractTarGzToStaging(archive, limits, unpack_dir, where);
    } else if (pack.ArchiveFormat == "ZIP") {
      manifest = runtime::ExtractZIPToStaging(archive, limits, unpack_dir, where);
    } else {
      return Errorf("%w: archive format is unknown", ErrToolArchiveInvalid);
    }
    if (!manifest) return manifest.error();
    // An ExpandedSizeBytes of zero skips this test, so a JDK package without that figure is held
    // to the general limits only.
    if (pack.Tool == "TEMURIN_JDK" && pack.ExpandedSizeBytes > 0 &&
        manifest->ExpandedBytes != static_cast<std::uint64_t>(pack.ExpandedSizeBytes)) {
      return Errorf("%w: expanded runtime size does not match the signed package", ErrToolArchiveInvalid);
    }
    // The same test decides readiness in loadReadyRecord. Without it here, a package lacking its
    // entrypoint would be published and then count as missing on the next call.
    if (!regularFileBelow(unpack_dir, pack.Entrypoint)) {
      return Errorf("%w: declared entrypoint is missing after unpack", ErrToolArchiveInvalid);
    }
    return {};
  }();
  steamcmd::logSteamToolPhase(ctx, "ARCHIVE_UNPACK", resultWord(ctx, result), started, {}, *o_.clock);
  return result;
}

// Errors are dropped because the caller is already returning the one that matters. The payload
// folder is left alone, but once the record is gone loadReadyRecord no longer accepts it.
void ToolsManager::cleanupFailedPrepare(const Context& ctx, const fs::Dir& package, const std::string& package_id) {
  (void)package.RemoveAll(fs::RelPath::MustParse(kUnpackName));
  (void)package.Remove(fs::RelPath::MustParse(kArchiveName));
  if (o_.journal != nullptr) (void)deployment::DeleteToolInventoryRecord(*o_.journal, ctx, package_id);
}

Result<deployment::ToolInventoryRecord> ToolsManager::PreparePackage(const Context& ctx,
                                                                     const distribution::ToolPackageV1& pack) {
  if (o_.journal == nullptr || !o_.layout || !o_.source) return Fail(ErrToolsUnavailable);
  std::string node = NodePlatformID();
  if (node.empty() || node != pack.PlatformID) {
    return Fail(Errorf("%w: package=%s node=%s", ErrToolPlatformMismatch, pack.PlatformID, node));
  }
  Time started = o_.clock->Now();
  // Tried without the lock, so that a ready package does not wait behind another package's
  // download. An error of whatever kind counts as a miss here.
  if (auto ready = loadReadyRecord(ctx, pack.PackageID, pack.Entrypoint)) {
    steamcmd::logSteamToolPhase(ctx, "PACKAGE_CACHE_LOOKUP", "HIT", started, {}, *o_.clock);
    return ready;
  }
  steamcmd::logSteamToolPhase(ctx, "PACKAGE_CACHE_LOOKUP", "MISS", started, {}, *o_.clock);
  Time wait_start = o_.clock->Now();
  // One lock serves all packages, so preparations run one after another. It takes no context: a
  // caller whose context ends during the wait learns of it only at the check below.
  sync::MutexLock lock(prepareMu_);
  steamcmd::logSteamToolPhase(ctx, "PACKAGE_LOCK_WAIT", resultWord(Background(), {}), wait_start, {}, *o_.clock);
  if (ctx.Err()) return Fail(Cause(ctx));
  // Another caller may have prepared the same package during the wait; without this second lookup
  // it would be downloaded again.
  if (auto ready = loadReadyRecord(ctx, pack.PackageID, pack.Entrypoint)) return ready;
  auto layout = o_.layout();
  if (!layout) return Fail(ErrToolsUnavailable);
  auto paths = QB_TRY(layout->ToolPackageCache(ctx, pack.PackageID));
  // The package's folder is held from here to the rename that publishes
  // the payload: the storage root may lie in a folder a desktop user owns,
  // who can put another tree in its place at any moment, and what is
  // removed, written, unpacked and moved is this folder's, whatever the
  // paths name meanwhile.
  fs::Dir package = QB_TRY(openToolPackageFolder(ctx, *layout, paths));
  const fs::RelPath unpack_name = fs::RelPath::MustParse(kUnpackName);
  const fs::RelPath payload_name = fs::RelPath::MustParse(kPayloadName);
  const fs::RelPath archive_name = fs::RelPath::MustParse(kArchiveName);
  QB_CHECK(package.RemoveAll(unpack_name));
  QB_CHECK(package.Mkdir(unpack_name, 0700));
  auto failed = [&](Error err) -> Result<deployment::ToolInventoryRecord> {
    cleanupFailedPrepare(ctx, package, pack.PackageID);
    return Fail(std::move(err));
  };
  auto unpack_dir = package.OpenDir(unpack_name);
  if (!unpack_dir) return failed(unpack_dir.error());
  if (Error err = downloadCandidates(ctx, package, kArchiveName, pack)) return failed(err);
  {
    auto archive = package.OpenFile(archive_name);
    if (!archive) return failed(newToolArchiveLocalFailure(archive.error()));
    Error unpacked = unpack(ctx, *archive, *unpack_dir, pack);
    (void)archive->Close();
    if (unpacked) return failed(unpacked);
  }
  QB_CHECK(package.Remove(archive_name));
  deployment::ToolInventoryRecord record;
  record.PackageID = pack.PackageID;
  record.Tool = pack.Tool;
  record.PlatformID = pack.PlatformID;
  record.Version = pack.Version;
  record.JavaMajor = pack.JavaMajor;
  record.Entrypoint = pack.Entrypoint;
  record.NativeSelfUpdatePolicy = pack.NativeSelfUpdatePolicy;
  record.PreparedAt = o_.clock->Now();
  // A tool that may not update itself is measured at once, with the package's version and the
  // archive's digest. RecordToolMeasurement later refuses a different digest for it. Other
  // policies leave the measurement unset until that call.
  if (pack.NativeSelfUpdatePolicy == "FORBIDDEN") {
    auto digest = digestHexTo32Bytes(pack.SHA256);
    if (!digest) return failed(digest.error());
    record.MeasuredVersion = pack.Version;
    record.MeasuredSHA256 = *digest;
    record.MeasuredAt = o_.clock->Now();
  }
  // Saved before the payload changes place. If the process stops after the old payload is gone and
  // before the rename, the record has no payload beside it and loadReadyRecord reports the package
  // as missing.
  if (Error err = deployment::SaveToolInventoryRecord(*o_.journal, ctx, record)) return failed(err);
  if (Error err = package.RemoveAll(payload_name)) {
    // A payload only partly removed must never pass for a ready one: the
    // record goes with it until the next preparation.
    (void)deployment::DeleteToolInventoryRecord(*o_.journal, ctx, pack.PackageID);
    return Fail(Errorf("remove old tool payload %s: %w", paths.Payload, err));
  }
  // The old payload has just been removed, so with NoReplace a payload that turned up since makes
  // the rename fail instead of being overwritten.
  if (Error err = package.Rename(unpack_name, payload_name, fs::RenameMode::NoReplace)) return failed(err);
  // Syncing the folder is meant to make the rename itself durable. If it fails, the record is
  // dropped too, so that the next call prepares the package afresh.
  if (Error err = package.Sync()) return failed(err);
  return record;
}

Error ToolsManager::RecordToolMeasurement(const Context& ctx, const std::string& package_id,
                                          const std::string& measured_version, const crypto::Sha256Digest& digest) {
  if (o_.journal == nullptr) return ErrToolsUnavailable;
  auto record = QB_TRY(PackageRecord(ctx, package_id));
  // Only a FORBIDDEN tool that already has a measurement is held to it; for other tools the new
  // digest replaces the old one, since an update of their own may change it.
  if (record.NativeSelfUpdatePolicy == "FORBIDDEN" && record.MeasuredSHA256 && *record.MeasuredSHA256 != digest) {
    return Errorf("%w: measurement drifts on a forbidden-self-update tool", ErrToolArchiveInvalid);
  }
  std::string version{encoding::TrimSpace(measured_version)};
  // A version of " 1.2 " is stored as "1.2", and a blank one as "UNKNOWN".
  record.MeasuredVersion = version.empty() ? "UNKNOWN" : version;
  record.MeasuredSHA256 = digest;
  record.MeasuredAt = o_.clock->Now();
  return deployment::SaveToolInventoryRecord(*o_.journal, ctx, record);
}

// Copies the folder that contains bin, not the payload around it. "jdk-21/bin/java" gives the
// parts jdk-21, bin and java: the copy starts in jdk-21, and the returned path ends in bin/java.
// With "bin/java" the payload itself is copied. One part or four are refused, so the launcher
// lands in the same place below destination for both layouts.
Result<std::string> copyJavaRuntimePayload(const fs::Dir& payload, const std::string& entrypoint,
                                           const fs::Dir& destination) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = entrypoint.find('/', start);
    parts.push_back(entrypoint.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Backslash and colon are refused because Windows gives them a meaning in paths, as a separator
  // and as a drive or stream mark, which splitting at slashes would miss.
  if ((parts.size() != 2 && parts.size() != 3) || entrypoint.find_first_of("\\:") != std::string::npos) {
    return Fail(Errorf("%w: JDK archive root has unsupported nesting", ErrToolsUnavailable));
  }
  const std::string& launcher = parts.back();
  if (parts[parts.size() - 2] != "bin" || (launcher != "java" && launcher != "java.exe")) {
    return Fail(Errorf("%w: JDK entrypoint must be bin/java or bin/java.exe", ErrToolsUnavailable));
  }
  fs::Dir nested;
  if (parts.size() == 3) {
    // An entrypoint such as "/bin/java" splits into an empty first part and stops here, as do "."
    // and "..", which name no folder of the archive's own.
    if (parts[0].empty() || parts[0] == "." || parts[0] == "..") {
      return Fail(Errorf("%w: JDK archive root is unsafe", ErrToolsUnavailable));
    }
    auto root = fs::RelPath::Parse(parts[0]);
    // Lstat does not follow a link, so a link in the root's place has a type other than Directory
    // and is refused before OpenDir.
    auto info = root ? payload.Lstat(*root) : Result<fs::FileInfo>(Fail(root.error()));
    auto opened = info && info->type == fs::FileType::Directory ? payload.OpenDir(*root)
                                                                 : Result<fs::Dir>(Fail(fs::ErrNotDir));
    if (!opened) {
      return Fail(Join(ErrToolsUnavailable,
                       Errorf("JDK archive root %s is missing or a link", payload.name() + "/" + parts[0])));
    }
    nested = std::move(*opened);
  }
  const fs::Dir& source = parts.size() == 3 ? nested : payload;
  const std::string relative = "bin/" + launcher;
  if (!regularFileBelow(source, relative)) {
    return Fail(Join(ErrToolsUnavailable, Errorf("JDK launcher %s is missing or not a regular file", relative)));
  }
  // The runtime's programs (the launcher, its helpers) stay executable.
  QB_CHECK(copyPlainTree(source, destination, true));
  Result<fs::FileInfo> copied = destination.Lstat(fs::RelPath::MustParse(relative));
  if (!copied || copied->type != fs::FileType::Regular) {
    return Fail(Join(ErrToolsUnavailable, Errorf("copied JDK launcher %s is missing", relative)));
  }
  return destination.name() + "/" + relative;
}

Result<std::string> ToolsManager::CopyJavaRuntimeTo(const Context& ctx, const std::string& package_id,
                                                    const fs::Dir& destination) {
  if (!o_.layout || o_.journal == nullptr) return Fail(ErrToolsUnavailable);
  // Taking the preparation lock keeps PreparePackage from removing or replacing the payload while
  // it is being copied.
  sync::MutexLock lock(prepareMu_);
  auto record = QB_TRY(PackageRecord(ctx, package_id));
  if (record.Tool != "TEMURIN_JDK") return Fail(Errorf("%w: package is not a JDK", ErrToolsUnavailable));
  fs::Dir payload = QB_TRY(openPayload(ctx, package_id));
  return copyJavaRuntimePayload(payload, record.Entrypoint, destination);
}

namespace {

// Narrows the manager to the deployment interface and drops the values its calls return, keeping
// only the error. It holds a reference, so the manager must outlive it.
class deploymentTools final : public deployment::DeploymentTools {
 public:
  explicit deploymentTools(ToolsManager& m) : m_(m) {}
  Error PreparePackage(const Context& ctx, const distribution::ToolPackageV1& package) override {
    auto r = m_.PreparePackage(ctx, package);
    return r ? Error{} : r.error();
  }
  Error CopyJavaRuntime(const Context& ctx, const distribution::ToolPackageV1& package,
                        const fs::Dir& destination) override {
    auto r = m_.CopyJavaRuntimeTo(ctx, package.PackageID, destination);
    return r ? Error{} : r.error();
  }

 private:
  ToolsManager& m_;
};

}  // namespace

std::unique_ptr<deployment::DeploymentTools> DeploymentToolsOf(ToolsManager& manager) {
  return std::make_unique<deploymentTools>(manager);
}

// HOME and the temporary folders name the descriptor handed to the tool, not the workspace's path,
// so they do not depend on what that path names later. On Ubuntu PATH leads to the system's
// programs; on other platforms it is the handed folder itself.
std::map<std::string, std::string> steamWorkspaceEnvironment(std::string_view platform_id) {
  std::map<std::string, std::string> env{{"HOME", fs::DescriptorPath(::qb::platform::kHandedToolHomeFd)},
                                         {"TEMP", fs::DescriptorPath(::qb::platform::kHandedToolHomeFd) + "/tmp"},
                                         {"TMP", fs::DescriptorPath(::qb::platform::kHandedToolHomeFd) + "/tmp"},
                                         {"PATH", fs::DescriptorPath(::qb::platform::kHandedToolHomeFd)}};
  if (platform_id == hostplatform::kPlatformUbuntuAMD64) {
    env["PATH"] = "/usr/bin:/bin";
    env["TMPDIR"] = fs::DescriptorPath(::qb::platform::kHandedToolHomeFd) + "/tmp";
    env["LANG"] = "C.UTF-8";
  }
  return env;
}

// Where the workspace's content came from.
struct steamWorkspaceSource {
  bool snapshotEnabled = false;
  std::string word = std::string(kSourceSignedPackage);
  // Stays all zero unless a snapshot filled the workspace, and restoreSteamMetadata answers zero
  // with a miss.
  crypto::Sha256Digest digest{};
};

// The open workspace: the manager's workspace lock is held until Close,
// which may run on another thread than the one that opened it.
class steamWorkspace final : public SteamCMDWorkspace {
 public:
  steamWorkspace(ToolsManager& manager, HandOverLock::Held lock, runtime::InstanceIdentity identity,
                 ::qb::platform::SystemAccount account, std::string dir, fs::Dir held,
                 ::qb::platform::HeldProgram program, std::map<std::string, std::string> env,
                 crypto::Sha256Digest baseline, steamWorkspaceSource source)
      : manager_(manager),
        lock_(std::move(lock)),
        identity_(std::move(identity)),
        account_(std::move(account)),
        dir_(std::move(dir)),
        held_(std::move(held)),
        program_(std::move(program)),
        env_(std::move(env)),
        baseline_(baseline),
        source_(std::move(source)) {}
  ~steamWorkspace() override { Close(); }

  const runtime::InstanceIdentity& Identity() const override { return identity_; }
  const std::string& WorkspaceDir() const override { return dir_; }
  const fs::Dir& Workspace() const override { return held_; }
  const ::qb::platform::HeldProgram& Program() const override { return program_; }
  std::map<std::string, std::string> Environment() const override { return env_; }
  std::string SnapshotSource() const override { return source_.word; }
  crypto::Sha256Digest SnapshotDigest() const override { return source_.digest; }
  crypto::Sha256Digest BaselineDigest() const override { return baseline_; }
  Error GrantStaging(const Context& ctx, const fs::Dir& staging) override {
    return manager_.o_.access->GrantToolWriteAt(ctx, account_, staging);
  }
  // The grant also opened a passage through the folders above the staging,
  // which may be the service's private ones (a mod-managed instance's
  // game-update folder): it goes with the grant, while the workspace lock
  // still keeps every other tool run out.
  //
  // Removing the grant is not all: every entry SteamCMD created is owned by
  // the tool account, and an owner keeps the power to change its modes and
  // lists again, so the tree is given back to the service (owner, private
  // modes) as the Workshop tool's seal does. Only then can the install it
  // becomes be verified, activated and taken over for mods.
  //
  // The staging lies where the game's account writes: the grant, the revoke
  // and the passage's removal work on the folder held, and the passage goes
  // from the folders the staging really lies in, reached from its handle.
  Error ReleaseStaging(const Context& ctx, const fs::Dir& staging) override {
    // The tree is sealed only once the revoke has succeeded, while the passage is closed in either
    // case. Join carries the errors of all three steps, so one failure does not hide another.
    Error write = manager_.o_.access->RevokeToolWriteAt(ctx, account_, staging);
    Error sealed;
    if (!write) {
      sealed = modmanager::executor::SealModToolDirectoryAt(ctx, staging, account_.UID, *manager_.o_.clock);
      if (sealed) sealed = Errorf("seal released staging: %w", sealed);
    }
    Error passage = manager_.o_.access->RevokeToolPassageFromAt(ctx, account_, staging);
    return Join(write, sealed, passage);
  }
  // Keeps the tree SteamCMD updated as the package's verified snapshot, and
  // with it the app information it fetched.
  Result<std::string> PublishSnapshot(const Context& ctx, const std::string& package_id,
                                      const std::string& entrypoint) override {
    if (!source_.snapshotEnabled) return std::string("DISABLED");
    auto layout = manager_.o_.layout ? manager_.o_.layout() : nullptr;
    if (!layout) return Fail(ErrToolsUnavailable);
    auto payload = QB_TRY(manager_.ToolPayloadDir(ctx, package_id));
    // A copy, because source_.digest itself is passed to the same call. What it holds afterwards
    // is the digest the app information is saved under.
    const crypto::Sha256Digest previous = source_.digest;
    // The workspace SteamCMD wrote is read through the folder held since it
    // was filled; the package folder is opened through the layout's root.
    auto status = QB_TRY(publishSteamWorkspaceSnapshot(ctx, *layout, payload, held_, package_id, entrypoint, previous,
                                                       source_.digest));
    (void)publishSteamMetadata(ctx, *layout, payload, dir_, source_.digest, *manager_.o_.clock);
    // The status of the metadata save is ignored: a cache that could not be written does not undo
    // the published snapshot.
    return status;
  }
  void Close() override { lock_.Release(); }

 private:
  ToolsManager& manager_;
  HandOverLock::Held lock_;
  runtime::InstanceIdentity identity_;
  ::qb::platform::SystemAccount account_;
  std::string dir_;
  fs::Dir held_;
  ::qb::platform::HeldProgram program_;
  std::map<std::string, std::string> env_;
  crypto::Sha256Digest baseline_;
  steamWorkspaceSource source_;
};

// Builds the workspace in a fixed order: lock, account, source, fill, entrypoint, app information,
// write grant. The lock stays local until the last statement moves it into the returned object, so
// a failure on the way does not keep the workspace locked. The lambda gives the many exits a
// single log call.
Result<std::unique_ptr<SteamCMDWorkspace>> ToolsManager::AcquireSteamCMDWorkspace(const Context& ctx,
                                                                                  const std::string& package_id) {
  Time started = o_.clock->Now();
  Result<std::unique_ptr<SteamCMDWorkspace>> result = [&]() -> Result<std::unique_ptr<SteamCMDWorkspace>> {
    if (o_.access == nullptr || !o_.toolIdentity || o_.journal == nullptr) return Fail(ErrToolsUnavailable);
    auto record = QB_TRY(PackageRecord(ctx, package_id));
    if (record.Tool != kSteamToolName) return Fail(Errorf("%w: package is not SteamCMD", ErrToolsUnavailable));
    auto layout = o_.layout ? o_.layout() : nullptr;
    if (!layout) return Fail(ErrToolsUnavailable);
    Time wait_start = o_.clock->Now();
    auto lock = workspaceLock_.Lock(ctx);
    steamcmd::logSteamToolPhase(ctx, "WORKSPACE_LOCK_WAIT",
                                lock ? resultWord(Background(), {}) : resultWord(ctx, lock.error()), wait_start, {},
                                *o_.clock);
    if (!lock) return Fail(Cause(ctx));
    auto step = [](std::string_view name, const Error& err) { return steamcmd::steamPreparationError(name, err); };
    auto dir = layout->ToolWorkspace(ctx, kSteamToolName);
    if (!dir) return Fail(step("resolve_workspace", dir.error()));
    // The workspace is held from the layout's root for the grants and the
    // modes: its path runs through the storage root, which may lie in a
    // folder a desktop user owns and can put another tree in place of.
    auto workspace = layout->OpenManagedDirectory(ctx, *dir);
    if (!workspace) return Fail(step("resolve_workspace", workspace.error()));
    auto identity = o_.toolIdentity(ctx);
    if (!identity) return Fail(step("prepare_tool_identity", Join(ErrToolsUnavailable, identity.error())));
    auto account = qb::platform::ResolveToolAccount(identity->OpaqueID);
    if (!account) return Fail(step("prepare_tool_identity", Join(ErrToolsUnavailable, account.error())));
    if (Error err = o_.access->GrantLocalWorkspaceModifyAt(ctx, *account, *workspace)) {
      return Fail(step("grant_local_workspace_access", err));
    }
    auto payload = ToolPayloadDir(ctx, package_id);
    if (!payload) return Fail(step("resolve_workspace_payload", payload.error()));
    // The payload is read, and the workspace emptied and filled, through the
    // folders held from the layout's root.
    auto held_payload = openPayload(ctx, package_id);
    if (!held_payload) return Fail(step("resolve_workspace_payload", held_payload.error()));
    if (ctx.Err()) return Fail(Cause(ctx));
    steamWorkspaceSource source;
    source.snapshotEnabled = steamSnapshotsApply(record.PlatformID, record.NativeSelfUpdatePolicy);
    std::optional<SteamWorkspaceSnapshot> snapshot;
    if (source.snapshotEnabled) {
      // There are three outcomes. A loaded snapshot sets digest and word, an absent one leaves the
      // signed package as the source, and one that fails to load for another reason is recorded as
      // the invalid fallback. In the last two cases the package fills the workspace and digest
      // stays zero.
      auto loaded = loadSteamWorkspaceSnapshot(ctx, *layout, *payload, package_id, record.Entrypoint);
      if (loaded) {
        source.digest = loaded->digest;
        source.word = std::string(kSourceVerifiedSnapshot);
        snapshot = std::move(*loaded);
      } else if (!Is(loaded.error(), fs::ErrNotFound)) {
        source.word = std::string(kSourceInvalidFallback);
      }
    }
    if (ctx.Err()) return Fail(Cause(ctx));
    // Measured on the package's payload even when a snapshot will fill the workspace, so
    // BaselineDigest describes the package and SnapshotDigest the snapshot.
    auto baseline = measureToolWorkspace(*held_payload, *held_payload, kWorkspaceEntryBudget, kWorkspaceByteBudget);
    if (!baseline) return Fail(step("measure_workspace_payload", baseline.error()));
    // Points into snapshot or held_payload; both must live until holdWorkspaceEntrypoint has used
    // it.
    const fs::Dir* filled_from = snapshot ? &snapshot->payload : &*held_payload;
    if (auto filled = populateWorkspaceFromCache(ctx, *filled_from, *workspace, *o_.clock); !filled) {
      if (!snapshot) return Fail(filled.error());
      // A snapshot that cannot be copied is not used: the signed package
      // fills the workspace instead.
      source.digest = {};
      source.word = std::string(kSourceInvalidFallback);
      filled_from = &*held_payload;
      QB_TRY(populateWorkspaceFromCache(ctx, *filled_from, *workspace, *o_.clock));
    }
    if (record.PlatformID == hostplatform::kPlatformUbuntuAMD64) {
      if (Error err = prepareLinuxSteamWorkspaceAt(*workspace, record.Entrypoint)) {
        return Fail(step("prepare_workspace_entrypoints", err));
      }
    }
    // Held before the tool account gains write on what the workspace holds
    // (below), and proven by the bytes of the cache it was filled from:
    // every run executes what was held here.
    auto program = holdWorkspaceEntrypoint(ctx, *filled_from, *workspace, record.Entrypoint);
    if (!program) return Fail(step("prepare_workspace_entrypoints", program.error()));
    // Only a leftover partial file stops the run. After a miss or an unusable cache SteamCMD
    // simply starts without the saved information.
    if (source.snapshotEnabled &&
        restoreSteamMetadata(ctx, *layout, *payload, *dir, source.digest, *o_.clock) ==
            kSteamMetadataRestoreCleanupFailed) {
      // A partly written app information file would stay in the workspace.
      return Fail(step("restore_metadata_cache", ErrToolsUnavailable));
    }
    // Granted after the workspace is filled, its entrypoint held and its app information written,
    // so the service finishes its own writes first.
    if (Error err = o_.access->GrantToolWriteAt(ctx, *account, *workspace)) {
      return Fail(step("grant_workspace_access", err));
    }
    return std::unique_ptr<SteamCMDWorkspace>(std::make_unique<steamWorkspace>(
        *this, std::move(*lock), std::move(*identity), std::move(*account), *dir, std::move(*workspace),
        std::move(*program), steamWorkspaceEnvironment(record.PlatformID), *baseline, std::move(source)));
  }();
  steamcmd::logSteamToolPhase(ctx, "WORKSPACE_PREPARE", resultWord(ctx, result ? Error{} : result.error()), started,
                              {}, *o_.clock);
  return result;
}

// Closes the passage above dir without an open workspace, where ReleaseStaging is not at hand. It
// waits for the workspace lock, so the passage is not removed under a running tool; a caller must
// therefore close its own SteamCMDWorkspace first, or it waits for itself.
Error ToolsManager::CloseStagingPassage(const Context& ctx, const fs::Dir& dir) {
  if (o_.access == nullptr || !o_.toolIdentity) return ErrToolsUnavailable;
  auto lock = QB_TRY(lockWorkshopWorkspace(ctx));
  auto identity = o_.toolIdentity(ctx);
  if (!identity) return Join(ErrToolsUnavailable, identity.error());
  auto account = qb::platform::ResolveToolAccount(identity->OpaqueID);
  if (!account) return Join(ErrToolsUnavailable, account.error());
  return o_.access->RevokeToolPassageFromAt(ctx, *account, dir);
}

Error ToolsManager::RetireLocalWorkspaceAccess(const Context& ctx) {
  auto layout = o_.layout ? o_.layout() : nullptr;
  if (!layout) return {};
  auto lock = workspaceLock_.Lock(ctx);
  if (!lock) return Cause(ctx);
  auto dir = QB_TRY(layout->ToolWorkspace(ctx, kSteamToolName));
  fs::Dir workspace = QB_TRY(layout->OpenManagedDirectory(ctx, dir));
  return ::qb::platform::RetireLocalWorkspaceAccessAt(workspace);
}

// Workshop work takes the same lock as SteamCMD's workspace, so the two exclude each other. The
// lock passes to the caller, who keeps the workspace reserved for as long as the returned value is
// held.
Result<HandOverLock::Held> ToolsManager::lockWorkshopWorkspace(const Context& ctx) {
  auto held = workspaceLock_.Lock(ctx);
  if (!held) return Fail(Cause(ctx));
  return std::move(*held);
}

}  // namespace qb::gamehost::toolworkspace
