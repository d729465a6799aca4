// The application-info cache: SteamCMD keeps the app information it fetched
// anonymously in "appcache/appinfo.vdf" of its workspace. A copy is kept
// next to the SteamCMD package ("steam-anonymous-appinfo.bin"), bound to the
// tree digest of the verified workspace snapshot it belongs to, and put back
// into a new workspace filled from that same snapshot, so that the workspace
// starts with the app information the last verified one had.
//
// Cache file: "QBSAC001", the 32-byte tool digest, the payload's SHA-256,
// the payload length (64-bit little-endian), then the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::toolworkspace {

inline constexpr std::uint64_t kSteamMetadataPayloadLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kSteamMetadataHeaderSize = 80;
inline constexpr std::string_view kSteamMetadataCacheName = "steam-anonymous-appinfo.bin";

// Save statuses.
inline constexpr std::string_view kSteamMetadataSaved = "SAVED";
inline constexpr std::string_view kSteamMetadataMissing = "MISSING";
inline constexpr std::string_view kSteamMetadataFailed = "FAILED";
inline constexpr std::string_view kSteamMetadataCleanupFailed = "CLEANUP_FAILED";
// Restore statuses.
inline constexpr std::string_view kSteamMetadataHit = "HIT";
inline constexpr std::string_view kSteamMetadataMiss = "MISS";
inline constexpr std::string_view kSteamMetadataInvalidFallback = "INVALID_FALLBACK";
inline constexpr std::string_view kSteamMetadataRestoreCleanupFailed = "RESTORE_CLEANUP_FAILED";

// Reads relative below the held root, a regular file reached without
// links, of 8 to maximum bytes that does not change while it is read.
Result<std::string> readSteamMetadataFile(const fs::Dir& root, std::string_view relative, std::uint64_t maximum);

// The package folder (the parent of payload_dir) and the workspace are
// opened through the layout's held root, then beneath it without a link.
//
// Saves the workspace's app information for the snapshot of tool_digest;
// the status, also written as the tool phase "METADATA_CACHE_SAVE".
std::string publishSteamMetadata(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                                 const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest,
                                 const Clock& clock);

// Puts the cached app information into a workspace filled from the snapshot
// of tool_digest (all zero: filled from the package); the status, also
// written as the tool phase "METADATA_CACHE_RESTORE".
std::string restoreSteamMetadata(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
                                 const std::string& workspace_dir, const crypto::Sha256Digest& tool_digest,
                                 const Clock& clock);

}  // namespace qb::gamehost::toolworkspace
