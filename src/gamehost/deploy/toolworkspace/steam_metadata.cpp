/*
 * Moves SteamCMD's app information between a workspace and a cache file beside the package, in
 * both directions. Saving reads the workspace's file, prefixes a header and puts the result in
 * place by renaming a temporary file; restoring checks that header against the caller's tool
 * digest before a byte reaches the new workspace. Both directions read through
 * readSteamMetadataFile, which bounds the size. Failures come back as status words, not errors,
 * and the two public entry points time the work and log that word as a tool phase.
 */
#include "gamehost/deploy/toolworkspace/steam_metadata.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/steamcmd/evidence.h"
#include "gamehost/deploy/steamcmd/tool_phase.h"

namespace qb::gamehost::toolworkspace {

namespace {

constexpr std::string_view kMagic = "QBSAC001";
constexpr std::string_view kAppInfoPath = "appcache/appinfo.vdf";
constexpr std::string_view kTempPrefix = ".steam-appinfo-";

std::string packageDirOf(const std::string& payload_dir) {
  return std::filesystem::path(payload_dir).parent_path().string();
}

// A zero digest stands for a workspace that no snapshot filled: saving then ends in FAILED and
// restoring in MISS.
bool allZero(const crypto::Sha256Digest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

std::string_view asText(const crypto::Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Lays the fields out at the fixed offsets restoreCache reads back: magic at 0, tool digest at 8,
// payload digest at 40, length at 72, so the payload starts at 80. The length goes lowest byte
// first: 300 becomes 2c 01 and six zero bytes.
std::string header(const crypto::Sha256Digest& tool_digest, std::string_view payload) {
  std::string out(kMagic);
  out += asText(tool_digest);
  out += asText(crypto::Sha256Sum(payload));
  const std::uint64_t length = payload.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return out;
}

std::uint64_t lengthField(std::string_view bytes) {
  std::uint64_t length = 0;
  // Nothing here checks bounds, so the caller must already know that bytes holds at least 80. The
  // step through uint8_t keeps a byte such as 0xff from being sign-extended into the higher bits.
  for (int i = 0; i < 8; ++i) length |= std::uint64_t{static_cast<std::uint8_t>(bytes[72 + i])} << (8 * i);
  return length;
}

// The workspace and the package folder are both below the storage root,
// which may lie in a folder a desktop user owns: each is opened through the
// layout's held root and then beneath it without a link, and read and
// written only through that handle, whatever their paths name meanwhile.
// Inside the workspace the tool account writes, so its file is read only
// as a regular file reached without links.
std::string saveCache(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                      const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest) {
  auto workspace = layout.OpenManagedDirectory(ctx, workspace_dir);
  if (!workspace) return std::string(kSteamMetadataFailed);
  auto payload = readSteamMetadataFile(*workspace, kAppInfoPath, kSteamMetadataPayloadLimit);
  // Tested before the digest, so an absent file gives MISSING even when the digest is all zero.
  if (!payload && Is(payload.error(), fs::ErrNotFound)) return std::string(kSteamMetadataMissing);
  if (!payload || allZero(tool_digest)) return std::string(kSteamMetadataFailed);
  auto package = layout.OpenManagedDirectory(ctx, packageDirOf(payload_dir));
  auto random = crypto::RandomBytes(8);
  if (!package || !random) return std::string(kSteamMetadataFailed);
  auto temp = fs::RelPath::Parse(std::string(kTempPrefix) + encoding::HexEncode(*random));
  auto cache = fs::RelPath::Parse(kSteamMetadataCacheName);
  if (!temp || !cache) return std::string(kSteamMetadataFailed);
  auto created = package->CreateFile(*temp, 0600);
  if (!created) return std::string(kSteamMetadataFailed);
  std::string status = [&] {
    Error written = created->Write(header(tool_digest, *payload));
    if (!written) written = created->Write(*payload);
    // Close runs even after a failed write, and its error counts too: the rename must not publish
    // a file whose last bytes were not accepted. Until the rename, an earlier cache file stays as
    // it was.
    Error closed = created->Close();
    if (written || closed || ctx.Err()) return std::string(kSteamMetadataFailed);
    if (package->Rename(*temp, *cache, fs::RenameMode::Replace)) return std::string(kSteamMetadataFailed);
    return std::string(kSteamMetadataSaved);
  }();
  // After a rename the name is gone already; any other leftover must go.
  if (Error removed = package->Remove(*temp); removed && !Is(removed, fs::ErrNotFound)) {
    return std::string(kSteamMetadataCleanupFailed);
  }
  return status;
}

std::string restoreCache(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                         const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest) {
  if (allZero(tool_digest)) return std::string(kSteamMetadataMiss);
  auto package = layout.OpenManagedDirectory(ctx, packageDirOf(payload_dir));
  if (!package) return std::string(kSteamMetadataInvalidFallback);
  auto bytes = readSteamMetadataFile(*package, kSteamMetadataCacheName,
                                     kSteamMetadataPayloadLimit + kSteamMetadataHeaderSize);
  if (!bytes && Is(bytes.error(), fs::ErrNotFound)) return std::string(kSteamMetadataMiss);
  // The size test comes first because substr and lengthField read fixed positions. The smallest
  // accepted file has 88 bytes, an 80-byte header and 8 of payload, and its length field must say
  // 8. A cache bound to another snapshot also ends here, as INVALID_FALLBACK and not as MISS.
  if (!bytes || bytes->size() < kSteamMetadataHeaderSize + 8 || std::string_view(*bytes).substr(0, 8) != kMagic ||
      std::string_view(*bytes).substr(8, 32) != asText(tool_digest) ||
      lengthField(*bytes) != bytes->size() - kSteamMetadataHeaderSize) {
    return std::string(kSteamMetadataInvalidFallback);
  }
  const std::string_view payload = std::string_view(*bytes).substr(kSteamMetadataHeaderSize);
  // The payload is hashed only once the cheap comparisons have passed, and before anything is
  // created in the workspace.
  if (std::string_view(*bytes).substr(40, 32) != asText(crypto::Sha256Sum(payload)) || ctx.Err()) {
    return std::string(kSteamMetadataInvalidFallback);
  }
  // Written only through the workspace's own handle, never over a file that
  // is already there.
  auto workspace = layout.OpenManagedDirectory(ctx, workspace_dir);
  auto appcache = fs::RelPath::Parse("appcache");
  auto target = fs::RelPath::Parse(kAppInfoPath);
  if (!workspace || !appcache || !target || !workspace->MkdirAll(*appcache, 0700)) {
    return std::string(kSteamMetadataInvalidFallback);
  }
  auto created = workspace->CreateFile(*target, 0600);
  if (!created) return std::string(kSteamMetadataInvalidFallback);
  Error written = created->Write(payload);
  Error closed = created->Close();
  if (written || closed) {
    // Remove yields an error when it fails. Only then may a partial file remain, and the status
    // says so: AcquireSteamCMDWorkspace gives up the workspace on it but goes on after
    // INVALID_FALLBACK.
    return workspace->Remove(*target) ? std::string(kSteamMetadataRestoreCleanupFailed)
                                      : std::string(kSteamMetadataInvalidFallback);
  }
  return std::string(kSteamMetadataHit);
}

}  // namespace

Result<std::string> readSteamMetadataFile(const fs::Dir& root, std::string_view relative, std::uint64_t maximum) {
  fs::File file = QB_TRY(steamcmd::openSteamEvidenceFile(root, relative));
  auto info = file.Info();
  if (!info || info->size < 8 || info->size > maximum) {
    (void)file.Close();
    return Fail(Error::New("steam metadata cache has invalid size"));
  }
  auto bytes = file.ReadAll(maximum);
  (void)file.Close();
  // The size taken before the read is compared with what arrived, so a file that grew or shrank in
  // between is refused, not returned in part.
  if (!bytes || bytes->size() != info->size) return Fail(Error::New("steam metadata cache changed during read"));
  return bytes;
}

std::string publishSteamMetadata(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                                 const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest,
                                 const Clock& clock) {
  const Time started = clock.Now();
  std::string status = saveCache(ctx, layout, payload_dir, workspace_dir, tool_digest);
  steamcmd::logSteamToolPhase(ctx, "METADATA_CACHE_SAVE", status, started, {}, clock);
  return status;
}

std::string restoreSteamMetadata(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                                 const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest,
                                 const Clock& clock) {
  const Time started = clock.Now();
  std::string status = restoreCache(ctx, layout, payload_dir, workspace_dir, tool_digest);
  steamcmd::logSteamToolPhase(ctx, "METADATA_CACHE_RESTORE", status, started, {}, clock);
  return status;
}

}  // namespace qb::gamehost::toolworkspace
