// The ARK server installs its mods itself while it starts
// ("-automanagedmods"): the mod IDs its configuration asks for, the two
// directories it needs in its install tree, and the check after it started
// that every requested mod really arrived. Every directory is reached by
// handle from the opened install directory, never by a path re-resolved
// later, since the game's own account writes inside that tree.
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/runtime/paths.h"

namespace qb::gamehost::execution {

inline const Error errNativeModIDsInvalid = Error::New("native ARK mod installation IDs are invalid");
inline const Error errNativeModInstallIncomplete =
    Error::New("native ARK mod installation is missing required files");

// Below the install directory.
inline constexpr std::string_view kNativeSteamCMDDirectory = "game/Engine/Binaries/ThirdParty/SteamCMD/Linux";
inline constexpr std::string_view kNativeModsDirectory = "game/ShooterGame/Content/Mods";

// The mods to load ("cli_gamemodids", else "server_settings_activemods",
// split at commas and line feeds) and then the installer's further mods
// ("mod_installer_modids", one per line), each once in the order first
// seen. Only text values count. A text over 16384 bytes, or a piece that is
// not the canonical decimal of a non-zero 64-bit number, is
// errNativeModIDsInvalid.
Result<std::vector<std::string>> nativeARKModIDs(const adapter::ConfigValues& values);

// For an adapter whose installation profile of the selected platform
// declares a native mod installer: the SteamCMD and mods directories made
// (owner only) component by component below the install directory, no
// component a link. Nothing for any other adapter or none.
Error ensureNativeModDirectories(const Context& ctx, const adapter::Loaded* loaded,
                                 const runtime::InstancePaths& paths);

// The two directories below the install directory, whatever the adapter.
Error createNativeModDirectories(const Context& ctx, const std::string& install);

// After the start: the mods directory and, for each ID, a non-empty
// directory of that name and a non-empty regular "<ID>.mod" beside it,
// each reached without a link; else errNativeModInstallIncomplete with
// the cause. No IDs: nothing to check.
Error verifyNativeARKModInstallation(const Context& ctx, const std::string& install,
                                     const std::vector<std::string>& ids);

}  // namespace qb::gamehost::execution
