/*
 * Keeps a copy of a tool tree beside its package and hands it back only after checking it.
 * Publishing hashes the workspace, copies it into a folder with a temporary name, hashes the copy,
 * writes the manifest and renames the folder into place; loading reads the manifest and hashes the
 * payload again. Both sides rest on hashSteamSnapshotTree, so a change to the bytes it feeds makes
 * snapshots already stored fail to load. The hash and copy walks must also skip the same transient
 * entries, or publication fails on unequal digests.
 */
#include "gamehost/deploy/toolworkspace/workspace_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/workspace.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::toolworkspace {

struct steamWorkspaceSnapshotManifest {
  // The default of 0 is not a version the loader accepts; it requires 1, the value that
  // publication writes.
  std::int64_t format_version = 0;
  std::string package_id;
  std::string entrypoint;
  std::string tree_sha256;
};
QB_JSON_FIELDS(steamWorkspaceSnapshotManifest, field("format_version", &steamWorkspaceSnapshotManifest::format_version),
               field("package_id", &steamWorkspaceSnapshotManifest::package_id),
               field("entrypoint", &steamWorkspaceSnapshotManifest::entrypoint),
               field("tree_sha256", &steamWorkspaceSnapshotManifest::tree_sha256));

namespace {

using tools::ErrToolsUnavailable;

constexpr std::string_view kSnapshotName = "steam-workspace-snapshot";
constexpr std::string_view kNextSnapshotName = "steam-workspace-snapshot-next";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kPayloadName = "payload";

Error toolsError(std::string_view text) { return Errorf("%w: %s", ErrToolsUnavailable, text); }

// The byte order is fixed by shifting, so the digest does not depend on the machine: 258 becomes
// 2, 1 and six zero bytes.
void putLittleEndian64(crypto::Sha256& hasher, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  hasher.Update(std::string_view(bytes.data(), bytes.size()));
}

// Feeds at most size + 1 bytes of an open file into consume; the count read.
Result<std::uint64_t> streamBounded(fs::File& file, std::uint64_t size,
                                    const std::function<Error(std::string_view)>& consume) {
  std::array<char, 64 * 1024> buf{};
  std::uint64_t total = 0;
  // The extra byte reveals a file that grew: with size 10, a file of 12 bytes yields 11, which the
  // callers find unequal to 10, and a shortened file yields less than 10. The sum size + 1 cannot
  // overflow here, because callers pass sizes already held under the byte budget.
  while (total <= size) {
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), size + 1 - total);
    auto n = file.Read(std::span<char>(buf.data(), static_cast<std::size_t>(want)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += *n;
    QB_CHECK(consume(std::string_view(buf.data(), *n)));
  }
  return total;
}

// Hashes one file of a snapshot tree: its path, a zero byte, its size and
// the bytes it holds, which must be exactly size.
Error writeSteamSnapshotFileHash(crypto::Sha256& hasher, const fs::Dir& root, const fs::RelPath& relative,
                                 std::uint64_t size) {
  hasher.Update(relative.str());
  hasher.Update(std::string_view("\0", 1));
  putLittleEndian64(hasher, size);
  // Failures to open, read or close and a wrong length all give this one error. By then the hasher
  // may hold part of the file, so the caller must drop it, as hashSteamSnapshotTree does by
  // returning without a digest.
  const Error changed = toolsError("snapshot file changed during measurement");
  auto file = root.OpenFile(relative);
  if (!file) return changed;
  auto read = streamBounded(*file, size, [&](std::string_view chunk) -> Error {
    hasher.Update(chunk);
    return {};
  });
  Error closed = file->Close();
  if (!read || closed || *read != size) return changed;
  return {};
}

// Copies one regular file into a new target file, both closed before the
// target gets the source's owner bits.
Error copySteamSnapshotFile(const fs::Dir& source, const fs::Dir& target, const fs::RelPath& relative,
                            const fs::FileInfo& info) {
  auto in = QB_TRY(source.OpenFile(relative));
  auto created = target.CreateFile(relative, 0600);
  if (!created) {
    (void)in.Close();
    return created.error();
  }
  fs::File out = std::move(*created);
  const std::uint64_t size = info.size;
  auto copied = streamBounded(in, size, [&](std::string_view chunk) { return out.Write(chunk); });
  // Group and other bits are dropped: 0755 becomes 0700 and 0444 becomes 0400.
  const mode_t mode = info.mode & 0700;
  // The bits are set through the still-open target: the same file the copy
  // wrote, whatever its name points to by then.
  const bool chmod_ok = ::fchmod(out.fd(), mode) == 0;
  // The value is saved here because the two Close calls below may overwrite errno before the
  // message is built.
  const int chmod_errno = errno;
  Error close_out = out.Close();
  Error close_in = in.Close();
  if (!copied || close_out || close_in || *copied != size) {
    return toolsError("workspace file changed during snapshot copy");
  }
  if (!chmod_ok) return Errorf("set mode of %s: %s", relative.str(), std::strerror(chmod_errno));
  return {};
}

// The path must not end in a slash: the parent of "/a/payload" is "/a", but that of "/a/payload/"
// is "/a/payload".
std::string packageDirOf(const std::string& payload_dir) {
  return std::filesystem::path(payload_dir).parent_path().string();
}

// The package folder beside the payload, opened through the layout's held
// storage root: the storage root may lie in a user's folder, where its name
// can be made to lead elsewhere.
Result<fs::Dir> openPackageDir(const Context& ctx, const DirectoryLayout& layout, const std::string& payload_dir) {
  return layout.OpenManagedDirectory(ctx, packageDirOf(payload_dir));
}

}  // namespace

bool steamSnapshotsApply(std::string_view platform_id, std::string_view self_update_policy) {
  return platform_id == hostplatform::kPlatformWindowsAMD64 && self_update_policy == "AUTHORIZED";
}

std::pair<std::string, std::string> steamSnapshotPaths(const std::string& payload_dir) {
  const std::string dir = packageDirOf(payload_dir);
  return {dir + "/" + std::string(kSnapshotName), dir + "/" + std::string(kNextSnapshotName)};
}

bool steamSnapshotTransient(std::string_view relative) {
  if (relative == ".") return false;
  std::string normal(relative);
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  // Only the whole first component counts: "Logs\x.txt" gives "logs" and is transient, while
  // "bin/logs" and "logs.txt" are not. Without a slash, find returns npos and substr takes the
  // entire string.
  const std::string first = encoding::ToLowerASCII(normal.substr(0, normal.find('/')));
  for (std::string_view name : {"tmp", "logs", "dumps", "config", "appcache", "userdata", "steamapps", "depotcache"}) {
    if (first == name) return true;
  }
  return false;
}

Result<crypto::Sha256Digest> hashSteamSnapshotTree(const Context& ctx, const fs::Dir& root, bool skip_transient) {
  if (ctx.Err()) return Fail(Cause(ctx));
  if (!root.valid()) return Fail(ErrToolsUnavailable);
  crypto::Sha256 hasher;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  Error walked = root.WalkWithInfo([&](const fs::WalkEntry& entry, const fs::FileInfo& info) -> Error {
    if (ctx.Err()) return Cause(ctx);
    // This comes before the other checks, so transient entries use no budget and a link among them
    // is skipped, not refused. ErrSkipDir leaves out the folder's whole subtree.
    if (skip_transient && steamSnapshotTransient(entry.path.str())) {
      return entry.type == fs::FileType::Directory ? fs::ErrSkipDir : Error{};
    }
    if (info.type == fs::FileType::Symlink) return toolsError("snapshot contains an unsafe entry");
    if (++entries > kSteamSnapshotEntryBudget) return toolsError("snapshot exceeds the entry budget");
    // Folders count toward the entry budget but add nothing to the hash, so an extra empty folder
    // leaves the digest unchanged.
    if (info.type == fs::FileType::Directory) return {};
    // Subtracting from the budget avoids an overflowing sum, and total never exceeds the budget,
    // so the difference cannot wrap. With 3 GiB counted, a file of exactly 1 GiB passes and one a
    // byte larger fails.
    if (info.type != fs::FileType::Regular || info.size > kSteamSnapshotByteBudget - total) {
      return toolsError("snapshot exceeds the file budget");
    }
    total += info.size;
    return writeSteamSnapshotFileHash(hasher, root, entry.path, info.size);
  });
  if (walked) return Fail(walked);
  return hasher.Final();
}

Error copySteamSnapshotTree(const Context& ctx, const fs::Dir& source, const fs::Dir& target) {
  if (!source.valid() || !target.valid()) return ErrToolsUnavailable;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  return source.WalkWithInfo([&](const fs::WalkEntry& entry, const fs::FileInfo& info) -> Error {
    if (ctx.Err()) return Cause(ctx);
    // The checks run in the same order as in hashSteamSnapshotTree with skip_transient set, so a
    // tree that passes there is not refused here unless it has changed since.
    if (steamSnapshotTransient(entry.path.str())) {
      return entry.type == fs::FileType::Directory ? fs::ErrSkipDir : Error{};
    }
    if (info.type == fs::FileType::Symlink) return toolsError("workspace contains an unsafe snapshot entry");
    if (++entries > kSteamSnapshotEntryBudget) return toolsError("workspace exceeds the snapshot entry budget");
    if (info.type == fs::FileType::Directory) {
      auto made = target.MkdirAll(entry.path, 0700);
      return made ? Error{} : made.error();
    }
    if (info.type != fs::FileType::Regular || info.size > kSteamSnapshotByteBudget - total) {
      return toolsError("workspace exceeds the snapshot file budget");
    }
    total += info.size;
    return copySteamSnapshotFile(source, target, entry.path, info);
  });
}

Result<std::string> publishSteamWorkspaceSnapshot(const Context& ctx, const DirectoryLayout& layout,
                                                  const std::string& payload_dir, const fs::Dir& workspace,
                                                  const std::string& package_id, const std::string& entrypoint,
                                                  const crypto::Sha256Digest& previous_digest,
                                                  crypto::Sha256Digest& published_digest) {
  // Transient content is left out, so new logs or downloads alone do not cause a publication.
  const crypto::Sha256Digest digest = QB_TRY(hashSteamSnapshotTree(ctx, workspace, true));
  if (digest == previous_digest) {
    published_digest = digest;
    return std::string(kSteamSnapshotUnchanged);
  }
  fs::Dir package = QB_TRY(openPackageDir(ctx, layout, payload_dir));
  const fs::RelPath next_name = QB_TRY(fs::RelPath::Parse(kNextSnapshotName));
  const fs::RelPath current_name = QB_TRY(fs::RelPath::Parse(kSnapshotName));
  // Clears what an interrupted publication may have left under the temporary name, so that the new
  // folder starts empty.
  QB_CHECK(package.RemoveAll(next_name));
  // A snapshot under construction never outlives its publication.
  struct removeNext {
    const fs::Dir& package;
    const fs::RelPath& name;
    // Runs on each return from here on; after the final rename the temporary name no longer leads
    // to the published folder. The guard is declared before next_dir and next_payload, so those
    // handles are destroyed before the removal, and after package and next_name, which it refers
    // to.
    ~removeNext() { (void)package.RemoveAll(name); }
  } remove_next{package, next_name};

  QB_CHECK(package.Mkdir(next_name, 0700));
  fs::Dir next_dir = QB_TRY(package.OpenDir(next_name));
  const fs::RelPath payload_name = QB_TRY(fs::RelPath::Parse(kPayloadName));
  QB_CHECK(next_dir.Mkdir(payload_name, 0700));
  fs::Dir next_payload = QB_TRY(next_dir.OpenDir(payload_name));
  QB_CHECK(copySteamSnapshotTree(ctx, workspace, next_payload));
  // The copy is hashed without skipping anything, as it should hold no transient entries. Equality
  // with the first digest shows that the workspace did not change between the measurement and the
  // copy.
  auto copied = hashSteamSnapshotTree(ctx, next_payload, false);
  if (!copied || *copied != digest) return Fail(toolsError("snapshot copy changed during publication"));
  if (!regularFileBelow(next_payload, entrypoint)) return Fail(toolsError("snapshot entrypoint is unavailable"));

  steamWorkspaceSnapshotManifest manifest{.format_version = 1,
                                          .package_id = package_id,
                                          .entrypoint = entrypoint,
                                          .tree_sha256 = encoding::HexEncode(encoding::ByteView(digest))};
  const std::string encoded = QB_TRY(json::Marshal(manifest));
  QB_CHECK(next_dir.WriteFile(QB_TRY(fs::RelPath::Parse(kManifestName)), encoded, {.mode = 0600}));
  QB_CHECK(next_payload.Sync());
  QB_CHECK(next_dir.Sync());
  // The last point at which a cancellation leaves the current snapshot untouched.
  if (ctx.Err()) return Fail(Cause(ctx));
  // NoReplace refuses an existing target, so the old snapshot has to go before the rename. It
  // stays until the new one is complete, checked and synced.
  QB_CHECK(package.RemoveAll(current_name));
  QB_CHECK(package.Rename(next_name, current_name, fs::RenameMode::NoReplace));
  QB_CHECK(package.Sync());
  published_digest = digest;
  return std::string(kSteamSnapshotPublished);
}

Result<SteamWorkspaceSnapshot> loadSteamWorkspaceSnapshot(const Context& ctx, const DirectoryLayout& layout,
                                                          const std::string& payload_dir,
                                                          const std::string& package_id,
                                                          const std::string& entrypoint) {
  const std::string current = steamSnapshotPaths(payload_dir).first;
  fs::Dir package = QB_TRY(openPackageDir(ctx, layout, payload_dir));
  fs::Dir snapshot = QB_TRY(package.OpenDir(QB_TRY(fs::RelPath::Parse(kSnapshotName))));
  fs::File manifest_file = QB_TRY(snapshot.OpenFile(QB_TRY(fs::RelPath::Parse(kManifestName))));
  auto text = manifest_file.ReadAll(kSteamSnapshotManifestLimit);
  Error closed = manifest_file.Close();
  if (!text || closed) return Fail(toolsError("snapshot manifest is unreadable"));
  auto manifest = json::Unmarshal<steamWorkspaceSnapshotManifest>(*text, json::DecodeOptions::Lenient());
  // The package and entrypoint must equal the caller's values, so a snapshot made for another
  // package is refused before its payload is hashed.
  if (!manifest || manifest->format_version != 1 || manifest->package_id != package_id ||
      manifest->entrypoint != entrypoint) {
    return Fail(toolsError("snapshot manifest does not match the signed package"));
  }
  auto recorded = encoding::HexDecode(manifest->tree_sha256);
  // The length must be checked before the copy below, which writes into an array of fixed size: 64
  // hex digits give the 32 bytes of a SHA-256 digest.
  if (!recorded || recorded->size() != crypto::kSha256Size) return Fail(toolsError("snapshot digest is invalid"));
  SteamWorkspaceSnapshot out;
  std::copy(recorded->begin(), recorded->end(), out.digest.begin());
  out.payloadDir = current + "/" + std::string(kPayloadName);
  auto payload = snapshot.OpenDir(QB_TRY(fs::RelPath::Parse(kPayloadName)));
  if (!payload) return Fail(toolsError("snapshot bytes do not match the recorded digest"));
  // Nothing is skipped here, so a file added later under a transient name such as tmp also changes
  // the digest and refuses the snapshot.
  auto measured = hashSteamSnapshotTree(ctx, *payload, false);
  if (!measured || *measured != out.digest) return Fail(toolsError("snapshot bytes do not match the recorded digest"));
  if (!regularFileBelow(*payload, entrypoint)) return Fail(toolsError("snapshot entrypoint is unavailable"));
  // The caller receives the same handle that was just measured, so it need not open the payload
  // again by its path.
  out.payload = std::move(*payload);
  return out;
}

}  // namespace qb::gamehost::toolworkspace
