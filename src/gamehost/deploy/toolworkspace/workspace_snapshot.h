// Verified workspace snapshots: where SteamCMD may update itself, the tool
// tree it updated inside its workspace is kept next to the package as a copy
// without the workspace's transient content (logs, caches, downloaded apps,
// user data, configuration) plus a manifest naming the package, its
// entrypoint and the snapshot tree digest of the copy. Later workspaces are
// filled from the snapshot instead of the package, and the copy is hashed
// again and compared with the recorded digest every time it is loaded.
//
//   crypto::Sha256Digest published{};
//   auto status = QB_TRY(publishSteamWorkspaceSnapshotWithVerifier(ctx, layout, payload, workspace, id,
//                                                                  entry, previous, published, {}));
//   auto loaded = QB_TRY(loadSteamWorkspaceSnapshot(ctx, layout, payload, id, entry));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::toolworkspace {

// Accepts or refuses each path a snapshot walk visits.
using SteamSnapshotPathCheck = std::function<Error(const Context& ctx, const std::string& path)>;

// Budgets of one snapshot walk: entries below the root, bytes of content.
inline constexpr std::uint64_t kSteamSnapshotEntryBudget = 100000;
inline constexpr std::uint64_t kSteamSnapshotByteBudget = std::uint64_t{4} << 30;
// The largest manifest a load reads.
inline constexpr std::uint64_t kSteamSnapshotManifestLimit = 4096;

// Where a workspace's content came from.
inline constexpr std::string_view kSourceSignedPackage = "SIGNED_PACKAGE";
inline constexpr std::string_view kSourceVerifiedSnapshot = "VERIFIED_SNAPSHOT";
inline constexpr std::string_view kSourceInvalidFallback = "INVALID_FALLBACK";

inline constexpr std::string_view kSteamSnapshotUnchanged = "UNCHANGED";
inline constexpr std::string_view kSteamSnapshotPublished = "PUBLISHED";

// Whether workspaces of a SteamCMD package keep verified snapshots: only
// those of a "windows-amd64" package whose SteamCMD may update itself
// ("AUTHORIZED"). A Linux package never updates its own tree this way.
bool steamSnapshotsApply(std::string_view platform_id, std::string_view self_update_policy);

// The current snapshot and the one under construction, beside the package's
// payload directory.
std::pair<std::string, std::string> steamSnapshotPaths(const std::string& payload_dir);

// Whether a path relative to a workspace lies in its transient content: its
// first component is one of tmp, logs, dumps, config, appcache, userdata,
// steamapps or depotcache, in any letter case. "." is never transient.
bool steamSnapshotTransient(std::string_view relative);

// The snapshot tree digest of root: SHA-256 over, for every regular file in
// walk order, its "/"-separated relative path, a zero byte, its size as 8
// bytes little-endian and its content. Links refuse the tree.
Result<crypto::Sha256Digest> hashSteamSnapshotTree(const Context& ctx, const SteamSnapshotPathCheck& verify_path,
                                                   const std::string& root, bool skip_transient);

// Copies the directories and regular files of source below target (which
// exists), leaving out transient entries; created files 0600 then given the
// source's owner bits, directories 0700.
Error copySteamSnapshotTree(const Context& ctx, const SteamSnapshotPathCheck& verify_path,
                            const std::string& source_root, const std::string& target_root);

// Publishes workspace_dir as the package's snapshot. "UNCHANGED" (nothing
// written) when its digest equals previous_digest, else "PUBLISHED"; on
// success the digest is stored in published_digest. verify_source checks the
// workspace's paths; absent: the layout's managed-path check.
Result<std::string> publishSteamWorkspaceSnapshotWithVerifier(
    const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir,
    const std::string& workspace_dir, const std::string& package_id, const std::string& entrypoint,
    const crypto::Sha256Digest& previous_digest, crypto::Sha256Digest& published_digest,
    const SteamSnapshotPathCheck& verify_source);

// A loaded snapshot: its payload directory and its verified tree digest.
struct SteamWorkspaceSnapshot {
  std::string payloadDir;
  crypto::Sha256Digest digest{};
};

// The package's current snapshot, checked against its manifest and its
// recorded digest. A missing snapshot fails with fs::ErrNotFound.
Result<SteamWorkspaceSnapshot> loadSteamWorkspaceSnapshot(const Context& ctx, const DirectoryLayout& layout,
                                                          const std::string& payload_dir,
                                                          const std::string& package_id,
                                                          const std::string& entrypoint);

}  // namespace qb::gamehost::toolworkspace
