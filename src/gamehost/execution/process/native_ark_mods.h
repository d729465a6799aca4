// The ARK server installs its mods itself while it starts
// ("-automanagedmods"): the mod IDs its configuration asks for, the two
// directories it needs in its install tree, and the check after it started
// that every requested mod really arrived. Every directory is reached by
// handle from the instance root the caller holds (opened beneath the
// storage root proven to be the one recorded), never by a path resolved
// from "/": the game's own account writes inside the install tree, and a
// user may own the folder above a custom root. The paths only name the
// folders below that root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/native_mod_installers.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"

namespace qb::gamehost::execution {

inline const Error ErrNativeModIDsInvalid = Error::New("native ARK mod installation IDs are invalid");
inline const Error ErrNativeModInstallIncomplete =
    Error::New("native ARK mod installation is missing required files");

// Below the install directory: the installer's row names them.
inline constexpr std::string_view kNativeSteamCMDDirectory = adapter::kARKSteamWorkshopInstaller.ToolDirectory;
inline constexpr std::string_view kNativeModsDirectory = adapter::kARKSteamWorkshopInstaller.ModsDirectory;

// The mods to load ("cli_gamemodids", else "server_settings_activemods",
// split at commas and line feeds) and then the installer's further mods
// ("mod_installer_modids", one per line), each once in the order first
// seen. Only text values count. A text over 16384 bytes, or a piece that is
// not the canonical decimal of a non-zero 64-bit number, is
// ErrNativeModIDsInvalid.
Result<std::vector<std::string>> nativeARKModIDs(const adapter::ConfigValues& values);

// For an adapter whose installation profile of the selected platform
// declares a native mod installer: the SteamCMD and mods directories made
// (owner only) component by component below the install directory, no
// component a link. Nothing for any other adapter or none.
Error ensureNativeModDirectories(const Context& ctx, const adapter::Loaded* loaded, const fs::Dir& root,
                                 const runtime::InstancePaths& paths);

// The two directories below the install directory, whatever the adapter.
Error createNativeModDirectories(const Context& ctx, const fs::Dir& root, const runtime::InstancePaths& paths);

// What a switched-on installer needs of the node: the journal with the
// instance's installation, the tools manager and the signed tool packages
// of the distribution facts. Each one absent makes the installer refuse
// with tools::ErrToolsUnavailable.
struct NativeModInstallerTools {
  Journal* journal = nullptr;
  toolworkspace::ToolsManager* tools = nullptr;
  std::function<Result<distribution::ToolPackageV1>(const Context&, std::string_view package_id)> resolveToolPackage;
};

// At every start of a server whose profile declares a native mod
// installer: its directories, and with the installer on, the node's
// verified SteamCMD package (the one of the instance's recorded install,
// for this platform and allowed to update itself) made ready and seeded
// into the server's SteamCMD directory. An install that is not the READY
// one its deployment recorded is ErrInstallNotReady; a SteamCMD package
// for another platform, entrypoint or update policy, or two of them, is
// tools::ErrToolPlatformMismatch.
Error PrepareNativeModInstaller(const Context& ctx, const NativeModInstallerTools& parts, std::string_view instance_id,
                                const adapter::Loaded& loaded, bool enabled, const fs::Dir& root,
                                const runtime::InstancePaths& paths);

// The installer's half after the directories, for the installation
// profile profile_id of game game_id on the instance: the recorded install
// checked, the SteamCMD package selected, made ready and seeded. The
// instance is named by its ID, not by its root's last name (a root on
// custom storage ends in "instance").
Error seedNativeSteamCMDForInstance(const Context& ctx, const NativeModInstallerTools& parts,
                                    std::string_view instance_id, std::string_view game_id,
                                    std::string_view profile_id, const fs::Dir& root,
                                    const runtime::InstancePaths& paths);

// The seeded wrapper and runtime made executable again, reached by handle
// from the install directory (the start runs it after the layout's access
// control, which may have changed their modes).
Error prepareNativeSteamCMDEntrypointsBelow(const Context& ctx, const fs::Dir& root,
                                            const runtime::InstancePaths& paths);

// After the start: the mods directory and, for each ID, a non-empty
// directory of that name and a non-empty regular "<ID>.mod" beside it,
// each reached without a link; else ErrNativeModInstallIncomplete with
// the cause. No IDs: nothing to check.
Error verifyNativeARKModInstallation(const Context& ctx, const fs::Dir& root, const runtime::InstancePaths& paths,
                                     const std::vector<std::string>& ids);

}  // namespace qb::gamehost::execution
