/*
 * Computes a SHA-256 proof of a staged directory tree in one of two ways. The full proof hashes
 * the content of every file with a pool of workers; the Steam proof hashes the app manifest and
 * the required entrypoints and takes the walked files by path, size and modification time. Both
 * walk the tree through a held directory, accept nothing but directories and regular files, and
 * sort the entries before feeding them to the digest, so the walk order has no effect. A monitor,
 * if given, receives progress and can stop the hashing with an error.
 */
#include "gamehost/deploy/deployment/content_proof.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include "base/crypto/file_digest.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/steam_install_check.h"
#include "gamehost/deploy/deployment/steam_manifest.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/deploy/deployment/localactivity.h"

namespace qb::gamehost::deployment {

namespace {

// The explicit length keeps the NUL inside the tag: 35 characters plus the NUL make 36. A view
// built from the literal alone would end before it. Changing the tag changes each Steam proof.
constexpr std::string_view kSteamProofTag{"quillbrook:steamcmd-hybrid-proof:v1\0", 36};

void step(deploymentProofMonitor* m, std::string_view name, bool completed) {
  if (m != nullptr) m->step(name, completed);
}
void work(deploymentProofMonitor* m, std::int64_t entries, std::int64_t bytes) {
  if (m != nullptr) m->work(entries, bytes);
}
// Unlike the other two reports this one can fail, and its error ends the proof. Without a monitor
// it succeeds.
Error observeHash(deploymentProofMonitor* m, std::int64_t hashed, std::int64_t total) {
  return m != nullptr ? m->observeHash(hashed, total) : Error();
}

// Adds a slash only where one is needed: "/srv" and "/srv/" both give "/srv/a" for "a", and an
// empty root gives "a".
std::string joinPath(const std::string& root, std::string_view relative) {
  std::string out = root;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Writes decimal digits with no terminator, so the caller has to add a separator before the next
// field.
void writeNumber(crypto::Sha256& h, std::int64_t n) { h.Update(std::to_string(n)); }

}  // namespace

// A missing tree keeps fs::ErrNotFound, so callers can tell absence from damage. Other failures to
// open it, such as a file in its place, become an identity mismatch, with the cause only in the
// text.
Result<fs::Dir> openDeploymentTree(const fs::Dir& root, const std::string& path) {
  const fs::RelPath rel = QB_TRY(belowHeldRoot(root, path));
  auto dir = root.OpenDir(rel);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return Fail(dir.error());
    return Fail(Errorf("%w: %s is not a plain directory: %v", ErrGameDeploymentIdentityMismatch, path, dir.error()));
  }
  return dir;
}

// Returns the sum of the file sizes and calls the visitor, which may be empty, once for each
// regular file. The first error, whether from the visitor, the context or an entry, ends the walk
// and no total is returned. Each directory and file counts as one entry of work, the root
// included, which is counted before the walk starts.
Result<std::int64_t> walkDeploymentTree(const Context& ctx, const fs::Dir& dir, const std::string& root,
                                        const deploymentTreeVisitor& visitor, deploymentProofMonitor* monitor) {
  if (ctx.Err()) return Fail(Cause(ctx));
  localactivity::Report(ctx);
  work(monitor, 1, 0);
  std::int64_t total = 0;
  Error walked = dir.Walk([&](const fs::WalkEntry& entry) -> Error {
    if (ctx.Err()) return Cause(ctx);
    if (entry.type == fs::FileType::Directory) {
      localactivity::Report(ctx);
      work(monitor, 1, 0);
      return {};
    }
    // Links and special files fail the whole tree rather than being skipped, since a skipped entry
    // would be absent from the proof.
    if (entry.type != fs::FileType::Regular) {
      return Errorf("%w: %s is not a regular file", ErrGameDeploymentIdentityMismatch, entry.path.str());
    }
    auto info = QB_TRY(dir.Lstat(entry.path));
    // The type is checked again because the entry may have been replaced since the walk listed it.
    // The size is compared with the room left, not added first, so the sum cannot overflow: with
    // 10 bytes of range left, a file of 11 is refused.
    if (info.type != fs::FileType::Regular ||
        info.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total)) {
      return Errorf("%w: %s changed or exceeds the size range", ErrGameDeploymentIdentityMismatch, entry.path.str());
    }
    total += static_cast<std::int64_t>(info.size);
    if (visitor) {
      deploymentTreeEntry e;
      e.path = joinPath(root, entry.path.str());
      e.relative = entry.path.str();
      e.size = static_cast<std::int64_t>(info.size);
      e.modTimeUnixNano = info.mtime.time_since_epoch().count();
      QB_CHECK(visitor(e));
    }
    localactivity::Report(ctx);
    work(monitor, 1, 0);
    return {};
  });
  if (walked) return Fail(walked);
  if (ctx.Err()) return Fail(Cause(ctx));
  return total;
}

// Merges the lists into one sorted list without duplicates: " bin\server " and "bin/server" become
// one "bin/server", and blank items vanish. The sorted result makes the order in which entrypoints
// were configured irrelevant to the proof. Paths are not validated here; callers parse them.
std::vector<std::string> collectDeploymentEntrypoints(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const std::string& raw : list) {
      std::string item(encoding::TrimSpace(raw));
      std::replace(item.begin(), item.end(), '\\', '/');
      if (!item.empty()) seen.insert(std::move(item));
    }
  }
  return {seen.begin(), seen.end()};
}

// Fills in the entry's digest and adds the bytes read to its size, so the entry must come in with
// size zero. That size is what was actually hashed, not what an earlier walk saw. On failure the
// entry may hold a partial size and no digest.
Error hashDeploymentFile(const Context& ctx, const fs::Dir& dir, deploymentTreeEntry& entry,
                         const std::function<void(std::int64_t)>& on_chunk) {
  if (ctx.Err()) return Cause(ctx);
  auto rel = QB_TRY(fs::RelPath::Parse(entry.relative));
  auto examined = QB_TRY(dir.Lstat(rel));
  if (examined.type != fs::FileType::Regular) {
    return Errorf("%w: %s is not a regular file", ErrGameDeploymentIdentityMismatch, entry.relative);
  }
  fs::File file = QB_TRY(dir.OpenFile(rel));
  Error result;
  auto opened = file.Info();
  if (!opened) {
    result = opened.error();
  } else if (opened->type != fs::FileType::Regular || !fs::SameFile(*opened, examined)) {
    // The file is examined by name and then opened by name, and the name may change hands in
    // between. Comparing the two objects makes sure the bytes hashed belong to the file that was
    // examined.
    result = Errorf("%w: %s was replaced while it was examined", ErrGameDeploymentIdentityMismatch, entry.relative);
  } else {
    Result<crypto::FileDigest> digest = crypto::Sha256File(ctx, file, {.on_block = [&](std::size_t n) {
                                                             entry.size += static_cast<std::int64_t>(n);
                                                             localactivity::Report(ctx);
                                                             if (on_chunk) on_chunk(static_cast<std::int64_t>(n));
                                                             return Error();
                                                           }});
    if (digest) {
      entry.digest = digest->sha256;
      // A cancellation that arrives as the last block is read still counts as a failure.
      result = Cause(ctx);
    } else {
      result = digest.error();
    }
  }
  // The file is closed on success and failure alike, and a close error is joined to the result
  // instead of being lost.
  return Join(result, file.Close());
}

// Worker threads hash the files while the calling thread reports progress. Step, totals and hash
// observations come from the calling thread, but work is also called from the workers, so a
// monitor has to accept those calls concurrently. A failing return leaves the open step without
// its completed report.
Result<contentProof> stagingContentProofWorkers(const Context& ctx, const fs::Dir& dir, const std::string& root,
                                                int workers, deploymentProofMonitor* monitor) {
  if (workers < 1 || workers > 8) {
    return Fail(Errorf("%w: proof worker count %d is out of range", ErrGameDeploymentIdentityMismatch, workers));
  }
  step(monitor, "ENUMERATE_STAGING", false);
  std::vector<deploymentTreeEntry> entries;
  const std::int64_t walked = QB_TRY(walkDeploymentTree(
      ctx, dir, root,
      [&](const deploymentTreeEntry& e) {
        // Copies the paths but not the size, because hashing adds to it; a copied size would be
        // counted twice.
        entries.push_back(deploymentTreeEntry{.path = e.path, .relative = e.relative});
        return Error();
      },
      monitor));
  step(monitor, "ENUMERATE_STAGING", true);
  step(monitor, "HASH_STAGING_CONTENT", false);
  if (monitor != nullptr) monitor->totals(static_cast<std::int64_t>(entries.size()), walked, workers);

  // Cancelling the derived context stops the other workers and keeps the error as its cause,
  // without cancelling the caller's context.
  auto [derived, cancel] = WithCancelCause(ctx);
  std::atomic<size_t> next{0};
  std::atomic<std::int64_t> hashed{0};
  sync::Mutex mu;
  sync::CondVar cv;
  bool changed = false;
  int running = workers;
  {
    // Declared before the lock below, so that the lock is released first at the end of the block
    // and the threads are joined after it. Entries are read again only after that join.
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&, derived = derived, cancel = cancel] {
        while (!derived.Err()) {
          // Hands each index to exactly one worker, so workers write to different entries and need
          // no lock for them. The vector must not grow or be sorted while the pool runs.
          const size_t i = next.fetch_add(1);
          if (i >= entries.size()) break;
          Error err = hashDeploymentFile(derived, dir, entries[i], [&](std::int64_t n) {
            hashed.fetch_add(n);
            work(monitor, 0, n);
            sync::MutexLock lock(mu);
            changed = true;
            cv.NotifyOne();
          });
          if (err) {
            cancel(err);
            break;
          }
          localactivity::Report(derived);
          work(monitor, 1, 0);
        }
        // Reached on every way out of the loop, failure included; without this count the calling
        // thread would wait forever.
        sync::MutexLock lock(mu);
        --running;
        cv.NotifyOne();
      });
    }
    sync::UniqueLock lock(mu);
    // Waits for the workers even after a cancellation. Several blocks may set changed before it is
    // seen, and one observation then covers them all with the current total.
    while (running > 0) {
      cv.Wait(lock, [&]() REQUIRES(mu) { return changed || running == 0; });
      if (!changed) continue;
      changed = false;
      if (derived.Err()) continue;
      // The monitor is called without the mutex, since the workers need it after each block and
      // would stall behind a slow observer.
      lock.Unlock();
      if (Error err = observeHash(monitor, hashed.load(), walked); err) cancel(err);
      lock.Lock();
    }
  }
  if (derived.Err()) return Fail(Cause(derived));
  // Progress made while the last worker was finishing may not have been observed yet, so the final
  // total is reported once more. Its error still fails the proof.
  QB_CHECK(observeHash(monitor, hashed.load(), walked));

  std::sort(entries.begin(), entries.end(),
            [](const deploymentTreeEntry& a, const deploymentTreeEntry& b) { return a.relative < b.relative; });
  crypto::Sha256 proof;
  for (const auto& e : entries) {
    if (ctx.Err()) return Fail(Cause(ctx));
    // The length before the path keeps records unambiguous even if a path contains a colon. For
    // "bin/server" holding two bytes the record is "10:bin/server:2:" followed by the raw digest.
    writeNumber(proof, static_cast<std::int64_t>(e.relative.size()));
    proof.Update(":");
    proof.Update(e.relative);
    proof.Update(":");
    writeNumber(proof, e.size);
    proof.Update(":");
    proof.Update(encoding::ByteView(e.digest.data(), e.digest.size()));
  }
  step(monitor, "HASH_STAGING_CONTENT", true);
  const auto digest = proof.Final();
  return contentProof{encoding::HexEncode(encoding::ByteView(digest.data(), digest.size())), hashed.load()};
}

// The returned byte count is the size of the whole tree, although only the entrypoints are read in
// full. Modification times are part of the proof, so a tree copied without keeping them gives
// another proof.
Result<contentProof> steamStagingContentProof(const Context& ctx, const fs::Dir& dir, const std::string& root,
                                              std::string_view app_id,
                                              const std::vector<std::string>& required,
                                              deploymentProofMonitor* monitor) {
  std::uint32_t app = 0;
  auto [end, ec] = std::from_chars(app_id.data(), app_id.data() + app_id.size(), app, 10);
  // The number serves only as a check: the whole text must be decimal, fit 32 bits and not be
  // zero. "480" passes; "480x", "0" and "4294967296" do not.
  if (app_id.empty() || ec != std::errc() || end != app_id.data() + app_id.size() || app == 0) {
    return Fail(Errorf("%w: app id %q is not a steam app", ErrSteamVerifyFailed, app_id));
  }
  step(monitor, "ENUMERATE_STAGING", false);
  std::vector<deploymentTreeEntry> entries;
  const std::int64_t walked = QB_TRY(walkDeploymentTree(
      ctx, dir, root,
      [&](const deploymentTreeEntry& e) {
        entries.push_back(e);
        return Error();
      },
      monitor));
  step(monitor, "ENUMERATE_STAGING", true);
  step(monitor, "HASH_STAGING_CONTENT", false);

  auto game = dir.OpenDir(fs::RelPath::MustParse("game"));
  if (!game) return Fail(Errorf("%w: appmanifest is unreadable: %v", ErrSteamVerifyFailed, game.error()));
  auto manifest_bytes = QB_TRY(readSteamAppManifestBytes(*game, app_id));
  const steamAppManifest manifest = QB_TRY(parseAppManifest(manifest_bytes));
  // Compared as text, so an id with a leading zero passes the number check but still fails against
  // a manifest without one.
  if (manifest.appID != app_id) return Fail(Errorf("%w: appmanifest identifies another app", ErrSteamVerifyFailed));
  const crypto::Sha256Digest manifest_digest = crypto::Sha256Sum(manifest_bytes);

  std::vector<deploymentTreeEntry> entrypoints;
  std::int64_t entrypoint_bytes = 0;
  for (const std::string& name : collectDeploymentEntrypoints({required})) {
    auto rel = fs::RelPath::Parse(name);
    if (!rel) return Fail(rel.error());
    auto info = dir.Lstat(*rel);
    if (!info || info->type != fs::FileType::Regular) return Fail(Errorf("%w: %s", ErrSteamEntrypointMissing, name));
    entrypoint_bytes += static_cast<std::int64_t>(info->size);
    // The size is left at zero for hashing to fill in; the size just examined goes only into the
    // total announced to the monitor.
    entrypoints.push_back(deploymentTreeEntry{.path = joinPath(root, name), .relative = name});
  }
  if (monitor != nullptr) monitor->totals(static_cast<std::int64_t>(entrypoints.size()), entrypoint_bytes, 1);
  std::int64_t hashed = 0;
  for (auto& e : entrypoints) {
    QB_CHECK(hashDeploymentFile(ctx, dir, e, [&](std::int64_t n) {
      hashed += n;
      work(monitor, 0, n);
    }));
    localactivity::Report(ctx);
    work(monitor, 1, 0);
    if (entrypoint_bytes > 0) QB_CHECK(observeHash(monitor, hashed, entrypoint_bytes));
  }
  // With no entrypoints, or only empty ones, the loop made no observation. Reporting 1 of 1 gives
  // the monitor a finished state without a total of zero.
  if (entrypoint_bytes == 0) QB_CHECK(observeHash(monitor, 1, 1));

  std::sort(entries.begin(), entries.end(),
            [](const deploymentTreeEntry& a, const deploymentTreeEntry& b) { return a.relative < b.relative; });
  crypto::Sha256 proof;
  proof.Update(kSteamProofTag);
  proof.Update("app:" + manifest.appID + ":build:" + manifest.buildID + ":depots:" +
               std::to_string(manifest.depots.size()) + ":");
  for (const auto& [depot, manifest_id] : manifest.depots) proof.Update(depot + "=" + manifest_id + ";");
  proof.Update(encoding::ByteView(manifest_digest.data(), manifest_digest.size()));
  // The counts written before the entries and before the entrypoints fix where each section ends,
  // so records cannot shift from one to the other and leave the same digest.
  proof.Update("entries:" + std::to_string(entries.size()) + ":");
  for (const auto& e : entries) {
    if (ctx.Err()) return Fail(Cause(ctx));
    proof.Update(std::to_string(e.relative.size()) + ":" + e.relative + ":" + std::to_string(e.size) + ":" +
                 std::to_string(e.modTimeUnixNano));
    proof.Update(std::string_view("\0", 1));
  }
  proof.Update("entrypoints:" + std::to_string(entrypoints.size()) + ":");
  for (const auto& e : entrypoints) {
    proof.Update(std::to_string(e.relative.size()) + ":" + e.relative + ":" + std::to_string(e.size) + ":");
    proof.Update(encoding::ByteView(e.digest.data(), e.digest.size()));
  }
  step(monitor, "HASH_STAGING_CONTENT", true);
  const auto digest = proof.Final();
  return contentProof{encoding::HexEncode(encoding::ByteView(digest.data(), digest.size())), walked};
}

}  // namespace qb::gamehost::deployment
