// The system's own SteamCMD placed inside a game server's install tree, for
// servers that install their mods themselves with a SteamCMD of their own
// (the ARK server's "-automanagedmods"): the verified package payload copied
// into a runtime folder below the server's SteamCMD folder, and a wrapper
// script where the server looks for SteamCMD that runs the copy with its
// install folder pinned. The game's own account writes in that tree, so
// every step works below an opened folder handle and refuses links; each
// file is replaced atomically.
//
//   fs::Dir steamcmd = QB_TRY(openedSteamCMDFolder(...));
//   QB_CHECK(tools.SeedNativeSteamCMD(ctx, pack, steamcmd));
//   QB_CHECK(prepareNativeSteamCMDEntrypoints(steamcmd));  // again after the layout's access control
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::toolworkspace {

// Below the server's SteamCMD folder.
inline constexpr std::string_view kNativeToolRuntimeDirectory = "quillbrook-runtime";
inline constexpr std::string_view kNativeSteamCMDWrapper = "steamcmd.sh";

// The wrapper: resolves its own folder physically and runs the copied
// SteamCMD with its install folder forced to that folder, passing on its
// own arguments.
inline constexpr std::string_view kNativeSteamCMDWrapperScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "native_directory=\"$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P)\"\n"
    "exec \"$native_directory/quillbrook-runtime/steamcmd.sh\" +force_install_dir \"$native_directory\" \"$@\"\n";

// The payload copy's bounds.
inline constexpr std::size_t kNativeSeedMaxEntries = 100000;
inline constexpr std::uint64_t kNativeSeedMaxBytes = 4294967296ULL;

// Pushes the bytes of a file's new content into sink, in order.
using NativeToolContent = std::function<Error(const std::function<Error(std::string_view)>& sink)>;

// Replaces target below dir atomically with the content, at exactly mode:
// the target is the old file or the whole new one. A target that is a link,
// or reached through one, is refused; the staging file is removed on every
// way out.
Error replaceNativeToolContent(const Context& ctx, const fs::Dir& dir, const fs::RelPath& target,
                               std::uint32_t mode, const NativeToolContent& content);

// The wrapper and the copied SteamCMD made owner-executable: the wrapper
// must be a regular file (a link is refused), and so must the runtime's
// entrypoint "steamcmd.sh", "linux32/steamcmd" and
// "linux32/steamerrorreporter"; anything else is ErrToolArchiveInvalid.
Error prepareNativeSteamCMDEntrypoints(const fs::Dir& steamcmd);

// The Linux SteamCMD executables of a workspace below its opened folder
// (entrypoint, "linux32/steamcmd", "linux32/steamerrorreporter") given
// owner-execute; each must be a regular file reached without links, else
// ErrToolArchiveInvalid.
Error prepareLinuxSteamWorkspaceAt(const fs::Dir& workspace, const std::string& entrypoint);

}  // namespace qb::gamehost::toolworkspace
