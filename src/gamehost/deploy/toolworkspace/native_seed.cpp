// The verified SteamCMD payload seeded into a game server's own SteamCMD
// folder. Everything below that folder is reached through the opened
// handle, one component at a time without following links, because the
// game's account may change the tree between any two steps.
#include "gamehost/deploy/toolworkspace/native_seed.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"

namespace qb::gamehost::toolworkspace {
namespace {

using tools::ErrToolArchiveInvalid;

constexpr std::size_t kCopyChunk = 64 * 1024;

// The name below dir must be absent or a directory; an absent one is made
// owner-only. A link is refused.
Error ensureSeedDirectory(const fs::Dir& dir, const fs::RelPath& name) {
  Result<fs::FileInfo> info = dir.Lstat(name);
  if (!info) {
    if (!Is(info.error(), fs::ErrNotFound)) return info.error();
    return dir.Mkdir(name, 0700);
  }
  if (info->type == fs::FileType::Symlink) return Errorf("%w: %s", fs::ErrIsLink, name.str());
  if (info->type != fs::FileType::Directory) return Errorf("%w: %s", fs::ErrNotDir, name.str());
  return {};
}

// The name below dir must be absent or a regular file, never a link.
Error replaceableTarget(const fs::Dir& dir, const fs::RelPath& name) {
  Result<fs::FileInfo> info = dir.Lstat(name);
  if (!info) return Is(info.error(), fs::ErrNotFound) ? Error() : info.error();
  if (info->type == fs::FileType::Symlink) return Errorf("%w: %s", fs::ErrIsLink, name.str());
  if (info->type != fs::FileType::Regular) return Errorf("%w: %s", fs::ErrNotRegular, name.str());
  return {};
}

// Adds owner-execute to a regular file below dir, reached without links.
Error makeOwnerExecutable(const fs::Dir& dir, const fs::RelPath& name) {
  Result<fs::FileInfo> info = dir.Lstat(name);
  if (!info) return info.error();
  if (info->type != fs::FileType::Regular) {
    return Join(ErrToolArchiveInvalid, Errorf("%s is a link or not a regular file", name.str()));
  }
  Result<fs::File> file = dir.OpenFile(name);
  if (!file) return Join(ErrToolArchiveInvalid, file.error());
  fs::FileInfo opened = QB_TRY(file->Info());
  // A second name would let the game's account point the mode change at a
  // file outside its tree; every file the seed writes has one name.
  if (opened.type != fs::FileType::Regular || opened.links != 1) {
    return Join(ErrToolArchiveInvalid, Errorf("%s is not a regular file of one name", name.str()));
  }
  if (::fchmod(file->fd(), (opened.mode & 0777) | 0100) != 0) {
    return Errorf("make %s executable: %s", name.str(), std::string(std::strerror(errno)));
  }
  return file->Close();
}

Error copyFile(const Context& ctx, const fs::Dir& payload, const fs::RelPath& relative, const fs::Dir& runtime,
               std::uint64_t& copied) {
  fs::File source = QB_TRY(payload.OpenFile(relative));
  fs::FileInfo info = QB_TRY(source.Info());
  if (info.type != fs::FileType::Regular || info.size > kNativeSeedMaxBytes - copied) {
    return Errorf("%w: payload file %s is not regular or the payload is too large", ErrToolArchiveInvalid,
                  relative.str());
  }
  const std::uint64_t size = info.size;
  copied += size;
  QB_CHECK(replaceableTarget(runtime, relative));
  Error copy = replaceNativeToolContent(ctx, runtime, relative, info.mode & 0700,
                                        [&](const std::function<Error(std::string_view)>& sink) -> Error {
                                          std::array<char, kCopyChunk> buf{};
                                          std::uint64_t total = 0;
                                          while (true) {
                                            std::size_t n = QB_TRY(source.Read(buf));
                                            if (n == 0) break;
                                            total += n;
                                            if (total > size) {
                                              return Errorf("%w: payload file %s grew while copied",
                                                            ErrToolArchiveInvalid, relative.str());
                                            }
                                            QB_CHECK(sink(std::string_view(buf.data(), n)));
                                          }
                                          return {};
                                        });
  return Join(copy, source.Close());
}

}  // namespace

Error replaceNativeToolContent(const Context& ctx, const fs::Dir& dir, const fs::RelPath& target,
                               std::uint32_t mode, const NativeToolContent& content) {
  // The staging file lives beside the target and is removed on every way
  // out unless the commit renamed it onto the target.
  fs::AtomicFile staged = QB_TRY(dir.CreateAtomic(target, {.mode = mode}));
  if (ctx.Err()) return Join(Cause(ctx), staged.Abort());
  Error wrote = content([&](std::string_view bytes) { return staged.Write(bytes); });
  if (wrote) return Join(wrote, staged.Abort());
  if (ctx.Err()) return Join(Cause(ctx), staged.Abort());
  return staged.Commit();
}

Error ToolsManager::SeedNativeSteamCMD(const Context& ctx, const distribution::ToolPackageV1& pack,
                                       const fs::Dir& steamcmd) {
  sync::MutexLock lock(prepareMu_);
  QB_CHECK(ctx.Err());
  QB_CHECK(loadReadyRecord(ctx, pack.PackageID, pack.Entrypoint));
  // The payload is read through the package folder held from the layout's
  // root, never by its path, which a user who owns the storage root's
  // parent could point at another tree.
  fs::Dir payload = QB_TRY(openPayload(ctx, pack.PackageID));

  const fs::RelPath runtimeName = fs::RelPath::MustParse(kNativeToolRuntimeDirectory);
  QB_CHECK(ensureSeedDirectory(steamcmd, runtimeName));
  fs::Dir runtime = QB_TRY(steamcmd.OpenDir(runtimeName));

  // The payload folder itself is the first entry.
  std::size_t entries = 1;
  std::uint64_t copied = 0;
  QB_CHECK(payload.Walk([&](const fs::WalkEntry& entry) -> Error {
    QB_CHECK(ctx.Err());
    if (++entries > kNativeSeedMaxEntries) {
      return Errorf("%w: the payload has more than %s entries", ErrToolArchiveInvalid,
                    std::to_string(kNativeSeedMaxEntries));
    }
    if (entry.type == fs::FileType::Directory) return ensureSeedDirectory(runtime, entry.path);
    if (entry.type != fs::FileType::Regular) {
      return Errorf("%w: payload entry %s is not a regular file", ErrToolArchiveInvalid, entry.path.str());
    }
    return copyFile(ctx, payload, entry.path, runtime, copied);
  }));

  const fs::RelPath wrapper = fs::RelPath::MustParse(kNativeSteamCMDWrapper);
  QB_CHECK(replaceableTarget(steamcmd, wrapper));
  QB_CHECK(replaceNativeToolContent(ctx, steamcmd, wrapper, 0700,
                                    [](const std::function<Error(std::string_view)>& sink) {
                                      return sink(kNativeSteamCMDWrapperScript);
                                    }));
  return prepareNativeSteamCMDEntrypoints(steamcmd);
}

Error prepareNativeSteamCMDEntrypoints(const fs::Dir& steamcmd) {
  QB_CHECK(makeOwnerExecutable(steamcmd, fs::RelPath::MustParse(kNativeSteamCMDWrapper)));
  const fs::RelPath runtimeName = fs::RelPath::MustParse(kNativeToolRuntimeDirectory);
  fs::FileInfo info = QB_TRY(steamcmd.Lstat(runtimeName));
  if (info.type != fs::FileType::Directory) {
    return Join(ErrToolArchiveInvalid, Errorf("%s is a link or not a directory", runtimeName.str()));
  }
  fs::Dir runtime = QB_TRY(steamcmd.OpenDir(runtimeName));
  return prepareLinuxSteamWorkspaceAt(runtime, std::string(kNativeSteamCMDWrapper));
}

Error prepareLinuxSteamWorkspaceAt(const fs::Dir& workspace, const std::string& entrypoint) {
  for (const std::string& relative :
       {entrypoint, std::string("linux32/steamcmd"), std::string("linux32/steamerrorreporter")}) {
    Result<fs::RelPath> name = fs::RelPath::Parse(relative);
    if (!name) return Join(ErrToolArchiveInvalid, name.error());
    if (Error err = makeOwnerExecutable(workspace, *name); err) {
      return Is(err, ErrToolArchiveInvalid)
                 ? err
                 : Join(ErrToolArchiveInvalid, Errorf("%s is missing, a link or not a regular file: %w", relative, err));
    }
  }
  return {};
}

}  // namespace qb::gamehost::toolworkspace
