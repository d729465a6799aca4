// Verified workspace snapshots: where SteamCMD may update itself, the tool
// tree it updated inside its workspace is kept next to the package as a copy
// without the workspace's transient content (logs, caches, downloaded apps,
// user data, configuration) plus a manifest naming the package, its
// entrypoint and the snapshot tree digest of the copy. Later workspaces are
// filled from the snapshot instead of the package, and the copy is hashed
// again and compared with the recorded digest every time it is loaded.
//
//   crypto::Sha256Digest published{};
//   auto status = QB_TRY(publishSteamWorkspaceSnapshot(ctx, layout, payload, held_workspace, id, entry,
//                                                      previous, published));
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
#include "base/fs/fs.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::toolworkspace {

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

// The snapshot tree digest of the held root: SHA-256 over, for every
// regular file in walk order, its "/"-separated relative path, a zero byte,
// its size as 8 bytes little-endian and its content. Every entry is read
// beneath the handle without following a link; a link or another kind of
// file refuses the tree.
Result<crypto::Sha256Digest> hashSteamSnapshotTree(const Context& ctx, const fs::Dir& root, bool skip_transient);

// Copies the directories and regular files of the held source below the
// held target, leaving out transient entries; created files 0600 then given
// the source's owner bits, directories 0700. A link or another kind of file
// in the source refuses the copy.
Error copySteamSnapshotTree(const Context& ctx, const fs::Dir& source, const fs::Dir& target);

// Publishes the held workspace as the package's snapshot. "UNCHANGED"
// (nothing written) when its digest equals previous_digest, else
// "PUBLISHED"; on success the digest is stored in published_digest. The
// package folder is opened through the layout's held storage root, and the
// snapshot under construction is written, checked and renamed into place
// beneath it.
Result<std::string> publishSteamWorkspaceSnapshot(const Context& ctx, const DirectoryLayout& layout,
                                                  const std::string& payload_dir, const fs::Dir& workspace,
                                                  const std::string& package_id, const std::string& entrypoint,
                                                  const crypto::Sha256Digest& previous_digest,
                                                  crypto::Sha256Digest& published_digest);
// A loaded snapshot: its payload directory (held, and its path for
// messages) and its verified tree digest.
struct SteamWorkspaceSnapshot {
  std::string payloadDir;
  fs::Dir payload;
  crypto::Sha256Digest digest{};
};

// The package's current snapshot, opened through the layout's held storage
// root and checked against its manifest and its recorded digest. A missing
// snapshot fails with fs::ErrNotFound.
Result<SteamWorkspaceSnapshot> loadSteamWorkspaceSnapshot(const Context& ctx, const DirectoryLayout& layout,
                                                          const std::string& payload_dir,
                                                          const std::string& package_id,
                                                          const std::string& entrypoint);

}  // namespace qb::gamehost::toolworkspace
