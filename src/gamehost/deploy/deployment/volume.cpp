/*
 * Turns device and inode numbers into identity texts and uses them to decide whether a directory
 * move may go on. Lookups by path go through detail::byHandleInformation, lookups in a held folder
 * arrive as an fs::FileInfo, and both end in formatObject, so their texts can be compared. A move
 * checks its two names, then moveWithRetries alternates rename attempts with waits and a fresh
 * look at both names in the held folders. Failures travel as error chains, which the retry test
 * and the classifiers at the end search for a platform error number.
 */
#include "gamehost/deploy/deployment/volume.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume_platform.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {

namespace {

// These are waits between attempts: six waits allow seven renames, and a source held throughout
// costs 2550 ms of waiting before the move gives up. moveWithRetries takes its limit from the
// array's size, so another entry adds another attempt.
constexpr std::array<Duration, 6> kMoveRetryDelays = {
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800), std::chrono::milliseconds(1000)};

// The volume number as at least eight hexadecimal digits, all 64 bits of
// the device: folding a wider device number into 32 bits would let two
// file systems share a text. Every device number below 2^32 (the usual
// ones) prints as it always did.
std::string formatVolume(std::uint64_t volume) {
  // Seven characters of prefix, at most sixteen digits and the terminator need 24 bytes, so the
  // text is never cut.
  char buf[32];
  std::snprintf(buf, sizeof buf, "volume:%08" PRIx64, volume);
  return buf;
}

// Only platformFileError links count. An fs::PathError with the same number earns no retry,
// although isDeploymentFileInUse would recognise it.
bool retryable(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    const auto* p = As<platformFileError>(e);
    return p != nullptr && detail::platformErrorRetryable(p->code);
  });
}

}  // namespace

namespace {

std::string formatObject(std::uint64_t volume, std::uint64_t index) {
  char buf[64];
  // The index is printed as two 32-bit halves of eight digits each: inode 0x100000002 gives
  // 0000000100000002. The whole text is 38 characters for a device number below 2^32 and at most
  // 46, within the buffer.
  std::snprintf(buf, sizeof buf, "volume:%08" PRIx64 ":index:%08" PRIx32 "%08" PRIx32, volume,
                static_cast<std::uint32_t>(index >> 32), static_cast<std::uint32_t>(index));
  return std::string(buf);
}

}  // namespace

Result<std::string> pathObjectIdentity(const std::string& path) {
  auto info = QB_TRY(detail::byHandleInformation(path));
  return formatObject(info.volume, info.index);
}

std::string objectIdentity(const fs::FileInfo& info) { return formatObject(info.id.dev, info.id.ino); }

Result<std::string> platformVolumeIdentity(const std::string& path) {
  auto info = QB_TRY(detail::byHandleInformation(path));
  return formatVolume(info.volume);
}

Result<std::string> resolveVolumeIdentity(const std::string& path) {
  std::filesystem::path current(path);
  while (true) {
    auto id = platformVolumeIdentity(current.string());
    if (id) return id;
    // Only a missing path lets the walk climb. A refused link or another failure is returned as it
    // is; otherwise an ancestor's volume would answer for a path that could not be read.
    if (!Is(id.error(), fs::ErrNotFound)) return id;
    std::filesystem::path parent = current.parent_path();
    // The root directory is its own parent, which ends the loop.
    if (parent == current || parent.empty()) return Fail(Errorf("volume root for %s is unavailable", path));
    current = parent;
  }
}

Result<fs::RelPath> belowHeldRoot(const fs::Dir& root, const std::string& path) {
  auto rel = runtime::ManagedRelative(root.name(), path);
  if (!rel || *rel == ".") {
    return Fail(Errorf("%w: %s is not inside the instance's storage %s", fs::ErrUnsafePath, path, root.name()));
  }
  return fs::RelPath::Parse(*rel);
}

// Neither path has to exist yet, since each is answered by its nearest existing ancestor.
Error verifySameVolume(const std::string& left, const std::string& right) {
  auto l = resolveVolumeIdentity(left);
  if (!l) return Errorf("volume identity of %s is unavailable: %w", left, l.error());
  auto r = resolveVolumeIdentity(right);
  if (!r) return Errorf("volume identity of %s is unavailable: %w", right, r.error());
  if (*l != *r) return ErrGameDeploymentCrossVolume;
  return {};
}

directoryMoveHooks platformDirectoryMoveHooks(const Clock& clock) {
  // An empty rename hook makes moveWithRetries use the rename it was given, the one that works in
  // the held folders.
  return directoryMoveHooks{
      .rename = {},
      .sleep = [&clock](const Context& ctx, Duration d) { return clock.Sleep(ctx, d); },
  };
}

namespace {

// The retry loop of a directory move: rename attempts one rename (the
// hooks' when set); unchanged tells, after a wait, whether the source is
// still the object the intent named and the target still absent.
directoryMove moveWithRetries(const Context& ctx, const std::string& source, const std::string& target,
                              const directoryMoveHooks& hooks, const std::function<detail::renameOutcome()>& rename,
                              const std::function<bool()>& unchanged) {
  for (std::size_t attempt = 0;; ++attempt) {
    if (Error done = ctx.Err(); done) return {false, filesystemError("move_directory", done)};
    detail::renameOutcome outcome;
    if (hooks.rename) {
      Error err = hooks.rename(source, target);
      outcome = {.renamed = !err, .err = err};
    } else {
      outcome = rename();
    }
    if (outcome.renamed) {
      // The rename happened but the flush failed. moved stays true to say that the source name is
      // gone, and there is no retry, which would find nothing to rename.
      if (outcome.err) return {true, filesystemError("move_directory", outcome.err)};
      return {true, {}};
    }
    Error failure = filesystemError("move_directory", outcome.err);
    // attempt counts from 0, so the seventh failure arrives with attempt 6, equal to the array's
    // size, and returns before a delay is read past the end.
    if (attempt >= kMoveRetryDelays.size() || !retryable(outcome.err)) return {false, failure};
    if (Error done = hooks.sleep(ctx, kMoveRetryDelays[attempt]); done) {
      return {false, filesystemError("move_directory", done)};
    }
    // Whatever changed during the wait, the answer is the rename failure that led to it.
    if (!unchanged()) return {false, failure};
  }
}

}  // namespace

directoryMove moveDeploymentDirectoryAt(const Context& ctx, const fs::Dir& from_dir, std::string_view from,
                                        const fs::Dir& to_dir, std::string_view to, const std::string& source,
                                        const std::string& target, std::string_view expected_identity,
                                        const directoryMoveHooks& hooks) {
  // Each name must be a single segment, since a slash would let the lookup leave the held folder
  // through a subfolder. A bad name fails here with no rename and no wait.
  Result<fs::RelPath> from_name = fs::RelPath::Parse(from);
  if (!from_name || !from_name->IsSingleSegment()) {
    return {false, filesystemError("encode_move_source", fs::ErrUnsafePath)};
  }
  Result<fs::RelPath> to_name = fs::RelPath::Parse(to);
  if (!to_name || !to_name->IsSingleSegment()) return {false, filesystemError("encode_move_target", fs::ErrUnsafePath)};
  return moveWithRetries(
      ctx, source, target, hooks,
      [&] { return detail::renameWriteThroughAt(from_dir, from, to_dir, to, source, target); },
      [&] {
        // The same checks, read in the held folders.
        auto current = from_dir.Lstat(*from_name);
        // This runs after a wait, not before the first attempt. Without the comparison a retry
        // could move another object that took the source's name meanwhile.
        if (!current || objectIdentity(*current) != expected_identity) return false;
        auto target_state = to_dir.Lstat(*to_name);
        // Only a definite not-found counts as absent; a target that cannot be read also stops the
        // retries.
        return !target_state && Is(target_state.error(), fs::ErrNotFound);
      });
}

bool isDeploymentFileInUse(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    if (const auto* p = As<platformFileError>(e); p != nullptr && detail::platformErrorInUse(p->code)) return true;
    const auto* path = As<fs::PathError>(e);
    return path != nullptr && detail::platformErrorInUse(path->code);
  });
}

// EACCES counts as denied and is also retried by the move, while EPERM is denied and ends the move
// at once.
bool isDeploymentPermissionDenied(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    if (const auto* p = As<platformFileError>(e); p != nullptr && detail::platformErrorDenied(p->code)) return true;
    const auto* path = As<fs::PathError>(e);
    return path != nullptr && detail::platformErrorDenied(path->code);
  });
}

}  // namespace qb::gamehost::deployment
