/*
 * Fills, empties and measures directory trees through open directory handles, keeping no state
 * between calls. populateWorkspaceFromCache sets the order: clearSteamWorkspace removes the old
 * files, copyPlainTree brings in the payload and measureToolWorkspace digests the result.
 * holdWorkspaceEntrypoint needs a workspace that is already filled, since it opens the copied
 * program there. Clearing and measuring run under budgets, so an oversized tree ends in an error
 * instead of unbounded work.
 */
#include "gamehost/deploy/toolworkspace/workspace.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/crypto/file_digest.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/adapter/distribution/tool_errors.h"

namespace qb::gamehost::toolworkspace {

namespace {

using namespace std::chrono_literals;

constexpr int kClearDepthLimit = 64;
constexpr Duration kClearRetryWindow = 3s;
constexpr Duration kClearRetryPause = 100ms;

// A failed copy leaves its partial target in place; the error goes up to the caller, and the next
// clearing of the workspace removes the file.
Error copyFile(const fs::Dir& source, const fs::Dir& destination, const fs::RelPath& path, bool keep_execute) {
  fs::FileInfo info = QB_TRY(source.Lstat(path));
  fs::File in = QB_TRY(source.OpenFile(path));
  // A program stays a program: its owner-execute bit survives the copy.
  const std::uint32_t mode = keep_execute && (info.mode & 0100) != 0 ? 0700 : 0600;
  // A source mode of 0755 gives 0700 with keep_execute and 0600 without it; 0644 gives 0600 either
  // way.
  auto created = destination.CreateFile(path, mode);
  if (!created) {
    (void)in.Close();
    return created.error();
  }
  fs::File out = std::move(*created);
  std::array<char, 64 * 1024> buf{};
  Error copy_error;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      copy_error = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = out.Write(std::string_view(buf.data(), *n)); err) {
      copy_error = err;
      break;
    }
  }
  // Both files are closed whatever ended the loop, and a read or write error is reported ahead of
  // a close error. Closing the target is checked because a delayed write failure may first show
  // there.
  Error close_out = out.Close();
  Error close_in = in.Close();
  if (copy_error) return copy_error;
  if (close_out || close_in) {
    return Errorf("%w: copy close failed", tools::ErrToolsUnavailable, Join(close_out, close_in));
  }
  return {};
}

// The remaining count is shared by reference through the recursion, so the budget covers the whole
// tree and not one folder. Folders are entered but not removed. The root has depth 0, so level 64
// is still cleared and level 65 fails.
Error clearDirectory(const Context& ctx, const fs::Dir& dir, std::int64_t& remaining, int depth) {
  if (depth > kClearDepthLimit) {
    return Errorf("%w: workspace directory depth exceeds cleanup budget", tools::ErrToolsUnavailable);
  }
  auto info = QB_TRY(dir.Info());
  if (info.type != fs::FileType::Directory) return ErrSteamStagingInvalid;
  auto entries = QB_TRY(dir.ReadDir());
  for (const auto& entry : entries) {
    // With a budget of 100000, the 100000th entry brings remaining to 0 and passes; the next one
    // brings it to -1 and stops, leaving earlier removals done.
    if (--remaining < 0) return Errorf("%w: workspace entries exceed cleanup budget", tools::ErrToolsUnavailable);
    if (ctx.Err()) return Cause(ctx);
    auto name = QB_TRY(fs::RelPath::Parse(entry.name));
    if (entry.type == fs::FileType::Directory) {
      fs::Dir child = QB_TRY(dir.OpenDir(name));
      QB_CHECK(clearDirectory(ctx, child, remaining, depth + 1));
      continue;
    }
    QB_CHECK(dir.Remove(name));
  }
  return {};
}

Error clearOnce(const Context& ctx, const fs::Dir& workspace) {
  if (!workspace.valid()) return Errorf("%w: workspace directory is missing", ErrSteamStagingInvalid);
  std::int64_t remaining = static_cast<std::int64_t>(kWorkspaceEntryBudget);
  return clearDirectory(ctx, workspace, remaining, 0);
}

}  // namespace

Error requireEmptyStaging(const fs::Dir* staging) {
  if (staging == nullptr || !staging->valid()) return Errorf("%w: staging directory is missing", ErrSteamStagingInvalid);
  auto entries = QB_TRY(staging->ReadDir());
  if (!entries.empty()) return Errorf("%w: staging directory is not empty", ErrSteamStagingInvalid);
  return {};
}

Error copyPlainTree(const fs::Dir& source, const fs::Dir& destination, bool keep_execute) {
  return source.Walk([&](const fs::WalkEntry& entry) -> Error {
    switch (entry.type) {
      case fs::FileType::Directory:
        // The folder may already stand in the target, because clearing keeps folders and
        // populateWorkspaceFromCache creates tmp before it copies.
        if (auto made = destination.MkdirAll(entry.path, 0700); !made) return made.error();
        return {};
      case fs::FileType::Regular:
        return copyFile(source, destination, entry.path, keep_execute);
      default:
        return Errorf("%w: tool cache contains non-regular entries", tools::ErrToolsUnavailable);
    }
  });
}

// The walk follows the payload, so a file found only in the workspace does not affect the digest,
// while a changed or missing counterpart of a payload file does.
Result<crypto::Sha256Digest> measureToolWorkspace(const fs::Dir& payload, const fs::Dir& workspace,
                                                  std::uint64_t maximum_entries, std::uint64_t maximum_bytes) {
  crypto::Sha256 hash;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  static constexpr char kZero[1] = {0};
  Error walked = payload.Walk([&](const fs::WalkEntry& entry) -> Error {
    if (entry.type == fs::FileType::Symlink) {
      return Errorf("tool payload contains a symbolic link at %s", entry.path.str());
    }
    if (entry.type == fs::FileType::Directory) return {};
    if (++files > maximum_entries) return Error::New("tool payload exceeds the entry budget");
    auto info = QB_TRY(payload.Lstat(entry.path));
    if (info.type != fs::FileType::Regular) {
      return Errorf("tool payload contains a non-regular file at %s", entry.path.str());
    }
    bytes += info.size;
    if (bytes > maximum_bytes) return Error::New("tool payload exceeds the byte budget");
    // A file named a that holds hi adds the bytes a, 0, h, i, 0. The view of the zero byte needs
    // its explicit length, as one built from the pointer alone would be empty.
    hash.Update(entry.path.str());
    hash.Update(std::string_view(kZero, 1));
    // An invalid workspace handle becomes a not-found result and takes the same branch as a
    // missing file. A folder or link at the name also counts as absent instead of ending the
    // measurement.
    auto present = workspace.valid() ? workspace.Lstat(entry.path) : Result<fs::FileInfo>(Fail(fs::ErrNotFound));
    if (!present || present->type != fs::FileType::Regular) {
      hash.Update(std::string_view("absent"));
      hash.Update(std::string_view(kZero, 1));
      return {};
    }
    fs::File file = QB_TRY(workspace.OpenFile(entry.path));
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      hash.Update(std::string_view(buf.data(), *n));
    }
    QB_CHECK(file.Close());
    hash.Update(std::string_view(kZero, 1));
    return {};
  });
  if (walked) return Fail(walked);
  return hash.Final();
}

Error clearSteamWorkspace(const Context& ctx, const fs::Dir& workspace, const Clock& clock) {
  const Time deadline = clock.Now() + kClearRetryWindow;
  for (;;) {
    if (ctx.Err()) return Cause(ctx);
    Error err = clearOnce(ctx, workspace);
    // The deadline is looked at only between attempts, so an attempt begun just before it may
    // finish later. Errors other than a file in use are returned at once.
    if (!err || !deployment::isDeploymentFileInUse(err) || clock.Now() >= deadline) return err;
    // The pause is cut to the time left: 2.95 s into the window it lasts at most 50 ms. Waiting on
    // a context derived from ctx lets a cancellation end it early, and the check after the wait
    // tells that from a normal timeout.
    auto [pause, stop] = WithTimeout(ctx, std::min(kClearRetryPause, deadline - clock.Now()), clock);
    pause.Done().Wait();
    stop();
    if (ctx.Err()) return Cause(ctx);
  }
}

Result<crypto::Sha256Digest> populateWorkspaceFromCache(const Context& ctx, const fs::Dir& payload,
                                                        const fs::Dir& workspace, const Clock& clock) {
  if (Error err = clearSteamWorkspace(ctx, workspace, clock); err) {
    return Fail(steamPreparationError("clear_workspace", err));
  }
  if (auto made = workspace.MkdirAll(fs::RelPath::MustParse("tmp"), 0700); !made) {
    return Fail(steamPreparationError("create_workspace_temp", made.error()));
  }
  if (Error err = copyPlainTree(payload, workspace); err) {
    return Fail(steamPreparationError("copy_workspace_payload", err));
  }
  return measureToolWorkspace(payload, workspace, kWorkspaceEntryBudget, kWorkspaceByteBudget);
}

Result<::qb::platform::HeldProgram> holdWorkspaceEntrypoint(const Context& ctx, const fs::Dir& source,
                                                           const fs::Dir& workspace, const std::string& entrypoint) {
  auto name = fs::RelPath::Parse(entrypoint);
  if (!name) return Fail(Join(tools::ErrToolsUnavailable, name.error()));
  fs::File placed = QB_TRY(source.OpenFile(*name, fs::Access::Read));
  // The expected digest and size come from the source file, not from the copy, so a copy altered
  // since it was filled does not vouch for itself.
  crypto::FileDigest digest = QB_TRY(crypto::Sha256File(ctx, placed, {.max = kWorkspaceByteBudget}));
  // SteamCMD's steamcmd.sh finds its linux32/ folder from $0: run by its
  // name in the workspace held, as the held folder form runs it. Only the
  // service writes the workspace until the tool's own account is granted
  // write on it, as whom the tool runs.
  return ::qb::platform::HeldProgram::Open(ctx, workspace, *name, {.sha256 = digest.sha256, .size = digest.size},
                                           ::qb::platform::ScriptPath::HeldFolder);
}

bool regularFileBelow(const fs::Dir& root, const std::string& relative) {
  auto path = fs::RelPath::Parse(relative);
  if (!path || !root.valid()) return false;
  // Every element is resolved beneath the handle and none may be a link.
  auto info = root.Lstat(*path);
  return info && info->type == fs::FileType::Regular;
}

std::vector<std::string> environmentList(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
  // The map orders by name alone, which can differ from the order of the joined strings: A comes
  // before A1, but "A1=x" sorts before "A=x" because the character 1 is lower than the equals
  // sign.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::gamehost::toolworkspace
